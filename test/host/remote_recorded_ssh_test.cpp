// What the bridge hands to the ssh program, read back from a recording stand-in that sits first
// on PATH, and how the bridge reads what ssh answers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <thread>

#include "bridge/node_pool.h"
#include "bridge/node_spec.h"
#include "bridge/provision.h"
#include "bridge/remote_transport.h"
#include "remote_support.h"

namespace qvn {
namespace {

using Args = std::vector<std::string>;

// Options that every recorded ssh command line carries as one block, seven words long, in this
// order. For the tunnel they come right after -N; in every case the key and the extra arguments
// follow them.
const Args k_fixed = {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new"};
// Long-lived connections also give up on a link that stops answering.
const Args k_live = {"-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};

// Flattens the pieces in order, so an expected argv can be written as the same blocks the bridge
// assembles.
Args concat(std::initializer_list<Args> parts) {
    Args all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

using test::spec_from;

// FakeSsh records each ssh run, and the tests read back its arguments, standard input and pid.
// TMPDIR is pointed into a per-test directory so the key files the bridge writes can be found and
// counted. tmpdir must stay declared after tmp, because it reads tmp.path() when it is
// constructed.
class RecordedSsh : public ::testing::Test {
protected:
    test::FakeSsh ssh;
    test::TempDir tmp;
    // Key files go to $TMPDIR/qvn-keys: keep them in this test's own directory.
    test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
    // The fixed per-node name without a random part; it is only used to show that no such file was
    // written.
    std::string key_file(const std::string& id) const { return tmp.path() + "/qvn-keys/key-" + id + ".pem"; }
    // A key file written for one use of node `id`: "key-<id>-<16 hex>.pem" in the key directory.
    bool is_fresh_key(const std::string& path, const std::string& id) const {
        // Example: for id alpha, the path must be <tmp>/qvn-keys/key-alpha- followed by exactly
        // sixteen lowercase hex digits and .pem. Anything else fails, including the fixed key_file
        // name.
        const std::string prefix = tmp.path() + "/qvn-keys/key-" + id + "-";
        return path.rfind(prefix, 0) == 0 &&
               std::regex_match(path.substr(prefix.size()), std::regex("[0-9a-f]{16}\\.pem"));
    }
    // If the directory is missing, is_empty sets ec, and that also counts as empty. So the check
    // passes whether the bridge removed its files or never created the directory.
    bool key_dir_empty() const {
        std::error_code ec;
        return std::filesystem::is_empty(tmp.path() + "/qvn-keys", ec) || ec;
    }
};

// ---------------------------------------------------------------- kind "ssh"

TEST_F(RecordedSsh, SshKindPassesOptionsKeyExtraArgumentsDestinationAndCommandInOrder) {
    struct Case {
        const char* name;
        nlohmann::json spec;
        Args expected;
    };
    // Expected argv: the fixed options, then -i and the key only when a non-empty key is given,
    // then the spec's args, the keep-alive options, the destination, and finally the command as
    // one single argument.
    const std::vector<Case> cases = {
        {"key and two extra arguments",
         {{"id", "a"}, {"kind", "ssh"}, {"ssh", "u@h"}, {"key", "/k/id"}, {"args", {"-p", "2222"}}},
         concat({k_fixed, {"-i", "/k/id", "-p", "2222"}, k_live, {"u@h", "qvn-node"}})},
        {"keyData is not used by this kind, a given command is passed as one argument",
         {{"id", "b"}, {"kind", "ssh"}, {"ssh", "u@h"}, {"keyData", "KEY"}, {"cmd", "node /x/qvn-node.cjs --flag"}},
         concat({k_fixed, k_live, {"u@h", "node /x/qvn-node.cjs --flag"}})},
        {"empty key and empty command count as missing",
         {{"id", "c"}, {"kind", "ssh"}, {"ssh", "u@h"}, {"key", ""}, {"cmd", ""}},
         concat({k_fixed, k_live, {"u@h", "qvn-node"}})},
    };
    // One pool serves every row, so the recorded calls accumulate; row i is checked against the
    // i-th call.
    auto sink = std::make_shared<test::RecordingSink>();
    bridge::NodePool pool(sink);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        auto id = pool.connect(spec_from(c.spec));
        ASSERT_TRUE(id.ok()) << c.name << ": " << id.error();
        // The stand-in exits at once, which must end the connection like a dead ssh does.
        ASSERT_TRUE(sink->wait_for("node-dead", id.value())) << c.name;
        const auto calls = ssh.calls();
        // A total of i + 1 calls shows that each connect ran ssh exactly once.
        ASSERT_EQ(calls.size(), i + 1) << c.name;
        EXPECT_EQ(calls[i].args, c.expected) << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(key_file("b"))) << "kind ssh must not write keyData to a file";
}

// ---------------------------------------------------------------- kind "sshfwd"

TEST_F(RecordedSsh, TunnelForwardsAFreeLocalPortToTheDaemonPortWithTheResolvedKey) {
    // With keyData and no key path, the bridge writes the key text to a fresh file in the key
    // directory and passes that file with -i.
    auto spec = spec_from({{"id", "alpha"},
                           {"kind", "sshfwd"},
                           {"ssh", "u@h"},
                           {"port", 4100},
                           {"keyData", "KEYTEXT"},
                           {"args", {"-p", "2222"}}});
    // The stand-in exits at once, as ssh does when it cannot log in: the wait must give up
    // without sitting out its whole limit, with the readiness error text.
    const auto started = std::chrono::steady_clock::now();
    auto opened = bridge::open_sshfwd_node(spec);
    ASSERT_FALSE(opened.ok());
    // The error ends with the operating system's refusal of the connect attempt to the forwarded
    // port, not with anything ssh printed.
    EXPECT_EQ(opened.error(), "el túnel ssh no respondió: Connection refused (os error 111)");
    // Ten seconds bounds the wait: a tunnel process that has already exited must end the readiness
    // wait early.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    const auto calls = ssh.calls();
    ASSERT_EQ(calls.size(), 1u);
    const Args& args = calls[0].args;
    // The 21 words are: -N; the seven fixed options; -o ExitOnForwardFailure=yes -L and the
    // forward spec; -i and the key; -p 2222; the four keep-alive words; and the destination. That
    // puts the forward spec at index 11 and the key path at 13.
    ASSERT_EQ(args.size(), 21u) << testing::PrintToString(args);
    const std::regex forward(R"(127\.0\.0\.1:([1-9][0-9]*):127\.0\.0\.1:4100)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args[11], m, forward)) << args[11];
    EXPECT_LE(std::stoi(m[1]), 65535);
    EXPECT_TRUE(is_fresh_key(args[13], "alpha")) << args[13];
    // Rebuilding the argv from the captured forward and key values checks the exact order of every
    // other word.
    EXPECT_EQ(args, concat({{"-N"},
                            k_fixed,
                            {"-o", "ExitOnForwardFailure=yes", "-L", args[11]},
                            {"-i", args[13], "-p", "2222"},
                            k_live,
                            {"u@h"}}));
    EXPECT_FALSE(std::filesystem::exists(args[13])) << "the key file goes when the tunnel failed";
    // This also shows that no other key file was left behind in the directory.
    EXPECT_TRUE(key_dir_empty());
}

// FAKE_SSH_LINGER keeps the fake ssh running without listening. The bridge's readiness wait then
// has to run out, after which the bridge must end the process itself.
TEST_F(RecordedSsh, TunnelThatNeverListensIsStoppedAfterTheReadinessLimit) {
    test::ScopedEnv linger("FAKE_SSH_LINGER", "120");
    auto opened = bridge::open_sshfwd_node(spec_from({{"kind", "sshfwd"}, {"ssh", "u@h"}}));
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), "el túnel ssh no respondió: Connection refused (os error 111)");
    const auto calls = ssh.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(std::regex_match(calls[0].args[11], std::regex(R"(127\.0\.0\.1:[0-9]+:127\.0\.0\.1:7901)")))
        << "default daemon port: " << calls[0].args[11];
    EXPECT_FALSE(test::process_alive(calls[0].pid)) << "the tunnel process must be terminated";
}

// ---------------------------------------------------------------- opening errors of both ssh kinds

TEST_F(RecordedSsh, OpeningErrorsOfTheSshKinds) {
    // An empty directory used as PATH makes the ssh program impossible to find.
    test::TempDir empty;
    struct Case {
        nlohmann::json spec;
        std::string path; // PATH while opening; empty: the stand-in's
        std::string expected;
    };
    // The rows cover a missing or null destination and a destination starting with - that ssh
    // would read as an option. They also cover no ssh program on PATH, and an id containing a path
    // separator when a key file would have to be named after it.
    const std::vector<Case> cases = {
        {{{"kind", "ssh"}}, "", "nodo ssh sin destino (user@host)"},
        {{{"kind", "sshfwd"}, {"ssh", nullptr}}, "", "nodo sshfwd sin destino (user@host)"},
        {{{"kind", "ssh"}, {"ssh", "-oProxyCommand=touch /tmp/x"}},
         "",
         "destino ssh inválido: -oProxyCommand=touch /tmp/x"},
        {{{"kind", "sshfwd"}, {"ssh", "-oProxyCommand=x"}}, "", "destino ssh inválido: -oProxyCommand=x"},
        {{{"kind", "ssh"}, {"ssh", "u@h"}},
         empty.path(),
         "no se pudo spawnear el nodo: No such file or directory (os error 2)"},
        {{{"kind", "sshfwd"}, {"ssh", "u@h"}},
         empty.path(),
         "no se pudo abrir el túnel ssh: No such file or directory (os error 2)"},
        {{{"kind", "sshfwd"}, {"ssh", "u@h"}, {"id", "../x"}, {"keyData", "K"}},
         "",
         "id de nodo no válido para un archivo de clave (tiene separadores o caracteres de control)"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<test::ScopedEnv> path;
        // A null pointer leaves the fake ssh first on PATH. Otherwise the override is undone when
        // the pointer is destroyed at the end of the iteration.
        if (!c.path.empty()) path = std::make_unique<test::ScopedEnv>("PATH", c.path);
        auto opened = bridge::open_connection(spec_from(c.spec));
        ASSERT_FALSE(opened.ok()) << c.spec.dump();
        EXPECT_EQ(opened.error(), c.expected) << c.spec.dump();
    }
    EXPECT_TRUE(ssh.calls().empty()) << "no case may reach ssh";
}

// ---------------------------------------------------------------- provisioning

TEST_F(RecordedSsh, ProvisioningRunsThreeSshCommandsAndUploadsTheScriptByteForByte) {
    // FAKE_SSH_REPORT sets what the fake prints for the install command. The bridge returns it as
    // pid with the surrounding white space trimmed.
    test::ScopedEnv report("FAKE_SSH_REPORT", "  nohup:4242\n");
    // Bytes of every kind, and more than a pipe holds, so a short or altered write shows.
    std::string script = "#!/usr/bin/env node\r\n";
    // Each pass appends i % 256, so every byte value from 0 to 255 appears, repeating until the
    // script reaches 300000 bytes.
    for (int i = 0; script.size() < 300000; ++i) script += static_cast<char>(i % 256);

    // The spec gives no port, so the result must report the default 7901.
    auto result = bridge::provision_node(spec_from({{"id", "p1"}, {"ssh", "me@box"}, {"keyData", "K1"}}), script);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.value().port, 7901);
    EXPECT_EQ(result.value().pid, "nohup:4242");

    const auto calls = ssh.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Each command gets a key file of its own, gone once the command has ended.
    const std::size_t key_at = k_fixed.size() + 1;
    for (const auto& call : calls) {
        ASSERT_GT(call.args.size(), key_at);
        EXPECT_TRUE(is_fresh_key(call.args[key_at], "p1")) << call.args[key_at];
        EXPECT_FALSE(std::filesystem::exists(call.args[key_at]));
    }
    EXPECT_TRUE(key_dir_empty());
    // Provisioning calls carry no extra arguments and no keep-alive options: the fixed options, -i
    // and the key, the destination, then the remote command.
    auto head_of = [&](const auto& call) { return concat({k_fixed, {"-i", call.args[key_at], "me@box"}}); };
    // The first call uploads the script. Its remote command creates ~/.qvn-node and writes ssh's
    // standard input into the script file.
    EXPECT_EQ(calls[0].args, concat({head_of(calls[0]), {"mkdir -p ~/.qvn-node && cat > ~/.qvn-node/qvn-node.cjs"}}));
    // The comparison uses == so that a failure prints only the two sizes, not 300000 bytes.
    EXPECT_TRUE(calls[0].input == script)
        << "uploaded " << calls[0].input.size() << " of " << script.size() << " bytes";
    // The second call checks for node. An answer of NO_NODE is what stops provisioning in the
    // outcomes test.
    EXPECT_EQ(calls[1].args, concat({head_of(calls[1]), {"command -v node || echo NO_NODE"}}));
    ASSERT_EQ(calls[2].args.size(), head_of(calls[2]).size() + 1);
    EXPECT_EQ(Args(calls[2].args.begin(), calls[2].args.end() - 1), head_of(calls[2]));
    const std::string& install = calls[2].args.back();
    EXPECT_EQ(install.rfind("NODE=$(command -v node); ", 0), 0u) << install;
    EXPECT_NE(install.find("--serve 127.0.0.1:7901 >> ~/.qvn-node/node.log"), std::string::npos) << install;
}

// The fake's behaviour is set per row through environment variables. expected_calls counts only
// that row's ssh runs and shows where provisioning stopped: 1 after the upload, 2 after the node
// check, 3 after the install, and 0 when the destination is refused before ssh runs.
TEST_F(RecordedSsh, ProvisioningOutcomesFromWhatSshSays) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        nlohmann::json spec;
        std::string expected_error; // empty: success
        std::string expected_pid;
        std::size_t expected_calls;
    };
    const std::vector<Case> cases = {
        {"refused login: ssh's complaint, trimmed, although the upload write broke",
         {{"FAKE_SSH_UPLOAD_FAIL", "\n me@box: Permission denied (publickey).\r\n"}},
         {{"ssh", "me@box"}},
         "upload falló: me@box: Permission denied (publickey).",
         "",
         1},
        {"stderr that is not UTF-8 is decoded with replacement characters",
         {{"FAKE_SSH_UPLOAD_FAIL", "bad \xff\xfe byte"}},
         {{"ssh", "me@box"}},
         "upload falló: bad \xEF\xBF\xBD\xEF\xBF\xBD byte",
         "",
         1},
        {"no node on the host",
         {{"FAKE_SSH_NODE_CHECK", "NO_NODE"}},
         {{"ssh", "me@box"}},
         "el host no tiene `node` — instalá Devin CLI primero",
         "",
         2},
        {"nothing reported",
         {{"FAKE_SSH_REPORT", " \n"}, {"FAKE_SSH_INSTALL_ERR", "  nohup: cannot run\n"}},
         {{"ssh", "me@box"}},
         "el daemon no levantó: nohup: cannot run",
         "",
         3},
        {"FAIL reported",
         {{"FAKE_SSH_REPORT", "FAIL\n"}, {"FAKE_SSH_INSTALL_ERR", "x"}},
         {{"ssh", "me@box"}},
         "el daemon no levantó: x",
         "",
         3},
        {"pgrep found nothing: still a success",
         {{"FAKE_SSH_REPORT", "nohup:\n"}},
         {{"ssh", "me@box"}, {"port", 0}},
         "",
         "nohup:",
         3},
        {"systemd report and a given port",
         {{"FAKE_SSH_REPORT", "systemd:77\n"}},
         {{"ssh", "me@box"}, {"port", 8123}},
         "",
         "systemd:77",
         3},
        {"no destination", {}, {{"port", 1}}, "falta destino ssh (user@host)", "", 0},
        {"destination read as an option",
         {},
         {{"ssh", "-oProxyCommand=x"}},
         "destino ssh inválido: -oProxyCommand=x",
         "",
         0},
    };
    // before carries the running total, since FakeSsh keeps every call made during the fixture.
    std::size_t before = 0;
    for (const auto& c : cases) {
        std::vector<std::unique_ptr<test::ScopedEnv>> env;
        // Each row's variables are restored when env is destroyed at the end of the iteration.
        for (const auto& [name, value] : c.env) env.push_back(std::make_unique<test::ScopedEnv>(name, value));
        // Every row uploads a script of more than 200000 bytes.
        auto result = bridge::provision_node(spec_from(c.spec), "#!/usr/bin/env node\n" + std::string(200000, 'x'));
        if (c.expected_error.empty()) {
            ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
            EXPECT_EQ(result.value().pid, c.expected_pid) << c.name;
            // value("port", 7901) yields the spec's port or the default, so a given port 0 must
            // come back as 0.
            EXPECT_EQ(result.value().port, c.spec.value("port", 7901)) << c.name;
        } else {
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), c.expected_error) << c.name;
        }
        const std::size_t now = ssh.calls().size();
        EXPECT_EQ(now - before, c.expected_calls) << c.name;
        before = now;
    }
}

// With PATH set to an empty directory the ssh program cannot start, and the error carries the
// operating system's reason.
TEST_F(RecordedSsh, ProvisioningWithoutAnSshProgram) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path());
    auto result = bridge::provision_node(spec_from({{"ssh", "me@box"}}), "#!/usr/bin/env node\n");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "ssh no arrancó: No such file or directory (os error 2)");
}

} // namespace
} // namespace qvn
