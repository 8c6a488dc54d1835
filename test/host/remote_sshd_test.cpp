// Real ssh against the loopback OpenSSH server of test/harness/sshd.js, with real keys: a remote
// node agent over ssh, refused keys, a tunnel to a port without daemon, and provisioning a daemon
// onto the host (as a throw-away user, so its pkill/pgrep see only its own processes) that is then
// reached through a tunnel and directly.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/app.h"
#include "bridge/node_pool.h"
#include "bridge/provision.h"
#include "bridge/remote_transport.h"
#include "fake_shell.h"
#include "remote_support.h"
#include "shell/assets.h"
#include "sys/tcp.h"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::has_hello_answer;
using test::spec_from;

// One sshd harness is shared by the whole suite. It is built once with the key good accepted and
// the key bad refused, and SetUp fails each test if it did not start. Each test also gets its own
// temporary directory as TMPDIR, declared after tmp because it reads tmp.path().
class RealSsh : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_server = new test::SshServer({"--key", "good", "--refused-key", "bad"}); }
    // Resetting the pointer after delete means no later code can reach a freed server.
    static void TearDownTestSuite() {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_server->ok()) << "sshd harness: " << s_server->failure(); }
    // Destinations log in as root at the harness's host address.
    std::string root_at() const { return "root@" + s_server->host(); }
    std::string key(const std::string& name) const { return s_server->key_path(name); }

    static test::SshServer* s_server;
    test::TempDir tmp;
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
};
// Static storage for the shared server; it stays null until the suite is set up.
test::SshServer* RealSsh::s_server = nullptr;

// cmd runs the node agent script on the host, with its data and config inside this test's
// directory. The config sets firstCheckMs to 3600000, which is one hour.
TEST_F(RealSsh, SshKindRunsTheNodeAgentOnTheHost) {
    const std::string config = tmp.write("config.json", R"({"update":{"firstCheckMs":3600000}})");
    // The paths are single-quoted because ssh hands the whole command to the remote shell as one
    // string.
    const std::string remote = "QVN_NODE_DATA='" + tmp.path() + "/data' QVN_NODE_CONFIG='" + config + "' node '" +
                               test::node_agent_script() + "'";
    auto sink = std::make_shared<test::RecordingSink>();
    bridge::NodePool pool(sink);
    auto id = pool.connect(
        spec_from({{"id", "s1"}, {"kind", "ssh"}, {"ssh", root_at()}, {"key", key("good")}, {"cmd", remote}}));
    ASSERT_TRUE(id.ok()) << id.error();
    // The request number ties the awaited answer to this request.
    ASSERT_TRUE(pool.send("s1", test::hello_request(1)).ok());
    EXPECT_TRUE(sink->wait_until([](const auto& e) { return has_hello_answer(e, 1); }))
        << "no hello answer over ssh; stderr: " << testing::PrintToString(test::lines_of(sink->events(), "node-err"));
    // The agent's own log travels back on ssh's standard error.
    EXPECT_TRUE(sink->wait_until([](const auto& events) {
        for (const auto& line : test::lines_of(events, "node-err")) {
            if (line.rfind("[qvn-node] ", 0) == 0) return true;
        }
        return false;
    }));
    ASSERT_TRUE(pool.disconnect("s1").ok());
    // An empty list from ssh_children_left within five seconds shows that disconnecting ended the
    // ssh process.
    EXPECT_TRUE(test::ssh_children_left(5s).empty()) << "node_disconnect must stop ssh";
}

// One refused key shows up differently for each route: as a dead node with a complaint, as a
// failed readiness wait, and as a failed upload.
TEST_F(RealSsh, RefusedKeys) {
    auto sink = std::make_shared<test::RecordingSink>();
    bridge::NodePool pool(sink);

    // Kind "ssh": connecting works, ssh complains on its standard error and the node dies.
    auto id = pool.connect(spec_from({{"id", "r1"}, {"kind", "ssh"}, {"ssh", root_at()}, {"key", key("bad")}}));
    ASSERT_TRUE(id.ok()) << id.error();
    ASSERT_TRUE(sink->wait_for("node-dead", "r1"));
    const auto complaints = test::lines_of(sink->events_for("r1"), "node-err");
    EXPECT_TRUE(std::any_of(complaints.begin(), complaints.end(), [](const std::string& l) {
        return l.find("Permission denied") != std::string::npos;
    })) << testing::PrintToString(complaints);

    // Kind "sshfwd": the tunnel never listens; the readiness text carries the last connect error.
    auto keytext = test::read_file(key("bad"));
    auto tunnel = pool.connect(spec_from({{"id", "r2"}, {"kind", "sshfwd"}, {"ssh", root_at()}, {"keyData", keytext}}));
    ASSERT_FALSE(tunnel.ok());
    EXPECT_EQ(tunnel.error(), "el túnel ssh no respondió: Connection refused (os error 111)");
    // A failed sshfwd connect leaves no connected node under that id in the pool.
    EXPECT_FALSE(pool.is_connected("r2"));

    // Provisioning: the upload is where it shows, with ssh's own message.
    auto provisioned =
        bridge::provision_node(spec_from({{"ssh", root_at()}, {"key", key("bad")}}), assets::node_script());
    ASSERT_FALSE(provisioned.ok());
    EXPECT_EQ(provisioned.error().rfind("upload falló: ", 0), 0u) << provisioned.error();
    EXPECT_NE(provisioned.error().find("Permission denied"), std::string::npos) << provisioned.error();
}

// The tunnel itself comes up, so connect succeeds. The target port is one taken from
// free_loopback_port with no daemon started on it, and the node must then be reported dead.
TEST_F(RealSsh, TunnelToAPortWithoutDaemonEndsWithNodeDead) {
    auto port = sys::free_loopback_port();
    ASSERT_TRUE(port.ok());
    auto sink = std::make_shared<test::RecordingSink>();
    bridge::NodePool pool(sink);
    auto id = pool.connect(spec_from(
        {{"id", "t1"}, {"kind", "sshfwd"}, {"ssh", root_at()}, {"key", key("good")}, {"port", port.value()}}));
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(sink->wait_for("node-dead", "t1"));
    EXPECT_FALSE(pool.is_connected("t1"));
    EXPECT_TRUE(test::ssh_children_left(5s).empty()) << "the tunnel process must end with its connection";
}

// The whole path the page takes: node_provision, then node_connect of kind "sshfwd" with the
// returned port, through the host's command table.
TEST_F(RealSsh, ProvisionedDaemonAnswersThroughTheTunnelAndDirectly) {
    // The daemon is installed into this account's home, so its files and processes stay apart from
    // the test's own.
    test::ThrowawayUser user;
    ASSERT_TRUE(user.ok()) << "could not create a throw-away account";
    // No update checks from the daemon while the test runs (they would leave this machine).
    user.write_home_file(".qvn-node/config.json",
                         R"({"update":{"feedUrl":"http://127.0.0.1:9/feed.json","firstCheckMs":3600000}})");
    auto port = sys::free_loopback_port();
    ASSERT_TRUE(port.ok());
    const std::string dest = user.name() + "@" + s_server->host();

    test::FakeShell shell;
    app::App app(shell, nullptr);
    // Commands invoked on the FakeShell are routed to the App's dispatcher. Replies and emitted
    // events are then read back from the shell.
    shell.set_command_handler([&app](const std::string& command, const Json& args, Reply reply) {
        app.dispatcher().dispatch(command, args, std::move(reply));
    });
    const nlohmann::json provision_spec = {
        {"id", "prov"}, {"ssh", dest}, {"keyData", test::read_file(key("good"))}, {"port", port.value()}};
    auto reply = shell.wait_reply(shell.invoke("node_provision", {{"nodeSpec", provision_spec}}), 90s);
    ASSERT_TRUE(reply && reply->ok()) << (reply ? reply->error() : "no reply");
    const Json result = reply->value();
    // The reply value carries ok, the port used, and the install report as pid.
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["port"], port.value());
    const std::string pid = result["pid"].get<std::string>();
    // For a non-root user the install text takes the nohup branch, so the report starts with
    // nohup:.
    ASSERT_EQ(pid.rfind("nohup:", 0), 0u) << pid;
    EXPECT_TRUE(test::read_file(user.home() + "/.qvn-node/qvn-node.cjs") == assets::node_script())
        << "the uploaded script differs from the built-in one";

    const auto first = user.node_agents();
    ASSERT_EQ(first.size(), 1u) << "exactly one daemon runs for the user";
    // The number after nohup: must be the one daemon process found for the user.
    EXPECT_EQ(pid, "nohup:" + std::to_string(first[0])) << "the report names the daemon";

    // Connects with the given spec, sends one hello, waits for a node-msg from that node that
    // answers this request, and disconnects in either case. It returns an empty string on success
    // and otherwise names the step that failed, so comparing with "" also prints the reason.
    const auto hello_via = [&](const nlohmann::json& spec, int request) {
        auto connected = shell.wait_reply(shell.invoke("node_connect", {{"nodeSpec", spec}}), 30s);
        if (!connected || !connected->ok()) return "node_connect: " + (connected ? connected->error() : "no reply");
        const std::string node = connected->value().get<std::string>();
        auto sent = shell.wait_reply(
            shell.invoke("node_send", {{"nodeId", node}, {"line", test::hello_request(request)}}), 10s);
        if (!sent || !sent->ok()) return "node_send: " + (sent ? sent->error() : "no reply");
        const bool answered = shell.wait_emitted([&](const auto& emitted) {
            for (const auto& e : emitted) {
                if (e.event == "node-msg" && e.payload.value("nodeId", "") == node &&
                    test::is_hello_answer(e.payload.value("line", ""), request)) {
                    return true;
                }
            }
            return false;
        });
        (void)shell.wait_reply(shell.invoke("node_disconnect", {{"nodeId", node}}), 10s);
        // Wrapping in std::string gives this return the same type as the others, as the lambda's
        // deduced return type requires.
        return std::string(answered ? "" : "no hello answer from " + node);
    };
    // The same daemon is reached twice: once through an ssh tunnel to its port, and once by tcp
    // straight to that loopback port, since the ssh server runs on this machine.
    EXPECT_EQ(
        hello_via({{"id", "fwd"}, {"kind", "sshfwd"}, {"ssh", dest}, {"key", key("good")}, {"port", port.value()}}, 1),
        "");
    EXPECT_EQ(hello_via({{"id", "direct"}, {"kind", "tcp"}, {"port", port.value()}}, 2), "");
    EXPECT_TRUE(test::ssh_children_left(5s).empty()) << "node_disconnect must stop the tunnel process";

    // Provisioning again replaces the running daemon, and the log keeps what the first one wrote.
    const auto log_size = fs::file_size(user.home() + "/.qvn-node/node.log");
    auto again = shell.wait_reply(shell.invoke("node_provision", {{"nodeSpec", provision_spec}}), 90s);
    ASSERT_TRUE(again && again->ok()) << (again ? again->error() : "no reply");
    const auto second = user.node_agents();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0], first[0]) << "the earlier daemon must have been stopped";
    EXPECT_GT(fs::file_size(user.home() + "/.qvn-node/node.log"), log_size);
}

TEST_F(RealSsh, HostWithoutNodeKeepsTheUploadAndSaysSo) {
    // A second server whose sessions find no node on PATH. The upload succeeds, the node check
    // fails, and the install never runs.
    test::SshServer no_node({"--no-node-on-path", "--key", "plain"});
    ASSERT_TRUE(no_node.ok()) << no_node.failure();
    test::ThrowawayUser user;
    ASSERT_TRUE(user.ok());
    auto result = bridge::provision_node(
        spec_from({{"ssh", user.name() + "@" + no_node.host()}, {"key", no_node.key_path("plain")}}),
        assets::node_script());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "el host no tiene `node` — instalá Devin CLI primero");
    EXPECT_TRUE(test::read_file(user.home() + "/.qvn-node/qvn-node.cjs") == assets::node_script())
        << "the upload stays on the host";
    EXPECT_TRUE(user.node_agents().empty()) << "no daemon may have been started";
}

} // namespace
} // namespace qvn
