// Kind "tcp" against real listeners (a real node agent daemon, and a plain socket holding the
// default port), and the tunnel readiness wait against a listener that appears late.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bridge/node_pool.h"
#include "bridge/readiness.h"
#include "bridge/remote_transport.h"
#include "remote_support.h"
#include "sys/tcp.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1:port (0: any free port), closed at the end.
class Listener {
public:
    explicit Listener(std::uint16_t port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 4) != 0) return;
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    bool ok() const { return m_port != 0; }
    std::uint16_t port() const { return m_port; }
    int accept() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

using test::spec_from;

TEST(TcpKind, TalksToARealNodeAgentDaemon) {
    auto port = sys::free_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    test::TempDir data;
    sys::SpawnOptions daemon;
    daemon.program = "node";
    daemon.args = {test::node_agent_script(), "--serve", "127.0.0.1:" + std::to_string(port.value())};
    daemon.in = sys::Stdio::null;
    daemon.out = sys::Stdio::null;
    test::ScopedEnv data_dir("QVN_NODE_DATA", data.path());
    test::ScopedEnv config("QVN_NODE_CONFIG", data.write("config.json", R"({"update":{"firstCheckMs":3600000}})"));
    auto started = sys::ChildProcess::spawn(daemon);
    ASSERT_TRUE(started.ok()) << started.error();
    auto& process = *started.value();
    struct Stop {
        sys::ChildProcess& p;
        ~Stop() {
            (void)p.terminate();
            (void)p.wait();
        }
    } stop{process};
    // Its log line says when it listens; until then a connection would be refused.
    auto log = process.take_stderr();
    std::string seen;
    char buf[256];
    while (seen.find("serve en") == std::string::npos) {
        auto n = log->read(buf, sizeof buf);
        ASSERT_TRUE(n.ok() && n.value() > 0) << "daemon ended early: " << seen;
        seen.append(buf, n.value());
    }

    auto sink = std::make_shared<test::RecordingSink>();
    bridge::NodePool pool(sink);
    auto id = pool.connect(spec_from({{"id", "d1"}, {"kind", "tcp"}, {"port", port.value()}}));
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_TRUE(pool.send("d1", test::hello_request(7)).ok());
    ASSERT_TRUE(sink->wait_until([](const auto& events) { return test::has_hello_answer(events, 7); }))
        << "no hello answer through the tcp connection";

    // The daemon going away ends the connection.
    (void)process.terminate();
    EXPECT_TRUE(sink->wait_for("node-dead", "d1"));
}

TEST(TcpKind, DefaultsToLoopbackPort7901) {
    Listener listener(bridge::default_daemon_port);
    if (!listener.ok()) GTEST_SKIP() << "port 7901 is taken on this machine right now";
    auto sink = std::make_shared<test::RecordingSink>();
    bridge::NodePool pool(sink);
    auto id = pool.connect(spec_from({{"id", "def"}, {"kind", "tcp"}}));
    ASSERT_TRUE(id.ok()) << id.error();
    const int peer = listener.accept();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(pool.send("def", "ping").ok());
    EXPECT_EQ(read_line(peer), "ping");
    const std::string reply = "pong\n";
    ASSERT_EQ(::write(peer, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    ::close(peer);
    ASSERT_TRUE(sink->wait_for("node-dead", "def"));
    EXPECT_EQ(test::lines_of(sink->events_for("def")), std::vector<std::string>{"pong"});
}

TEST(TcpKind, ConnectionErrorsNameHostAndPort) {
    auto free_port = sys::free_loopback_port(); // free a moment ago, nobody listens there now
    ASSERT_TRUE(free_port.ok());
    const std::uint16_t port = free_port.value();

    auto refused = bridge::open_tcp_node(spec_from({{"kind", "tcp"}, {"ssh", "127.0.0.1"}, {"port", port}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "no se pudo conectar al daemon 127.0.0.1:" + std::to_string(port) +
                                   ": Connection refused (os error 111)");

    // An empty host is used as given, not replaced by the default.
    auto empty = bridge::open_tcp_node(spec_from({{"kind", "tcp"}, {"ssh", ""}}));
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().rfind("no se pudo conectar al daemon :7901: ", 0), 0u) << empty.error();
}

TEST(TunnelReadiness, WaitsForALateListenerAndStopsWhenTheTunnelIsGone) {
    auto port = sys::free_loopback_port();
    ASSERT_TRUE(port.ok());

    // The listener appears a little later, as an ssh tunnel's local end does.
    std::unique_ptr<Listener> late;
    std::thread opener([&] {
        std::this_thread::sleep_for(400ms);
        late = std::make_unique<Listener>(port.value());
    });
    auto socket = bridge::wait_for_tunnel(port.value(), [] { return false; }, {5000ms, 50ms});
    opener.join();
    ASSERT_TRUE(late && late->ok());
    EXPECT_TRUE(socket.ok()) << socket.error();
    late.reset();

    // Nothing listens and the tunnel process is reported gone: one attempt, its error.
    int attempts_seen = 0;
    auto gone = bridge::wait_for_tunnel(port.value(), [&] { return ++attempts_seen > 0; }, {60000ms, 50ms});
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Connection refused (os error 111)");
    EXPECT_EQ(attempts_seen, 1);

    // Nothing listens and the process lives: the limit ends the wait.
    int polls = 0;
    auto timed_out = bridge::wait_for_tunnel(port.value(), [&] { return ++polls, false; }, {300ms, 50ms});
    ASSERT_FALSE(timed_out.ok());
    EXPECT_EQ(timed_out.error(), "Connection refused (os error 111)");
    EXPECT_GT(polls, 1) << "it must have tried more than once before the limit";
}

} // namespace
} // namespace qvn
