// Line throughput of the node bridge: a local node process writes N lines, the bridge frames and
// checks them and hands each one to the event sink as a "node-msg" payload. Compared, in the same
// run, with a plain 8 KiB read loop over the same bytes from the same kind of process. With the
// desktop shell built, more figures follow the lines on to the page's side of a desktop shell:
// through the application's page link into the shell's event batcher, delivered in batches on the
// main loop (everything but the web view or socket itself), and the same with each line first
// taking a task of its own through the UI-thread queue, as the page link once did.
//   bridge_throughput [lines] [line_bytes] [runs]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>

#include "bridge/node_pool.h"
#include "sys/process.h"

#ifdef QVN_BENCH_DESKTOP
#include <glib.h>

#include "app/page_link.h"
#include "shell/desktop/desktop_shell.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
    double seconds = 0;
    std::size_t lines = 0;
    std::size_t bytes = 0;
};

class CountingSink final : public qvn::bridge::EventSink {
public:
    void emit(const std::string& event, nlohmann::json payload) override {
        std::lock_guard lock(m_mutex);
        if (event == "node-msg") {
            ++m_lines;
            m_bytes += payload["line"].get_ref<const std::string&>().size() + 1;
        } else if (event == "node-dead") {
            m_dead = true;
            m_done.notify_all();
        }
    }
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

Figures through_bridge(const std::string& file) {
    auto sink = std::make_shared<CountingSink>();
    qvn::bridge::NodePool pool(sink);
    qvn::bridge::NodeSpec spec;
    spec.id = "bench";
    spec.cmd = "cat " + file;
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

    qvn::Result<int> run(qvn::StartupHook hook) override {
        enter_ui_thread();
        m_loop = g_main_loop_new(nullptr, FALSE);
        if (auto started = hook(); !started) return qvn::Error{started.error()};
        g_main_loop_run(m_loop);
        close_events();
        g_main_loop_unref(m_loop);
        return 0;
    }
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
    void deliver_events(qvn::Json batch) override {
        for (const auto& item : batch) {
            if (item[0] == "node-msg") {
                ++m_figures.lines;
                m_figures.bytes += item[1]["line"].get_ref<const std::string&>().size() + 1;
            } else if (item[0] == "node-dead") {
                g_main_loop_quit(m_loop);
            }
        }
    }
    void quit_main_loop() override { g_main_loop_quit(m_loop); }

private:
    GMainLoop* m_loop = nullptr;
    Figures m_figures;
};

// What the page link did before shells took events from any thread: each line first took a task
// of its own through the UI-thread queue, and only there went to the shell. Kept to measure the
// difference in one run.
class UiQueueHop final : public qvn::bridge::EventSink {
public:
    explicit UiQueueHop(qvn::Shell& shell) : m_shell(shell) {}
    void emit(const std::string& event, nlohmann::json payload) override {
        m_shell.post(
            [this, event, payload = std::move(payload)]() mutable { m_shell.emit(event, std::move(payload)); });
    }

private:
    qvn::Shell& m_shell;
};

Figures through_page_link(const std::string& file, bool hop) {
    CountingShell shell;
    auto link = std::make_shared<qvn::app::PageLink>(shell);
    std::shared_ptr<qvn::bridge::EventSink> sink = link;
    if (hop) sink = std::make_shared<UiQueueHop>(shell);
    qvn::bridge::NodePool pool(sink);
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
    link->detach();
    return f;
}
#endif

Figures plain_pipe(const std::string& file) {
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
    static char buf[8192];
    Figures f;
    for (;;) {
        auto got = out->read(buf, sizeof buf);
        if (!got || got.value() == 0) break;
        f.bytes += got.value();
        for (std::size_t i = 0; i < got.value(); ++i) f.lines += buf[i] == '\n';
    }
    (void)child.value()->wait();
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return f;
}

void print(const char* what, const Figures& f) {
    std::printf("%-12s %9zu lines %8.2f MB in %7.3f s: %11.0f lines/s %8.1f MB/s\n", what, f.lines, f.bytes / 1e6,
                f.seconds, f.lines / f.seconds, f.bytes / 1e6 / f.seconds);
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t lines = argc > 1 ? std::stoul(argv[1]) : 500000;
    const std::size_t line_bytes = argc > 2 ? std::stoul(argv[2]) : 200;
    const int runs = argc > 3 ? std::stoi(argv[3]) : 3;

    char dir[] = "/tmp/qvn-bench-XXXXXX";
    if (!::mkdtemp(dir)) return 1;
    const std::string file = std::string(dir) + "/lines.ndjson";
    {
        // Node RPC-like lines, with some non-ASCII text for the UTF-8 check to look at.
        std::ofstream out(file, std::ios::binary);
        const std::string head = R"({"event":"session_update","data":{"sessionId":"local~s1","text":"ñandú )";
        for (std::size_t i = 0; i < lines; ++i) {
            std::string line = head + std::to_string(i) + " ";
            while (line.size() + 3 < line_bytes) line += 'x';
            out << line << "\"}}\n";
        }
    }

    std::printf("bridge throughput: %zu lines of %zu bytes per run, best of %d runs\n", lines, line_bytes, runs);
    Figures best_bridge, best_pipe, best_page, best_hop;
    for (int r = 0; r < runs; ++r) {
        const Figures p = plain_pipe(file);
        const Figures b = through_bridge(file);
        if (b.lines != lines) std::fprintf(stderr, "bridge delivered %zu of %zu lines\n", b.lines, lines);
        if (r == 0 || p.seconds < best_pipe.seconds) best_pipe = p;
        if (r == 0 || b.seconds < best_bridge.seconds) best_bridge = b;
#ifdef QVN_BENCH_DESKTOP
        const Figures d = through_page_link(file, false);
        if (d.lines != lines) std::fprintf(stderr, "page link delivered %zu of %zu lines\n", d.lines, lines);
        if (r == 0 || d.seconds < best_page.seconds) best_page = d;
        const Figures h = through_page_link(file, true);
        if (h.lines != lines) std::fprintf(stderr, "UI queue hop delivered %zu of %zu lines\n", h.lines, lines);
        if (r == 0 || h.seconds < best_hop.seconds) best_hop = h;
#endif
    }
    print("plain pipe", best_pipe);
    print("bridge", best_bridge);
    std::printf("bridge / plain pipe: %.2f (lines/s ratio)\n",
                (best_bridge.lines / best_bridge.seconds) / (best_pipe.lines / best_pipe.seconds));
#ifdef QVN_BENCH_DESKTOP
    print("page, direct", best_page);
    print("page, UI hop", best_hop);
    std::printf("to the page / plain pipe: %.2f direct, %.2f with the UI-queue hop (lines/s ratio)\n",
                (best_page.lines / best_page.seconds) / (best_pipe.lines / best_pipe.seconds),
                (best_hop.lines / best_hop.seconds) / (best_pipe.lines / best_pipe.seconds));
#endif
    std::remove(file.c_str());
    ::rmdir(dir);
    return 0;
}
