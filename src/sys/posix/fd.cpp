/*
 * Implements the POSIX descriptor streams and the error texts. FdReadStream and FdWriteStream
 * retry any call cut short by a signal and turn every other failure into an Error holding the
 * errno text. A socket writer sends with MSG_NOSIGNAL and can be shut down in abort(), and
 * make_pipe pairs the two ends of a close-on-exec pipe. SIGPIPE is ignored for the whole process
 * during static initialization, so a broken pipe surfaces as an EPIPE error.
 */
#include "sys/posix/fd.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace qvn::sys {

namespace {

// A node that went away must surface as EPIPE on the write, not as a signal that ends the host.
[[maybe_unused]] const bool g_sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

} // namespace

std::string os_error_text(int code) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* text = strerror_r(code, buf, sizeof buf);
    // Example: code 2 on Linux gives "No such file or directory (os error 2)".
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return errno; }

std::string last_os_error_text() { return os_error_text(errno); }

Result<std::size_t> FdReadStream::read(char* buf, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(m_fd.get(), buf, size);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return error(last_os_error_text());
    }
}

std::size_t FdReadStream::ready() {
    int n = 0;
    // FIONREAD reports the bytes buffered now without blocking; a failed ioctl or a negative count
    // is read as nothing ready.
    if (::ioctl(m_fd.get(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
}

Result<void> FdWriteStream::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = m_is_socket ? ::send(m_fd.get(), data, size, MSG_NOSIGNAL) : ::write(m_fd.get(), data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error(last_os_error_text());
        }
        // A short write moves past what was taken and loops for the rest; n is never negative at
        // this point.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

void FdWriteStream::abort() {
    // shutdown acts on the socket itself, so a reader holding a duplicate descriptor sees end of
    // stream while m_fd still owns this one; for a pipe abort does nothing.
    if (m_is_socket) ::shutdown(m_fd.get(), SHUT_RDWR);
}

Result<PipePair> make_pipe() {
    int fds[2];
    // O_CLOEXEC on both ends keeps them out of spawned children; fds[0] is the read end and fds[1]
    // the write end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return error(last_os_error_text());
    return PipePair{std::make_unique<FdReadStream>(UniqueFd(fds[0])),
                    std::make_unique<FdWriteStream>(UniqueFd(fds[1]), false)};
}

} // namespace qvn::sys
