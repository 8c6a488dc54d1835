// The node pool against real processes: small shell scripts that write exact bytes, and the real
// node agent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "bridge/node_pool.h"
#include "support.h"
#include "sys/tcp.h"

namespace qvn::bridge {
namespace {

using namespace std::chrono_literals;
using test::lines_of;
using test::RecordingSink;
using test::TempDir;

// Fixture for pool tests: scripts go into a temporary directory and the pool reports to a
// recording sink. Members are built in declaration order, so m_sink exists before m_pool takes it,
// and destroyed in reverse, so the pool goes before the sink and the directory holding its
// scripts.
class NodePoolTest : public ::testing::Test {
protected:
    // A local node running `script` with /bin/sh, under `id` (none: generated).
    NodeSpec script_node(const std::string& script, std::optional<std::string> id = std::nullopt) {
        // m_scripts numbers the files, so several nodes in one test never share or overwrite a
        // script.
        const std::string path = m_tmp.write("node-" + std::to_string(m_scripts++) + ".sh", script);
        NodeSpec spec;
        spec.id = std::move(id);
        spec.cmd = "/bin/sh " + path;
        return spec;
    }
    std::string connect(const NodeSpec& spec) {
        // A failed connect is recorded as a test failure and yields an empty id, so the test body
        // runs on without its own check.
        auto id = m_pool.connect(spec);
        EXPECT_TRUE(id.ok()) << id.error();
        return id.ok() ? id.value() : std::string();
    }
    // The pid a script announced with `echo $$` as its first line.
    int announced_pid(const std::string& id) {
        // Waits for the node's first output line; std::stoi throws if that line is not a number,
        // which also fails the test.
        EXPECT_TRUE(m_sink->wait_for("node-msg", id)) << "no pid line from " << id;
        return std::stoi(lines_of(m_sink->events_for(id)).at(0));
    }

    TempDir m_tmp;
    int m_scripts = 0;
    std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();
    NodePool m_pool{m_sink};
};

// A node that echoes each input line back as "got <line>", announcing its pid first.
const char* const echo_node = "echo $$\nwhile IFS= read -r line; do echo \"got $line\"; done\n";

// Each node prints exact bytes with printf and exits. The lines must arrive split as the line
// reader splits them, followed by node-dead as the last event with only the node id as payload,
// after which the id is no longer connected.
TEST_F(NodePoolTest, LinesThenDeathTable) {
    struct Case {
        const char* what;
        const char* printf_format; // what the node writes, through printf
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"CR LF, LF, empty, unterminated", "x\\r\\ny\\n\\nz", {"x", "y", "", "z"}},
        {"two CRs keep one", "a\\r\\r\\nb\\n", {"a\r", "b"}},
    };
    for (const Case& c : cases) {
        // The format sits in single quotes, so the shell passes its backslash escapes to printf
        // untouched and printf turns them into the CR and LF bytes.
        const std::string id = connect(script_node(std::string("printf '") + c.printf_format + "'\n"));
        ASSERT_TRUE(m_sink->wait_for("node-dead", id)) << c.what;
        const auto events = m_sink->events_for(id);
        EXPECT_EQ(lines_of(events), c.lines) << c.what;
        EXPECT_EQ(events.back().name, "node-dead") << c.what << ": node-dead comes last";
        EXPECT_EQ(events.back().payload, (nlohmann::json{{"nodeId", id}})) << c.what;
        EXPECT_FALSE(m_pool.is_connected(id)) << c.what;
    }
}

TEST_F(NodePoolTest, InvalidUtf8OnOutputEndsTheConnectionAndTerminatesTheProcess) {
    // The node prints its pid, a good line, a line holding a byte that is not valid UTF-8 and one
    // more line, then execs sleep, so the same pid stays alive unless the pool ends it.
    const std::string id = connect(script_node("echo $$\nprintf 'ok\\n\\377\\nafter\\n'\nexec sleep 60\n"));
    const int pid = announced_pid(id);
    ASSERT_TRUE(m_sink->wait_for("node-dead", id));
    // Output stops at the invalid line: the pid and "ok" arrive, "after" never does.
    EXPECT_EQ(lines_of(m_sink->events_for(id)), (std::vector<std::string>{std::to_string(pid), "ok"}));
    EXPECT_FALSE(test::process_alive(pid)) << "the node process was left running";
}

TEST_F(NodePoolTest, ErrorStreamLinesNeverEndTheConnection) {
    // Standard error: two lines, a bad one that stops error relaying, a line after it, then
    // standard error is closed while standard output goes on answering.
    const std::string id = connect(
        script_node("echo uno >&2\nprintf 'dos\\r\\n' >&2\nprintf 'mal\\377\\n' >&2\necho tarde >&2\nexec 2>&-\n"
                    "IFS= read -r line\necho \"got $line\"\nIFS= read -r line\necho \"got $line\"\n"));
    // Two node-err events, "uno" and "dos" with its CR removed. The invalid line stops error
    // relaying, so "tarde" must never appear, and closing standard error afterwards must not end
    // the connection.
    ASSERT_TRUE(m_sink->wait_for("node-err", id, 2));
    ASSERT_TRUE(m_pool.send(id, "ping").ok());
    ASSERT_TRUE(m_sink->wait_for("node-msg", id));
    EXPECT_TRUE(m_pool.is_connected(id));
    // After answering "bye" the script runs out and exits, which is what produces node-dead.
    ASSERT_TRUE(m_pool.send(id, "bye").ok());
    ASSERT_TRUE(m_sink->wait_for("node-dead", id));
    const auto events = m_sink->events_for(id);
    EXPECT_EQ(lines_of(events, "node-err"), (std::vector<std::string>{"uno", "dos"}));
    EXPECT_EQ(lines_of(events), (std::vector<std::string>{"got ping", "got bye"}));
}

// Generated ids count up from n1, and a connect that fails still uses up its number, as the
// missing n2 shows.
TEST_F(NodePoolTest, GeneratedIdsCountFailedConnectsToo) {
    EXPECT_EQ(connect(script_node(echo_node)), "n1");
    NodeSpec broken = script_node(echo_node);
    // Spawning in a directory that does not exist fails with ENOENT; the error text wraps the
    // system message in the pool's own wording.
    broken.cwd = m_tmp.path() + "/missing-dir";
    auto failed = m_pool.connect(broken);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no se pudo spawnear el nodo: No such file or directory (os error 2)");
    EXPECT_FALSE(m_pool.is_connected("n2"));
    EXPECT_EQ(connect(script_node(echo_node)), "n3");
    NodeSpec empty_id = script_node(echo_node, "");
    EXPECT_EQ(connect(empty_id), "n4") << "an empty id counts as missing";
}

TEST_F(NodePoolTest, DuplicateIdIsRefusedAndTheRunningNodeIsUndisturbed) {
    const std::string id = connect(script_node(echo_node, "alpha"));
    const int pid = announced_pid(id);
    // Same id while "alpha" is still running: refused with a message naming the id.
    auto again = m_pool.connect(script_node(echo_node, "alpha"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "el nodo 'alpha' ya está conectado");
    ASSERT_TRUE(m_pool.send("alpha", "still here").ok());
    // Two node-msg events, the pid line and the answer, both from the first process, which must
    // still be alive.
    ASSERT_TRUE(m_sink->wait_for("node-msg", "alpha", 2));
    EXPECT_EQ(lines_of(m_sink->events_for("alpha")), (std::vector<std::string>{std::to_string(pid), "got still here"}));
    EXPECT_TRUE(test::process_alive(pid));
}

// A connect repeating the record an id was connected with is adopted: it returns the held id
// without starting another process. The name is left out of that match, while the command, kind,
// working directory, arguments, port and key text each count, and a change in any one is refused.
TEST_F(NodePoolTest, SameConnectionUnderAHeldIdIsAdoptedAndAnotherIsRefused) {
    NodeSpec spec = script_node(echo_node, "gamma");
    const std::string id = connect(spec);
    const int pid = announced_pid(id);

    // What a reloaded page sends for the node it had: the same record, maybe renamed meanwhile.
    NodeSpec renamed = spec;
    renamed.name = "otro nombre";
    for (const NodeSpec& same : {spec, renamed}) {
        auto again = m_pool.connect(same);
        ASSERT_TRUE(again.ok()) << again.error();
        EXPECT_EQ(again.value(), "gamma");
    }
    ASSERT_TRUE(m_pool.send("gamma", "after reload").ok());
    ASSERT_TRUE(m_sink->wait_for("node-msg", "gamma", 2));
    EXPECT_EQ(lines_of(m_sink->events_for("gamma")),
              (std::vector<std::string>{std::to_string(pid), "got after reload"}))
        << "the node was neither restarted nor doubled";

    struct Case {
        const char* what;
        void (*change)(NodeSpec&);
    };
    const Case others[] = {
        {"another command", [](NodeSpec& s) { *s.cmd += " x"; }},
        {"another kind", [](NodeSpec& s) { s.kind = "tcp"; }},
        {"a working directory", [](NodeSpec& s) { s.cwd = "/"; }},
        {"arguments", [](NodeSpec& s) { s.args = std::vector<std::string>{"a"}; }},
        {"a port", [](NodeSpec& s) { s.port = 7902; }},
        {"key text", [](NodeSpec& s) { s.key_data = "k"; }},
    };
    for (const Case& c : others) {
        NodeSpec other = spec;
        c.change(other);
        auto refused = m_pool.connect(other);
        ASSERT_FALSE(refused.ok()) << c.what;
        EXPECT_EQ(refused.error(), "el nodo 'gamma' ya está conectado") << c.what;
    }
    EXPECT_TRUE(test::process_alive(pid));
    EXPECT_TRUE(m_sink->events_for("gamma").size() == 2) << "no node-dead, nothing more";
}

// Two connects for the same id overlap: the opener makes the first wait inside opening until the
// second connect has returned. With identical records the late one is adopted; with differing ones
// it is refused. Either way exactly one process answers under the id.
TEST(NodePoolRace, ConnectsOpeningTogetherKeepTheFirstToFinish) {
    TempDir tmp;
    NodeSpec same;
    same.id = "delta";
    same.cmd = "/bin/sh " + tmp.write("node.sh", echo_node);
    NodeSpec other = same;
    other.cwd = "/";

    for (const bool identical : {true, false}) {
        SCOPED_TRACE(identical ? "the same connection" : "another connection");
        auto sink = std::make_shared<RecordingSink>();
        std::promise<void> first_started, first_may_finish;
        std::shared_future<void> may_finish = first_may_finish.get_future().share();
        std::atomic<int> opened{0};
        // fetch_add returns the old count, so only the first call signals that it started and
        // blocks; later calls open straight away.
        NodePool pool(sink, [&](const NodeSpec& spec) {
            // The first opening waits until the second connect has finished.
            if (opened.fetch_add(1) == 0) {
                first_started.set_value();
                may_finish.wait();
            }
            return open_connection(spec);
        });
        // The first connect runs on another thread; waiting for first_started makes sure it is
        // inside opening before the second connect begins.
        auto first = std::async(std::launch::async, [&] { return pool.connect(same); });
        first_started.get_future().wait();
        auto second = pool.connect(identical ? same : other);
        // Released only after the second connect has finished, so the second already holds the id.
        first_may_finish.set_value();
        auto late = first.get();
        ASSERT_TRUE(second.ok()) << second.error();
        if (identical) {
            ASSERT_TRUE(late.ok()) << late.error();
            EXPECT_EQ(late.value(), "delta");
        } else {
            ASSERT_FALSE(late.ok());
            EXPECT_EQ(late.error(), "el nodo 'delta' ya está conectado");
        }
        // One process answers under the id: the later one was ended, neither doubled nor swapped in.
        ASSERT_TRUE(pool.send("delta", "x").ok());
        ASSERT_TRUE(sink->wait_for("node-msg", "delta", 2));
        const auto lines = lines_of(sink->events_for("delta"));
        // Exactly the pid line and "got x" means one process answered. That pid must be alive
        // until disconnect and gone by the time disconnect returns.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[1], "got x");
        EXPECT_TRUE(test::process_alive(std::stoi(lines[0])));
        ASSERT_TRUE(pool.disconnect("delta").ok());
        EXPECT_FALSE(test::process_alive(std::stoi(lines[0])));
    }
}

// Disconnecting an unknown id succeeds. A disconnected node has ended before disconnect returns
// and, unlike a node that exits on its own, gets no node-dead.
TEST_F(NodePoolTest, DisconnectTerminatesWithoutNodeDead) {
    EXPECT_TRUE(m_pool.disconnect("never-connected").ok());
    const std::string id = connect(script_node("echo $$\nexec sleep 60\n", "beta"));
    const int pid = announced_pid(id);
    ASSERT_TRUE(m_pool.disconnect(id).ok());
    EXPECT_FALSE(test::process_alive(pid)) << "disconnect returned before the process ended";
    EXPECT_FALSE(m_pool.is_connected(id));
    // The old reader sees the end of its stream after this; give it the chance to misbehave.
    const auto other = connect(script_node("printf 'bye\\n'\n"));
    // Waiting for the second node's node-dead gives the old reader time to run after its stream
    // ended before its events are checked.
    ASSERT_TRUE(m_sink->wait_for("node-dead", other));
    for (const auto& e : m_sink->events_for(id)) EXPECT_NE(e.name, "node-dead");
}

TEST_F(NodePoolTest, TerminationReachesWhatTheNodeCommandStarted) {
    // A quoted command line runs through the shell; the process doing the work is then a
    // descendant of the node process, and ending the node must not leave it behind.
    NodeSpec spec;
    spec.id = "wrapped";
    // The inner shell starts sleep in the background and prints its pid, so the announced pid
    // belongs to a grandchild of the node process.
    spec.cmd = "sh -c 'sleep 60 & echo $!; wait'";
    connect(spec);
    const int child = announced_pid("wrapped");
    ASSERT_TRUE(test::process_alive(child));
    ASSERT_TRUE(m_pool.disconnect("wrapped").ok());
    for (int i = 0; i < 100 && test::process_alive(child); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(test::process_alive(child)) << "the node's child outlived the disconnect";
}

TEST_F(NodePoolTest, SendAfterDeathFailsAndTheIdCanConnectAgain) {
    const std::string id = connect(script_node("printf 'done\\n'\n", "gamma"));
    ASSERT_TRUE(m_sink->wait_for("node-dead", id));
    // Once node-dead has arrived, sending fails with a message naming the id, and the same id may
    // connect again.
    auto sent = m_pool.send(id, "hola");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "nodo 'gamma' no conectado");
    EXPECT_EQ(connect(script_node(echo_node, "gamma")), "gamma");
    ASSERT_TRUE(m_pool.send(id, "hola").ok());
    // Three node-msg events under gamma: "done" from the first process, the new pid and the
    // answer.
    ASSERT_TRUE(m_sink->wait_for("node-msg", id, 3));
    EXPECT_EQ(lines_of(m_sink->events_for(id)).back(), "got hola");
}

TEST_F(NodePoolTest, ReconnectedIdIsNotRemovedByTheOldReader) {
    // The first connection's output stays open in a background child, so its reader ends only
    // after the id has been connected again; it must leave the new connection alone.
    // setsid puts the child outside the node's process group, out of reach of the termination.
    const std::string id =
        connect(script_node("setsid sh -c 'sleep 1; echo late' &\necho $$\nexec sleep 60\n", "delta"));
    announced_pid(id);
    ASSERT_TRUE(m_pool.disconnect(id).ok());
    connect(script_node(echo_node, "delta"));
    // Past the background child's one-second sleep: by now it has printed and exited, closing the
    // first connection's output.
    std::this_thread::sleep_for(1500ms); // past the background child's end
    ASSERT_TRUE(m_pool.send(id, "after").ok());
    // Scans every event for the answer whatever id it carries; only the new process can have
    // replied to "after".
    ASSERT_TRUE(m_sink->wait_until([&](const std::vector<test::Event>& all) {
        for (const auto& e : all) {
            if (e.name == "node-msg" && e.payload["line"] == "got after") return true;
        }
        return false;
    }));
    EXPECT_TRUE(m_pool.is_connected(id));
    for (const auto& e : m_sink->events_for(id)) EXPECT_NE(e.name, "node-dead");
}

TEST_F(NodePoolTest, LinesSentToOneNodeArriveWholeAndInOrder) {
    const std::string id = connect(script_node(echo_node, "order"));
    announced_pid(id);
    const std::string big(100000, 'b');
    std::vector<std::promise<Result<void>>> outcomes(50);
    for (int i = 0; i < 50; ++i) {
        const std::string line = (i == 25 ? big : "line " + std::to_string(i));
        // outcomes is captured by reference and i by value, so each callback fulfils its own
        // promise.
        m_pool.send(id, line,
                    [&outcomes, i](Result<void> r) { outcomes[static_cast<std::size_t>(i)].set_value(std::move(r)); });
    }
    for (auto& o : outcomes) EXPECT_TRUE(o.get_future().get().ok());
    ASSERT_TRUE(m_sink->wait_for("node-msg", id, 51));
    const auto lines = lines_of(m_sink->events_for(id));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(lines.at(static_cast<std::size_t>(i) + 1), "got " + (i == 25 ? big : "line " + std::to_string(i)));
    }
}

TEST_F(NodePoolTest, LineWithLineBreaksIsWrittenUnchanged) {
    // cat -v shows the carriage return as ^M, so what arrives is what was written.
    const std::string id = connect(script_node("exec cat -v\n", "raw"));
    // The LF inside the text reaches cat unchanged and splits its output in two; "b" arriving
    // while cat keeps running shows a line end was written after the text.
    ASSERT_TRUE(m_pool.send(id, "a\r\nb").ok());
    ASSERT_TRUE(m_sink->wait_for("node-msg", id, 2));
    EXPECT_EQ(lines_of(m_sink->events_for(id)), (std::vector<std::string>{"a^M", "b"}));
}

TEST_F(NodePoolTest, StuckNodeDoesNotBlockOthers) {
    // "stuck" never reads its input: a large enough line fills the pipe and its write blocks.
    const std::string stuck = connect(script_node("echo $$\nexec sleep 60\n", "stuck"));
    const int stuck_pid = announced_pid(stuck);
    const std::string other = connect(script_node(echo_node, "other"));
    announced_pid(other);

    std::promise<Result<void>> stuck_outcome;
    // A 4 << 20 = 4,194,304-byte line outgrows what the pipe holds, so this write blocks; its
    // outcome arrives only through the callback.
    m_pool.send(stuck, std::string(4 << 20, 's'), [&](Result<void> r) { stuck_outcome.set_value(std::move(r)); });
    auto stuck_future = stuck_outcome.get_future();
    EXPECT_EQ(stuck_future.wait_for(300ms), std::future_status::timeout) << "the write was expected to block";

    // Sending on another thread with a ten-second limit turns a hang into a failure instead of a
    // stuck test.
    auto sent = std::async(std::launch::async, [&] { return m_pool.send(other, "free"); });
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "send to another node was blocked";
    EXPECT_TRUE(sent.get().ok());
    ASSERT_TRUE(m_sink->wait_for("node-msg", other, 2));

    // Disconnect must end the process even while a write to it is blocked, and also within ten
    // seconds.
    auto disconnected = std::async(std::launch::async, [&] { return m_pool.disconnect(stuck); });
    ASSERT_EQ(disconnected.wait_for(10s), std::future_status::ready) << "disconnect of the stuck node hung";
    EXPECT_TRUE(disconnected.get().ok());
    EXPECT_FALSE(test::process_alive(stuck_pid));
    ASSERT_EQ(stuck_future.wait_for(10s), std::future_status::ready);
    const auto outcome = stuck_future.get();
    ASSERT_FALSE(outcome.ok());
    // Once the process is gone, the blocked write fails with EPIPE, errno 32, wrapped in the
    // pool's wording.
    EXPECT_EQ(outcome.error(), "no se pudo escribir al nodo: Broken pipe (os error 32)");
}

TEST_F(NodePoolTest, StopAllTerminatesEveryProcess) {
    const std::string a = connect(script_node("echo $$\nexec sleep 60\n", "a"));
    const std::string b = connect(script_node("echo $$\nexec sleep 60\n", "b"));
    const int pid_a = announced_pid(a);
    const int pid_b = announced_pid(b);
    m_pool.stop_all();
    EXPECT_FALSE(m_pool.is_connected(a));
    EXPECT_FALSE(m_pool.is_connected(b));
    EXPECT_FALSE(test::process_alive(pid_a));
    EXPECT_FALSE(test::process_alive(pid_b));
}

TEST(NodePoolSocket, DisconnectClosesTheSocketForThePeer) {
    // A daemon-like peer on loopback; the connection has no process, only the socket.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Port zero in the value-initialized address lets the system pick a free port; getsockname
    // then reads it back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

    auto sink = std::make_shared<RecordingSink>();
    // The opener makes a TCP connection to the listener: its reader becomes the node's output and
    // the socket itself becomes the writer, so no process is involved.
    NodePool pool(sink, [&](const NodeSpec&) -> Result<OpenedConnection> {
        auto socket = sys::TcpSocket::connect("127.0.0.1", ntohs(addr.sin_port));
        if (!socket) return Error{socket.error()};
        auto reader = socket.value()->reader();
        if (!reader) return Error{reader.error()};
        OpenedConnection conn;
        conn.output = std::move(reader.value());
        conn.writer = sys::TcpSocket::into_writer(std::move(socket.value()));
        return conn;
    });
    NodeSpec spec;
    spec.id = "tcp";
    ASSERT_TRUE(pool.connect(spec).ok());
    // Accepted only after connect has returned; the backlog of one holds the pending connection
    // until then.
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::write(peer, "hello\n", 6), 6);
    ASSERT_TRUE(sink->wait_for("node-msg", "tcp"));
    ASSERT_TRUE(pool.send("tcp", "ping").ok());

    ASSERT_TRUE(pool.disconnect("tcp").ok());
    // The peer gets the line, then the end of the connection, although the reading handle of
    // the socket was still open in the bridge.
    std::string got;
    char buf[64];
    pollfd pfd{peer, POLLIN, 0};
    for (;;) {
        // Each wait has a ten-second limit; poll reports incoming data and also the end of the
        // connection, where read returns zero and the loop stops.
        ASSERT_EQ(::poll(&pfd, 1, 10000), 1) << "the peer never saw the connection end";
        const ssize_t n = ::read(peer, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(got, "ping\n");
    ::close(peer);
    ::close(listener);
    // The reader ends too, and finds nothing to report.
    std::this_thread::sleep_for(200ms);
    for (const auto& e : sink->events()) EXPECT_NE(e.name, "node-dead");
}

TEST_F(NodePoolTest, CommandTextThroughTheShellAndCwd) {
    // One word runs through the shell (so a script on PATH or a shell line works); cwd applies.
    NodeSpec spec;
    spec.id = "sh";
    spec.cmd = "pwd; echo \"quoted arg\"";
    spec.cwd = m_tmp.path();
    connect(spec);
    ASSERT_TRUE(m_sink->wait_for("node-dead", "sh"));
    // The first line is the temporary directory, so the working directory was applied, and the
    // quoted words arrive as one.
    EXPECT_EQ(lines_of(m_sink->events_for("sh")), (std::vector<std::string>{m_tmp.path(), "quoted arg"}));
}

TEST_F(NodePoolTest, RealNodeAgentAnswersThroughTheBridge) {
    // The real node agent, configured with the scripted agent, in a private data directory.
    const std::string config = m_tmp.write(
        "config.json",
        nlohmann::json{{"dataDir", m_tmp.path() + "/data"},
                       {"targets", {{{"id", "local"}, {"cmd", "node " + test::source_dir() + "/tools/sim-agent.cjs"}}}}}
            .dump());
    NodeSpec spec;
    spec.id = "real";
    // env sets the config path and a simulation directory for the agent, then runs the agent
    // script with node.
    spec.cmd =
        "env QVN_NODE_CONFIG=" + config + " SIM_AGENT_DIR=" + m_tmp.path() + "/sim node " + test::node_agent_script();
    connect(spec);
    // A line that is not JSON goes first; the agent must answer it with an error whose id is null.
    ASSERT_TRUE(m_pool.send("real", "esto no es json").ok());
    ASSERT_TRUE(m_pool.send("real", R"({"id":7,"method":"sessions.list"})").ok());
    ASSERT_TRUE(m_sink->wait_until([](const std::vector<test::Event>& all) {
        for (const auto& e : all) {
            if (e.name != "node-msg") continue;
            auto msg = nlohmann::json::parse(e.payload["line"].get<std::string>(), nullptr, false);
            if (msg.is_object() && msg.contains("id") && msg["id"] == 7) return true;
        }
        return false;
    })) << "no answer to request 7";
    ASSERT_TRUE(m_sink->wait_for("node-err", "real")) << "the agent logs on standard error";
    std::vector<nlohmann::json> messages;
    // Every answer line must be JSON: parse throws on anything else, which fails the test.
    for (const auto& line : lines_of(m_sink->events_for("real"))) messages.push_back(nlohmann::json::parse(line));
    EXPECT_EQ(messages.at(0), (nlohmann::json{{"id", nullptr}, {"error", {{"message", "bad json"}}}}));
    EXPECT_TRUE(messages.back().contains("result")) << messages.back().dump();
    // rfind at position 0 is a starts-with check, so every standard error line must begin with the
    // agent's prefix.
    for (const auto& line : lines_of(m_sink->events_for("real"), "node-err"))
        EXPECT_EQ(line.rfind("[qvn-node] ", 0), 0u) << line;

    ASSERT_TRUE(m_pool.disconnect("real").ok());
    EXPECT_FALSE(m_pool.is_connected("real"));
}

} // namespace
} // namespace qvn::bridge
