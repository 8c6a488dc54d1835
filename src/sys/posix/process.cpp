/*
 * Starts child processes with posix_spawnp and tracks each in a ProcessNative. It holds the pid,
 * whether the child was reaped and its exit code, and the host's ends of any pipes. spawn plans
 * every standard stream, the working directory and the signal setup before the single spawn call,
 * so a failure during planning starts nothing. The take_ methods move pipe ends out once.
 * terminate, wait and the destructor consult the reaped flag, so the pid is signalled or waited on
 * only while this object still owns the unreaped child.
 */
#include "sys/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "sys/posix/fd.h"

extern char** environ;

namespace qvn::sys {

struct ProcessNative {
    pid_t pid = -1;
    bool reaped = false;
    // Meaningful only once reaped is true.
    int exit_code = 0;
    UniqueFd in, out, err;
};

namespace {

// Owns one of posix_spawn's init/destroy objects.
template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
public:
    // If Init fails, m_ok stays false, so the destructor skips Destroy and spawn reports ENOMEM.
    SpawnObject() { m_ok = Init(&m_value) == 0; }
    ~SpawnObject() {
        if (m_ok) Destroy(&m_value);
    }
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    T* get() { return &m_value; }
    bool ok() const { return m_ok; }

private:
    T m_value{};
    bool m_ok = false;
};

using SpawnActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Sets up one of the child's standard descriptors; for a pipe, `parent_end` receives our side.
int plan_stdio(SpawnActions& actions, Stdio how, int target, UniqueFd& parent_end, UniqueFd& child_end) {
    switch (how) {
    case Stdio::inherit:
        return 0;
    case Stdio::null:
        // stdin opens /dev/null for reading, stdout and stderr for writing.
        return posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY,
                                                0);
    case Stdio::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        // fds[0] reads, fds[1] writes: the child reads its stdin, writes its stdout/stderr.
        const bool child_reads = target == 0;
        // child_end is a local of spawn, so the host's copy of the child's end closes after the
        // spawn duplicated it; keeping it open would stop the host's reader from seeing end of
        // stream.
        child_end.reset(child_reads ? fds[0] : fds[1]);
        parent_end.reset(child_reads ? fds[1] : fds[0]);
        // dup2 onto 0/1/2 clears close-on-exec for the child's copy only.
        return posix_spawn_file_actions_adddup2(actions.get(), child_end.get(), target);
    }
    }
    // Reached only for a Stdio value outside the three handled ones.
    return EINVAL;
}

} // namespace

ChildProcess::ChildProcess(std::unique_ptr<ProcessNative> native) : m_native(std::move(native)) {}

ChildProcess::~ChildProcess() {
    if (!m_native || m_native->reaped) return;
    // Without a wait the exited child would stay a zombie for the life of the host.
    const pid_t pid = m_native->pid;
    // The thread captures only the pid because this object is gone long before waitpid returns.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const SpawnOptions& options) {
    SpawnActions actions;
    SpawnAttr attr;
    if (!actions.ok() || !attr.ok()) return error(os_error_text(ENOMEM));

    auto native = std::make_unique<ProcessNative>();
    UniqueFd child_in, child_out, child_err;
    // The first failure stops the chain and its code becomes the error; descriptors opened so far
    // are closed by their UniqueFd owners.
    int rc = plan_stdio(actions, options.in, 0, native->in, child_in);
    if (rc == 0) rc = plan_stdio(actions, options.out, 1, native->out, child_out);
    if (rc == 0) rc = plan_stdio(actions, options.err, 2, native->err, child_err);
    if (rc == 0 && !options.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(actions.get(), options.cwd.c_str());
    if (rc != 0) return error(os_error_text(rc));

    // The host ignores SIGPIPE; a child must get the default back, and its own process group so
    // that terminating it also ends what a wrapping shell started.
    sigset_t defaults, empty;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&empty);
    rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 makes the child the leader of a new group whose id equals its pid, which terminate
    // relies on.
    if (rc == 0) rc = posix_spawnattr_setpgroup(attr.get(), 0);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
    if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &empty);
    if (rc != 0) return error(os_error_text(rc));

    std::vector<char*> argv;
    // argv[0] is the program as given, followed by the arguments and the null terminator the spawn
    // call requires.
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawnp searches PATH when the name has no slash, and the child inherits this process's
    // environment.
    rc = posix_spawnp(&pid, options.program.c_str(), actions.get(), attr.get(), argv.data(), environ);
    if (rc != 0) return error(os_error_text(rc));
    native->pid = pid;
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(native)));
}

std::unique_ptr<WriteStream> ChildProcess::take_stdin() {
    if (!m_native->in.valid()) return nullptr;
    return std::make_unique<FdWriteStream>(std::move(m_native->in), false);
}

std::unique_ptr<ReadStream> ChildProcess::take_stdout() {
    if (!m_native->out.valid()) return nullptr;
    return std::make_unique<FdReadStream>(std::move(m_native->out));
}

std::unique_ptr<ReadStream> ChildProcess::take_stderr() {
    if (!m_native->err.valid()) return nullptr;
    return std::make_unique<FdReadStream>(std::move(m_native->err));
}

int ChildProcess::pid() const { return m_native->pid; }

Result<void> ChildProcess::terminate() {
    // After the wait the pid may belong to someone else.
    if (m_native->reaped) return {};
    // A negative pid signals the whole group; if that fails, the process alone is tried.
    if (::kill(-m_native->pid, SIGKILL) == 0) return {};
    if (::kill(m_native->pid, SIGKILL) == 0) return {};
    return error(last_os_error_text());
}

Result<int> ChildProcess::wait() {
    if (m_native->reaped) return m_native->exit_code;
    int status = 0;
    for (;;) {
        if (::waitpid(m_native->pid, &status, 0) >= 0) break;
        if (errno != EINTR) return error(last_os_error_text());
    }
    m_native->reaped = true;
    // Example: exit(3) yields 3, while death by SIGKILL yields 128 + 9 = 137.
    m_native->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return m_native->exit_code;
}

} // namespace qvn::sys
