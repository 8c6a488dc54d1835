/*
 * Test fixtures for remote transport. A shell script installed as ssh on PATH records every
 * invocation into numbered files in a private directory, and calls() reads them back in order. A
 * Node harness is spawned as a loopback sshd, and its one-line JSON description is parsed. A
 * temporary login account is created with useradd and later torn down together with its processes.
 * ScopedEnv underlies the PATH change, putting the earlier value back when the fake goes, and the
 * free functions scan /proc for leftover ssh children and build or recognise hello RPC lines.
 */
#include "remote_support.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace qvn::test {

namespace {

// Each run takes the first unused number n, writes its arguments NUL-terminated to call-n.tmp and
// its pid to call-n.pid, then renames the .tmp to call-n, so a reader that sees call-n finds the
// full argument list and the pid. The last argument picks the behaviour: the upload command copies
// stdin into call-n.in, the node check and any NODE=... command print the configured text, and
// only commands matching no case may linger through exec sleep, which keeps the recorded pid.
const char* const k_fake_ssh = R"SH(#!/bin/sh
d="$QVN_FAKE_SSH_DIR"
n=1
while [ -e "$d/call-$n" ]; do n=$((n+1)); done
: > "$d/call-$n.tmp"
for a in "$@"; do printf '%s\0' "$a" >> "$d/call-$n.tmp"; done
echo $$ > "$d/call-$n.pid"
mv "$d/call-$n.tmp" "$d/call-$n"
for last in "$@"; do :; done
case "$last" in
  "mkdir -p ~/.qvn-node && cat > ~/.qvn-node/qvn-node.cjs")
    if [ -n "$FAKE_SSH_UPLOAD_FAIL" ]; then printf '%s' "$FAKE_SSH_UPLOAD_FAIL" >&2; exit 255; fi
    cat > "$d/call-$n.in"; exit 0 ;;
  "command -v node || echo NO_NODE")
    printf '%s\n' "${FAKE_SSH_NODE_CHECK:-/usr/bin/node}"; exit 0 ;;
  NODE=*)
    printf '%s' "$FAKE_SSH_REPORT"; printf '%s' "$FAKE_SSH_INSTALL_ERR" >&2; exit 0 ;;
esac
if [ -n "$FAKE_SSH_LINGER" ]; then exec sleep "$FAKE_SSH_LINGER"; fi
exit 0
)SH";

// Splits at each NUL, and a piece is returned only when a NUL ends it, so text after the last NUL
// is dropped: "a\0b\0" gives {"a","b"}, while "a\0b" gives {"a"}.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Returns std::system's raw status, so callers compare it with 0 for success, and shell
// redirections in the command are honoured.
int run(const std::string& command) { return std::system(command.c_str()); }

} // namespace

// m_had separates an unset variable from one set to an empty string, so the destructor can unset
// the former instead of leaving it empty.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) {
        m_had = true;
        m_old = old;
    }
    ::setenv(m_name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

// The script ends up alone in a bin subdirectory, and that subdirectory goes first on PATH,
// followed by /usr/bin:/bin when PATH is unset. QVN_FAKE_SSH_DIR is set without a ScopedEnv, while
// PATH is restored when m_path goes; m_path is declared after m_dir, so PATH is put back before
// the directory is removed.
FakeSsh::FakeSsh() {
    m_dir.write("bin-ssh", k_fake_ssh, true);
    fs::create_directories(m_dir.path() + "/bin");
    fs::rename(m_dir.path() + "/bin-ssh", m_dir.path() + "/bin/ssh");
    ::setenv("QVN_FAKE_SSH_DIR", m_dir.path().c_str(), 1);
    const char* path = std::getenv("PATH");
    m_path = std::make_unique<ScopedEnv>("PATH", m_dir.path() + "/bin:" + (path ? path : "/usr/bin:/bin"));
}

// Reads call-1, call-2 and so on until the first missing number, which matches the script's
// gap-free numbering; a missing .in file reads as empty, and a missing pid file gives 0 through
// atoi.
std::vector<FakeSsh::Call> FakeSsh::calls() const {
    std::vector<Call> calls;
    for (int n = 1;; ++n) {
        const std::string base = m_dir.path() + "/call-" + std::to_string(n);
        if (!fs::exists(base)) break;
        Call call;
        call.args = split_nul(read_file(base));
        call.input = read_file(base + ".in");
        call.pid = std::atoi(read_file(base + ".pid").c_str());
        calls.push_back(std::move(call));
    }
    return calls;
}

SshServer::SshServer(const std::vector<std::string>& options) {
    sys::SpawnOptions spawn;
    spawn.program = "node";
    // The server's directory must not sit inside a test's private TMPDIR: sshd reads the keys
    // file on behalf of the (possibly unprivileged) login user.
    spawn.args = {source_dir() + "/test/harness/sshd.js", "start", "/tmp"};
    // The caller's flags follow the harness's fixed start arguments.
    spawn.args.insert(spawn.args.end(), options.begin(), options.end());
    spawn.err = sys::Stdio::inherit;
    auto started = sys::ChildProcess::spawn(spawn);
    // On spawn failure m_process and m_info stay null, so ok() is false and the destructor returns
    // at once.
    if (!started) {
        m_failure = started.error();
        return;
    }
    m_process = std::move(started.value());
    m_input = m_process->take_stdin();
    auto output = m_process->take_stdout();
    // The first line is the server's description; nothing else is printed. The harness gives up
    // by itself after a bounded number of attempts, so this read ends.
    std::string line;
    // Reads one byte at a time so nothing past the first newline is consumed; a read error or end
    // of stream also ends the line.
    char c = 0;
    while (true) {
        auto n = output->read(&c, 1);
        if (!n || n.value() == 0 || c == '\n') break;
        line += c;
    }
    // If the line is not JSON, m_info remains null, so ok() reports false and failure() carries
    // the raw line.
    try {
        m_info = nlohmann::json::parse(line);
    } catch (const std::exception& e) {
        m_failure = "sshd harness printed no description: " + line;
    }
}

SshServer::~SshServer() {
    if (!m_process) return;
    m_input.reset(); // the harness stops its sshd and removes its files when its input closes
    (void)m_process->wait();
}

// Accounts of earlier runs that died before their destructor ran: recognised by the name and
// by a home under /tmp/qvn-user-* that is gone already.
void remove_stale_accounts() {
    // Each passwd line is matched against a qvnt name with six digits and a home of /tmp/.../home.
    // An account counts as stale only when the parent of that home no longer exists, so an account
    // whose base directory is still there is left alone.
    std::ifstream passwd_file("/etc/passwd");
    std::string line;
    std::vector<std::string> stale;
    while (std::getline(passwd_file, line)) {
        const std::regex entry(R"(^(qvnt[0-9]{6}):[^:]*:[0-9]+:[0-9]+:[^:]*:(/tmp/[^:]*/home):)");
        std::smatch m;
        if (std::regex_search(line, m, entry) && !fs::exists(fs::path(m[2].str()).parent_path())) stale.push_back(m[1]);
    }
    for (const auto& name : stale) {
        // getpwnam confirms the name still resolves before userdel runs; userdel's output and
        // status are discarded.
        if (::getpwnam(name.c_str())) run("userdel " + name + " >/dev/null 2>&1");
    }
}

// Stale accounts go first, and the random six-digit suffix yields a name of the very pattern
// remove_stale_accounts looks for. Each failing step returns early with m_uid still -1, so ok()
// holds only when the directory, the account, its home and the uid lookup all succeeded.
ThrowawayUser::ThrowawayUser() {
    remove_stale_accounts();
    std::random_device rd;
    m_name = "qvnt" + std::to_string(std::uniform_int_distribution<int>(100000, 999999)(rd));
    // Directly under /tmp, not under a test's private TMPDIR: the account has to reach its home.
    std::string pattern = "/tmp/qvn-user-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;
    m_base = pattern;
    ::chmod(m_base.c_str(), 0711);
    m_home = m_base + "/home";
    // -M creates no home directory; install makes it next, owned by the account with mode 700.
    // m_created is set as soon as useradd succeeds, so the destructor deletes the account even
    // when later steps fail.
    m_created = run("useradd -M -d '" + m_home + "' -s /bin/sh -p '*' " + m_name + " >/dev/null 2>&1") == 0;
    if (!m_created) return;
    if (run("install -d -o " + m_name + " -m 700 '" + m_home + "'") != 0) return;
    if (const passwd* pw = ::getpwnam(m_name.c_str())) m_uid = static_cast<int>(pw->pw_uid);
}

// The scan repeats because new processes of the uid may appear after a round of kills: at most 50
// rounds with 20 ms pauses, about one second in all, ending early once none are left. The account
// is deleted only afterwards, then the base directory with the home.
ThrowawayUser::~ThrowawayUser() {
    if (m_uid >= 0) {
        // Daemons left by provisioning run as this user only: stop them by pid, bounded.
        for (int round = 0; round < 50; ++round) {
            const auto pids = processes();
            if (pids.empty()) break;
            for (int pid : pids) ::kill(pid, SIGKILL);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (m_created) run("userdel " + m_name + " >/dev/null 2>&1");
    if (!m_base.empty()) {
        std::error_code ignored;
        fs::remove_all(m_base, ignored);
    }
}

// Keeps numeric /proc entries whose owner uid is the account's. In /proc/<pid>/stat the state
// follows the last ')' after one space, found with rfind because the command name may itself hold
// parentheses; for "42 (sh) S 1 ..." paren+2 is 'S'.
std::vector<int> ThrowawayUser::processes() const {
    std::vector<int> pids;
    if (m_uid < 0) return pids;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        struct stat st {};
        if (::stat(entry.path().c_str(), &st) != 0 || static_cast<int>(st.st_uid) != m_uid) continue;
        // A zombie still owned by the user is no longer running anything.
        const std::string stat_text = read_file(entry.path().string() + "/stat");
        const auto paren = stat_text.rfind(')');
        if (paren != std::string::npos && paren + 2 < stat_text.size() && stat_text[paren + 2] == 'Z') continue;
        pids.push_back(std::stoi(name));
    }
    return pids;
}

std::vector<int> ThrowawayUser::node_agents() const {
    std::vector<int> found;
    for (int pid : processes()) {
        if (read_file("/proc/" + std::to_string(pid) + "/cmdline").find("qvn-node.cjs") != std::string::npos) {
            found.push_back(pid);
        }
    }
    return found;
}

// create_directories makes any missing parents, and the chown -R afterwards hands the whole home,
// new directories included, to the account.
void ThrowawayUser::write_home_file(const std::string& relative, const std::string& content) const {
    const fs::path path = fs::path(m_home) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    run("chown -R " + m_name + " '" + m_home + "'");
}

// Rescans /proc until nothing matches or the deadline has passed; the deadline is checked after a
// scan, so even a zero wait scans once. A match is a non-zombie process named ssh whose parent is
// this process.
std::vector<int> ssh_children_left(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        std::vector<int> left;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            // "pid (comm) state ppid ..."
            const std::string stat_text = read_file(entry.path().string() + "/stat");
            const auto open = stat_text.find('(');
            const auto close = stat_text.rfind(')');
            // After the ')' come a space, the state, a space and the ppid, so the ppid starts at
            // close+4; for "77 (ssh) S 1234 ..." the state is 'S' and the ppid 1234.
            if (open == std::string::npos || close == std::string::npos || close + 4 > stat_text.size()) continue;
            const std::string comm = stat_text.substr(open + 1, close - open - 1);
            const char state = stat_text[close + 2];
            const int ppid = std::atoi(stat_text.c_str() + close + 4);
            if (comm == "ssh" && state != 'Z' && ppid == ::getpid()) left.push_back(std::stoi(name));
        }
        if (left.empty() || std::chrono::steady_clock::now() > deadline) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// An error from bridge::read_node_spec becomes an invalid_argument carrying the record's JSON text
// and the reason.
bridge::NodeSpec spec_from(const nlohmann::json& record) {
    auto spec = bridge::read_node_spec(record);
    if (!spec) throw std::invalid_argument("bad node spec " + record.dump() + ": " + spec.error());
    return spec.value();
}

// For id 7 this yields {"id":7,"method":"hello","params":{}}, with no trailing newline.
std::string hello_request(int id) { return R"({"id":)" + std::to_string(id) + R"(,"method":"hello","params":{}})"; }

// A line that is not JSON, is not an object, or has a non-numeric id makes nlohmann throw, and
// that counts as no answer.
bool is_hello_answer(const std::string& line, int id) {
    try {
        const auto msg = nlohmann::json::parse(line);
        return msg.value("id", -1) == id && msg.contains("result") && msg["result"].contains("version");
    } catch (const std::exception&) {
        return false;
    }
}

// Only the node-msg lines are checked, from any node.
bool has_hello_answer(const std::vector<Event>& events, int id) {
    for (const auto& line : lines_of(events)) {
        if (is_hello_answer(line, id)) return true;
    }
    return false;
}

} // namespace qvn::test
