// The node pool and the command table on Windows, with the stand-in child program as the node
// (no Windows Node.js here), and the TCP transport to a real node agent daemon on the Linux side
// of wine (its port in QVN_TEST_DAEMON_PORT, set by with-node-daemon.sh).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "bridge/node_pool.h"
#include "fake_shell.h"
#include "support.h"
#include "sys/self.h"

namespace qvn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bridge::NodePool;
using bridge::NodeSpec;
using test::lines_of;
using test::RecordingSink;

std::string stand_in() { return (fs::u8path(sys::own_executable()).parent_path() / "win_stand_in.exe").u8string(); }

std::string hex(const std::string& bytes) {
    std::string out;
    for (const unsigned char c : bytes) {
        out += "0123456789abcdef"[c >> 4];
        out += "0123456789abcdef"[c & 15];
    }
    return out;
}

// A spec that does not parse records a failure and yields a default NodeSpec, so the test goes on
// with it.
NodeSpec spec_of(const nlohmann::json& fields) {
    auto spec = bridge::read_node_spec(fields);
    EXPECT_TRUE(spec.ok()) << fields.dump();
    return spec.ok() ? spec.value() : NodeSpec{};
}

class WinPoolTest : public ::testing::Test {
protected:
    // Returns the id the pool reports, or an empty string after recording the error.
    std::string connect(const std::string& id, const std::string& cmd) {
        auto got = m_pool.connect(spec_of({{"id", id}, {"cmd", cmd}}));
        EXPECT_TRUE(got.ok()) << cmd << ": " << (got.ok() ? "" : got.error());
        return got.ok() ? got.value() : "";
    }
    std::shared_ptr<RecordingSink> m_sink = std::make_shared<RecordingSink>();
    // m_sink is declared before m_pool, so it already exists when the pool is built from it.
    NodePool m_pool{m_sink};
};

TEST_F(WinPoolTest, LinesThenDeath) {
    struct Case {
        const char* what;
        std::string out;
        std::vector<std::string> lines;
    } cases[] = {
        {"CR LF, LF, an empty line and a last line without LF", "x\r\ny\n\nz", {"x", "y", "", "z"}},
        {"only one CR is removed", "a\r\r\n", {"a\r"}},
        {"text beyond ASCII", "ñandú €\n", {"ñandú €"}},
        {"invalid UTF-8 ends the relay", "ok\n\xff\nafter\n", {"ok"}},
    };
    // Each case gets a distinct id, so events_for sees only that node's events.
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "lines" + std::to_string(n++);
        connect(id, stand_in() + " out " + hex(c.out));
        ASSERT_TRUE(m_sink->wait_for("node-dead", id)) << c.what;
        const auto events = m_sink->events_for(id);
        EXPECT_EQ(lines_of(events), c.lines) << c.what;
        // node-dead must come after every line, and the pool must have dropped the node once it
        // died.
        EXPECT_EQ(events.back().name, "node-dead") << c.what;
        EXPECT_FALSE(m_pool.is_connected(id));
    }
}

TEST_F(WinPoolTest, InputLinesAndErrorLines) {
    const std::string id = connect("echo", stand_in() + " echo");
    ASSERT_TRUE(m_sink->wait_for("node-msg", id));
    ASSERT_TRUE(m_pool.send(id, "uno").ok());
    ASSERT_TRUE(m_pool.send(id, "dos tres").ok());
    // Three messages are the ready line plus one reply per sent line, which is why the check below
    // skips the first.
    ASSERT_TRUE(m_sink->wait_for("node-msg", id, 3));
    const auto lines = lines_of(m_sink->events_for(id));
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
              (std::vector<std::string>{"got uno", "got dos tres"}));

    // The stderr text uses both CR LF and LF endings, and both must arrive as node-err lines
    // without their line breaks.
    const std::string err = connect("err", stand_in() + " err " + hex("aviso\r\nsegundo\n"));
    ASSERT_TRUE(m_sink->wait_for("node-dead", err));
    EXPECT_EQ(lines_of(m_sink->events_for(err), "node-err"), (std::vector<std::string>{"aviso", "segundo"}));
    ASSERT_TRUE(m_pool.disconnect(id).ok());
}

TEST_F(WinPoolTest, CommandTextsAndTheirErrors) {
    // Two words without quotes start the program directly: one that is nowhere fails at once.
    auto missing = m_pool.connect(spec_of({{"id", "m"}, {"cmd", "qvn-no-such-program --flag"}}));
    ASSERT_FALSE(missing.ok());
    // rfind at position 0 checks that the error starts with the prefix.
    EXPECT_EQ(missing.error().rfind("no se pudo spawnear el nodo: ", 0), 0u) << missing.error();
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();

    // One word goes through the command interpreter, which reports the unknown name itself.
    connect("one", "qvn-no-such-program");
    ASSERT_TRUE(m_sink->wait_for("node-dead", "one"));
    // Only the presence of stderr output is checked, not its wording.
    EXPECT_FALSE(lines_of(m_sink->events_for("one"), "node-err").empty()) << "the interpreter said nothing";

    // A quoted command line is the interpreter's to read, quotes and all.
    connect("quoted", "\"" + stand_in() + "\" args \"a b\" c");
    ASSERT_TRUE(m_sink->wait_for("node-dead", "quoted"));
    EXPECT_EQ(lines_of(m_sink->events_for("quoted")), std::vector<std::string>{R"(["a b","c"])"});
}

TEST_F(WinPoolTest, DisconnectEndsTheNodesWholeTreeWithoutNodeDead) {
    const std::string id = connect("tree", stand_in() + " tree");
    ASSERT_TRUE(m_sink->wait_for("node-msg", id));
    // The tree node's first line is grandchild followed by the pid, and substr(11) skips the 11
    // characters of "grandchild ".
    const std::string line = lines_of(m_sink->events_for(id)).at(0);
    ASSERT_EQ(line.rfind("grandchild ", 0), 0u) << line;
    // SYNCHRONIZE access is enough to wait for the process to end.
    HANDLE grandchild = ::OpenProcess(SYNCHRONIZE, FALSE, std::stoul(line.substr(11)));
    ASSERT_NE(grandchild, nullptr);
    ASSERT_TRUE(m_pool.disconnect(id).ok());
    // The grandchild sleeps two minutes, so ending within the 20-second bound means the disconnect
    // took it down.
    EXPECT_EQ(::WaitForSingleObject(grandchild, 20000), WAIT_OBJECT_0) << "the grandchild outlived the node";
    ::CloseHandle(grandchild);
    // A deliberate disconnect must not be reported as a death; the absence is watched for 500 ms.
    EXPECT_FALSE(m_sink->wait_for("node-dead", id, 1, 500ms));
}

TEST(WinCommands, NodeCommandsReachThePage) {
    test::FakeShell shell;
    app::App app{shell, nullptr};
    // Commands from the fake page go straight to the app's dispatcher, so the test runs the app's
    // own command table.
    shell.set_command_handler(
        [&](const std::string& c, const Json& a, Reply r) { app.dispatcher().dispatch(c, a, std::move(r)); });
    auto call = [&](const std::string& command, Json args) -> Result<Json> {
        auto reply = shell.wait_reply(shell.invoke(command, std::move(args)));
        if (!reply) return error("<no reply>");
        return *reply;
    };

    // node_connect takes the spec under nodeSpec and answers with the node id.
    auto connected = call("node_connect", Json{{"nodeSpec", {{"id", "w"}, {"cmd", stand_in() + " echo"}}}});
    ASSERT_TRUE(connected.ok()) << connected.error();
    EXPECT_EQ(connected.value(), Json("w"));
    ASSERT_TRUE(call("node_send", Json{{"nodeId", "w"}, {"line", "hola"}}).ok());
    ASSERT_TRUE(shell.wait_emitted([](const auto& all) {
        for (const auto& e : all) {
            if (e.event == "node-msg" && e.payload.value("line", "") == "got hola") return true;
        }
        return false;
    }));
    // Sending to an id that was never connected must fail with exactly this message.
    auto unknown = call("node_send", Json{{"nodeId", "x"}, {"line", "hola"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "nodo 'x' no conectado");
    // node_disconnect replies with JSON null.
    EXPECT_EQ(call("node_disconnect", Json{{"nodeId", "w"}}).value(), Json(nullptr));
    EXPECT_FALSE(app.pool().is_connected("w"));
}

TEST(WinTcpKind, TalksToTheRealNodeAgentDaemon) {
    const char* port = std::getenv("QVN_TEST_DAEMON_PORT");
    // Without the variable the test fails with a hint instead of connecting to an unknown port.
    ASSERT_TRUE(port && *port) << "run through with-node-daemon.sh, which starts the daemon";
    auto sink = std::make_shared<RecordingSink>();
    NodePool pool(sink);
    // std::stoi throws if the variable is not a number.
    auto id = pool.connect(spec_of({{"id", "d1"}, {"kind", "tcp"}, {"ssh", "127.0.0.1"}, {"port", std::stoi(port)}}));
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_TRUE(pool.send("d1", R"({"id":7,"method":"hello","params":{}})").ok());
    ASSERT_TRUE(sink->wait_until([](const auto& events) {
        for (const auto& line : lines_of(events)) {
            const auto msg = nlohmann::json::parse(line, nullptr, false);
            // Any received line that parses as an object with id 7 and a result counts as the
            // answer to hello; the false argument makes unparsable lines yield a discarded value
            // instead of throwing.
            if (msg.is_object() && msg.value("id", -1) == 7 && msg.contains("result")) return true;
        }
        return false;
    })) << "no answer to hello through the tcp connection";
    // Disconnecting closes the connection without a node-dead.
    ASSERT_TRUE(pool.disconnect("d1").ok());
    EXPECT_FALSE(pool.is_connected("d1"));
    EXPECT_FALSE(sink->wait_for("node-dead", "d1", 1, 500ms));
}

} // namespace
} // namespace qvn
