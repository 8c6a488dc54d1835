// Line throughput of the node bridge: a local node process writes N lines, the bridge frames and
// checks them and hands each one to the event sink as a "node-msg" payload. Compared, in the same
// run, with a plain 8 KiB read loop over the same bytes from the same kind of process.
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
    Figures best_bridge, best_pipe;
    for (int r = 0; r < runs; ++r) {
        const Figures p = plain_pipe(file);
        const Figures b = through_bridge(file);
        if (b.lines != lines) std::fprintf(stderr, "bridge delivered %zu of %zu lines\n", b.lines, lines);
        if (r == 0 || p.seconds < best_pipe.seconds) best_pipe = p;
        if (r == 0 || b.seconds < best_bridge.seconds) best_bridge = b;
    }
    print("plain pipe", best_pipe);
    print("bridge", best_bridge);
    std::printf("bridge / plain pipe: %.2f (lines/s ratio)\n",
                (best_bridge.lines / best_bridge.seconds) / (best_pipe.lines / best_pipe.seconds));
    std::remove(file.c_str());
    ::rmdir(dir);
    return 0;
}
