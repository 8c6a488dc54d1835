// Fixtures of the remote transport and provisioning tests: a recording stand-in for the ssh
// program, the loopback sshd harness, and a throw-away login user.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/node_spec.h"
#include "support.h"
#include "sys/process.h"

namespace qvn::test {

// Sets an environment variable for the life of the object, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// A program named "ssh" put first on PATH. Each run records its arguments (and, for the upload
// command, the bytes it read), then behaves as the FAKE_SSH_* variables say:
//   FAKE_SSH_UPLOAD_FAIL  upload: print this to stderr and exit 255 without reading the input
//   FAKE_SSH_NODE_CHECK   node check: what to print (default /usr/bin/node)
//   FAKE_SSH_REPORT       daemon installation: standard output (printf format-free)
//   FAKE_SSH_INSTALL_ERR  daemon installation: standard error
//   FAKE_SSH_LINGER       any other command: stay alive this many seconds instead of exiting
class FakeSsh {
public:
    FakeSsh();
    struct Call {
        std::vector<std::string> args;
        std::string input; // what the upload read
        int pid = 0;
    };
    std::vector<Call> calls() const;
    const std::string& dir() const { return m_dir.path(); }

private:
    TempDir m_dir;
    std::unique_ptr<ScopedEnv> m_path;
};

// The loopback OpenSSH server of test/harness/sshd.js, started through its command line and
// stopped (by closing its input) when the object goes.
class SshServer {
public:
    // `options`: the harness's flags, e.g. {"--key", "good", "--refused-key", "bad"}.
    explicit SshServer(const std::vector<std::string>& options);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool ok() const { return !m_info.is_null(); }
    const std::string& failure() const { return m_failure; }
    std::string host() const { return m_info.value("host", ""); }
    std::string key_path(const std::string& name) const { return m_info["keyPath"].value(name, ""); }

private:
    std::unique_ptr<sys::ChildProcess> m_process;
    std::unique_ptr<sys::WriteStream> m_input;
    nlohmann::json m_info;
    std::string m_failure;
};

// A fresh local account (home in a private directory, password field "*" so sshd lets it log
// in with a key) that the sshd harness accepts with any of its keys. Whatever runs as that user
// is ours alone; the destructor kills those processes by pid, then removes the account.
class ThrowawayUser {
public:
    ThrowawayUser();
    ~ThrowawayUser();
    ThrowawayUser(const ThrowawayUser&) = delete;
    ThrowawayUser& operator=(const ThrowawayUser&) = delete;

    bool ok() const { return m_uid >= 0; }
    const std::string& name() const { return m_name; }
    const std::string& home() const { return m_home; }
    // Processes running as this user.
    std::vector<int> processes() const;
    // Those of them that run a qvn-node.cjs script.
    std::vector<int> node_agents() const;
    // Writes a file into the home, owned by the user.
    void write_home_file(const std::string& relative, const std::string& content) const;

private:
    std::string m_name;
    std::string m_home;
    int m_uid = -1;
    bool m_created = false;
    std::string m_base;
};

// Running (not zombie) ssh processes started by this test process; waits up to `within` for the
// list to become empty and yields what is left.
std::vector<int> ssh_children_left(std::chrono::milliseconds within);

// A NodeSpec read the way node_connect reads its argument; the record must be valid.
bridge::NodeSpec spec_from(const nlohmann::json& record);

// One Node RPC "hello" request line, whether a line is its answer, and whether recorded events
// hold that answer as a "node-msg".
std::string hello_request(int id);
bool is_hello_answer(const std::string& line, int id);
bool has_hello_answer(const std::vector<Event>& events, int id);

} // namespace qvn::test
