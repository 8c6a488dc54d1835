// Line throughput of the node bridge, stage by stage, against a plain 8 KiB read loop over the
// same bytes from the same kind of process (`cat` of a file of N lines), all in one run:
//   plain pipe   read and count line feeds
//   split        + find each line and strip CR (memchr), nothing copied
//   utf-8        + the strict UTF-8 check of every line
//   framed       + each line written as JSON text for the page (the reader's whole work)
//   bridge       + hand-over: NodePool with its reader thread and a counting event sink
//   page side    + the desktop shell's event batcher and main loop, up to the page's door
//                  (built only with the desktop shell)
//   bridge_throughput [lines] [line_bytes] [runs]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>

#include "bridge/line_reader.h"
#include "bridge/node_pool.h"
#include "bridge/text.h"
#include "sys/process.h"

#ifdef QVN_BENCH_DESKTOP
#include <glib.h>

#include "app/page_link.h"
#include "shell/desktop/desktop_shell.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Figures for one stage: wall seconds from just before the spawn to the end of the stage, and the
// lines and bytes that stage counted. Bytes differ by stage: raw bytes for plain, the stripped
// line plus one for split, and framed text size for framed, bridge and page.
struct Figures {
    double seconds = 0;
    std::size_t lines = 0;
    std::size_t bytes = 0;
};

// Items of one event in a framed text: the event's name cannot occur unescaped inside a line.
std::size_t count_items(const std::string& text, const char* marker) {
    // Counts non-overlapping matches with memmem. After each match it skips the marker's length
    // and recomputes the remaining length from p, and a null result ends the loop. For example,
    // two batched items each starting with ["node-msg" give 2.
    std::size_t n = 0;
    const std::size_t len = std::strlen(marker);
    for (const char* p = text.data(); (p = static_cast<const char*>(memmem(
                                           p, text.size() - static_cast<std::size_t>(p - text.data()), marker, len)));
         p += len)
        ++n;
    return n;
}

class CountingSink final : public qvn::bridge::EventSink {
public:
    // The payload is ignored. Only "node-dead" matters here: it marks the end of cat's output so
    // wait() can return, while the lines themselves arrive through emit_lines.
    void emit(const std::string& event, nlohmann::json&&) override {
        std::lock_guard lock(m_mutex);
        if (event == "node-dead") {
            m_dead = true;
            m_done.notify_all();
        }
    }
    // Runs on the pool's reader thread; the mutex is needed because wait() reads these counters
    // from the main thread.
    void emit_lines(qvn::bridge::FramedLines&& lines) override {
        std::lock_guard lock(m_mutex);
        m_lines += lines.count;
        m_bytes += lines.text.size();
    }
    // Blocks until node-dead has been seen, so the time includes the pool noticing that the
    // process ended, measured from the start the caller took.
    Figures wait(Clock::time_point start) {
        std::unique_lock lock(m_mutex);
        m_done.wait(lock, [&] { return m_dead; });
        return Figures{std::chrono::duration<double>(Clock::now() - start).count(), m_lines, m_bytes};
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    std::size_t m_lines = 0, m_bytes = 0;
    bool m_dead = false;
};

// Sends the same `cat` through a NodePool with the counting sink and returns when the node is
// reported dead. A failed connect exits the process with status 1.
Figures through_bridge(const std::string& file) {
    auto sink = std::make_shared<CountingSink>();
    qvn::bridge::NodePool pool(sink);
    qvn::bridge::NodeSpec spec;
    spec.id = "bench";
    spec.cmd = "cat " + file;
    // Taken before connect, so the spawn counts, the same as in from_pipe.
    const auto start = Clock::now();
    auto id = pool.connect(spec);
    if (!id) {
        std::fprintf(stderr, "connect failed: %s\n", id.error().c_str());
        std::exit(1);
    }
    return sink->wait(start);
}

#ifdef QVN_BENCH_DESKTOP
// A desktop shell whose page only counts what reaches it.
class CountingShell final : public qvn::desktop::DesktopShell {
public:
    CountingShell() : DesktopShell({"bridge_throughput"}) {}

    // Replaces the shell's loop with a bare GLib main loop and no window. The loop exists before
    // the hook runs, so deliver_events and quit_main_loop always have m_loop. It runs until a
    // batch holds node-dead.
    qvn::Result<int> run(qvn::StartupHook hook) override {
        enter_ui_thread();
        m_loop = g_main_loop_new(nullptr, FALSE);
        if (auto started = hook(); !started) return qvn::Error{started.error()};
        g_main_loop_run(m_loop);
        close_events();
        g_main_loop_unref(m_loop);
        return 0;
    }
    // These window and tray requests succeed or report no window, so nothing is drawn.
    qvn::Result<void> load_tray_image(const std::string&) override { return {}; }
    qvn::Result<void> create_window(const qvn::WindowConfig&) override { return {}; }
    qvn::Result<void> create_tray(qvn::TrayConfig) override { return {}; }
    qvn::Result<void> tray_set_checked(const std::string&, bool) override { return {}; }
    bool has_window(const std::string&) override { return false; }
    qvn::Result<bool> window_is_visible(const std::string&) override { return false; }
    qvn::Result<void> window_show(const std::string&) override { return {}; }
    qvn::Result<void> window_hide(const std::string&) override { return {}; }
    qvn::Result<void> window_unminimize(const std::string&) override { return {}; }
    qvn::Result<void> window_focus(const std::string&) override { return {}; }

    Figures& counted() { return m_figures; }

protected:
    // Each batch is the framed text the page would receive. Items are counted by the same prefix
    // framed_read uses, and node-dead in the batch ends the loop.
    void deliver_events(std::shared_ptr<const std::string> batch) override {
        m_figures.lines += count_items(*batch, "[\"node-msg\"");
        m_figures.bytes += batch->size();
        if (count_items(*batch, "[\"node-dead\"")) g_main_loop_quit(m_loop);
    }
    void quit_main_loop() override { g_main_loop_quit(m_loop); }

private:
    GMainLoop* m_loop = nullptr;
    Figures m_figures;
};

// Measures the page side: the pool emits into a PageLink, and the shell's batcher delivers to
// CountingShell. connect runs in the hook on the UI thread, once the loop exists.
Figures through_page_link(const std::string& file) {
    CountingShell shell;
    auto link = std::make_shared<qvn::app::PageLink>(shell);
    qvn::bridge::NodePool pool(link);
    const auto start = Clock::now();
    auto ran = shell.run([&]() -> qvn::Result<void> {
        qvn::bridge::NodeSpec spec;
        spec.id = "bench";
        spec.cmd = "cat " + file;
        auto id = pool.connect(spec);
        if (!id) return qvn::Error{id.error()};
        return {};
    });
    if (!ran) {
        std::fprintf(stderr, "connect failed: %s\n", ran.error().c_str());
        std::exit(1);
    }
    Figures f = shell.counted();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Detached after counting, so anything the reader still emits while the pool and shell are
    // torn down is dropped.
    link->detach();
    return f;
}
#endif

// Reads `file` through `cat` on a pipe and hands the stream to `consume`, which yields the figures.
Figures from_pipe(const std::string& file, const std::function<Figures(qvn::sys::ReadStream&)>& consume) {
    // stdin and stderr are null, so only the stdout pipe is read. The child is waited on after
    // consume, so reaping counts in the time.
    qvn::sys::SpawnOptions options;
    options.program = "cat";
    options.args = {file};
    options.in = qvn::sys::Stdio::null;
    options.err = qvn::sys::Stdio::null;
    const auto start = Clock::now();
    auto child = qvn::sys::ChildProcess::spawn(options);
    if (!child) {
        std::fprintf(stderr, "spawn failed: %s\n", child.error().c_str());
        std::exit(1);
    }
    auto out = child.value()->take_stdout();
    Figures f = consume(*out);
    (void)child.value()->wait();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

// Reads with the bridge's own buffer size, so the baseline makes the same number of read calls. It
// counts line feeds, and a read error or end of file stops it.
Figures plain_read(qvn::sys::ReadStream& in) {
    static char buf[qvn::bridge::line_read_buffer];
    Figures f;
    for (;;) {
        auto got = in.read(buf, sizeof buf);
        if (!got || got.value() == 0) break;
        f.bytes += got.value();
        // The comparison adds 0 or 1 per byte.
        for (std::size_t i = 0; i < got.value(); ++i) f.lines += buf[i] == '\n';
    }
    return f;
}

// Finds every line (joining the ones split across reads) and hands it to `check` as a view.
Figures split_read(qvn::sys::ReadStream& in, bool check_utf8) {
    // A line inside one read is passed as a view, without copying; only a line that spans reads is
    // joined in pending. Text after the last line feed stays in pending and is never counted.
    static char buf[qvn::bridge::line_read_buffer];
    std::string pending;
    Figures f;
    const auto line = [&](std::string_view l) {
        // A trailing CR is dropped, and bytes count the line plus its LF. For example, "ab\r\n" is
        // the view "ab", worth 3 bytes.
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        // An invalid line ends the process with status 2. The generated file is valid UTF-8, so
        // this stage measures only the check.
        if (check_utf8 && !qvn::bridge::is_valid_utf8(l)) std::exit(2);
        ++f.lines;
        f.bytes += l.size() + 1;
    };
    for (;;) {
        auto got = in.read(buf, sizeof buf);
        if (!got || got.value() == 0) break;
        const char* p = buf;
        const char* end = buf + got.value();
        while (const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) {
            if (pending.empty()) {
                line(std::string_view(p, static_cast<std::size_t>(lf - p)));
            } else {
                pending.append(p, lf);
                line(pending);
                pending.clear();
            }
            p = lf + 1;
        }
        // Keeps what follows the last LF for the next read; a read with no LF at all is appended
        // whole.
        pending.append(p, end);
    }
    return f;
}

// Runs the bridge's framing with a prefix and suffix shaped like the node-msg event for id
// "bench", so the text matches what the reader produces.
Figures framed_read(qvn::sys::ReadStream& in) {
    Figures f;
    (void)qvn::bridge::read_framed_lines(in, R"(["node-msg",{"nodeId":"bench","line":")", "\"}]",
                                         [&](qvn::bridge::FramedLines&& lines) {
                                             f.lines += lines.count;
                                             f.bytes += lines.text.size();
                                         });
    return f;
}

void print(const char* what, const Figures& f, const Figures& base) {
    // The last column compares line rates, not bytes. For example, 1,000,000 lines/s against
    // 2,000,000 for the plain pipe prints 0.50.
    const double rate = f.lines / f.seconds;
    std::printf("%-12s %9zu lines in %7.3f s: %11.0f lines/s %8.1f MB/s  %5.2f of plain pipe\n", what, f.lines,
                f.seconds, rate, f.bytes / 1e6 / f.seconds, rate / (base.lines / base.seconds));
}

// Run 0 seeds the result; after that, only a shorter time replaces it, and the counts come along
// with the time.
void keep_best(Figures& best, const Figures& f, int run) {
    if (run == 0 || f.seconds < best.seconds) best = f;
}

} // namespace

int main(int argc, char** argv) {
    // Defaults are 500000 lines of 200 bytes, best of 3 runs.
    const std::size_t lines = argc > 1 ? std::stoul(argv[1]) : 500000;
    const std::size_t line_bytes = argc > 2 ? std::stoul(argv[2]) : 200;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 3;

    // mkdtemp rewrites the XXXXXX in place, which is why the name is a writable array.
    char dir[] = "/tmp/qvn-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/lines.ndjson";
    {
        // Node RPC-like lines, with some non-ASCII text for the UTF-8 check to look at and quotes
        // for the framing to escape.
        std::ofstream out(file, std::ios::binary);
        // Each line is padded with 'x' until three bytes short of line_bytes, and then `"}}` plus
        // LF are added. With 200, a line is 200 bytes plus its LF, unless head and number already
        // pass that length.
        const std::string head = R"({"event":"session_update","data":{"sessionId":"local~s1","text":"ñandú )";
        for (std::size_t i = 0; i < lines; ++i) {
            std::string line = head + std::to_string(i) + " ";
            while (line.size() + 3 < line_bytes) line += 'x';
            out << line << "\"}}\n";
        }
    }

    std::printf("bridge throughput: %zu lines of %zu bytes per run, best of %d runs\n", lines, line_bytes, runs);
    Figures pipe, split, utf8, framed, bridge, page;
    // Every run goes through all stages in the same order over the same file.
    for (int r = 0; r < runs; ++r) {
        keep_best(pipe, from_pipe(file, plain_read), r);
        keep_best(split, from_pipe(file, [](auto& in) { return split_read(in, false); }), r);
        keep_best(utf8, from_pipe(file, [](auto& in) { return split_read(in, true); }), r);
        keep_best(framed, from_pipe(file, framed_read), r);
        const Figures b = through_bridge(file);
        // A short count is only reported; the run still takes part in the best-of comparison.
        if (b.lines != lines) std::fprintf(stderr, "bridge delivered %zu of %zu lines\n", b.lines, lines);
        keep_best(bridge, b, r);
#ifdef QVN_BENCH_DESKTOP
        const Figures d = through_page_link(file);
        if (d.lines != lines) std::fprintf(stderr, "page side delivered %zu of %zu lines\n", d.lines, lines);
        keep_best(page, d, r);
#endif
    }
    print("plain pipe", pipe, pipe);
    print("split", split, pipe);
    print("utf-8", utf8, pipe);
    print("framed", framed, pipe);
    print("bridge", bridge, pipe);
#ifdef QVN_BENCH_DESKTOP
    print("page side", page, pipe);
#endif
    std::printf("bridge / plain pipe: %.2f (lines/s ratio)\n",
                (bridge.lines / bridge.seconds) / (pipe.lines / pipe.seconds));
    // Removes the file and then the now-empty directory.
    std::remove(file.c_str());
    ::rmdir(dir);
    return 0;
}
