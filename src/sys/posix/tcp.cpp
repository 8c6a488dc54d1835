/*
 * Opens outgoing TCP connections and finds a free loopback port. connect resolves the host and
 * tries each returned address in order, keeping the first socket that connects inside a
 * SocketNative. reader hands out a duplicate descriptor for reading. into_writer consumes the
 * socket and moves the original descriptor into a socket writer, so reads and writes run in
 * separate streams and each closes its own copy.
 */
#include "sys/tcp.h"

#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "sys/posix/fd.h"

namespace qvn::sys {

struct SocketNative {
    UniqueFd fd;
};

TcpSocket::TcpSocket(std::unique_ptr<SocketNative> native) : m_native(std::move(native)) {}
TcpSocket::~TcpSocket() = default;

Result<std::unique_ptr<TcpSocket>> TcpSocket::connect(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV takes the port string as a number, with no service lookup.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) {
        // EAI_SYSTEM means the cause is in errno; other codes have their own text from
        // gai_strerror.
        if (gai == EAI_SYSTEM) return error(last_os_error_text());
        return error(std::string(::gai_strerror(gai)));
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, ::freeaddrinfo);

    // Stays ECONNREFUSED only when the list gives no address to try; otherwise the last attempt's
    // errno is reported.
    int last = ECONNREFUSED;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd.valid()) {
            last = errno;
            continue;
        }
        int rc;
        do {
            rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            auto native = std::make_unique<SocketNative>();
            native->fd = std::move(fd);
            return std::unique_ptr<TcpSocket>(new TcpSocket(std::move(native)));
        }
        last = errno;
    }
    return error(os_error_text(last));
}

Result<void> TcpSocket::set_nodelay() {
    int on = 1;
    if (::setsockopt(m_native->fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return error(last_os_error_text());
    return {};
}

Result<std::unique_ptr<ReadStream>> TcpSocket::reader() {
    // F_DUPFD_CLOEXEC duplicates at the lowest free number with close-on-exec set, so reader and
    // writer own separate descriptors of one socket.
    const int fd = ::fcntl(m_native->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return error(last_os_error_text());
    return std::unique_ptr<ReadStream>(std::make_unique<FdReadStream>(UniqueFd(fd)));
}

std::unique_ptr<WriteStream> TcpSocket::into_writer(std::unique_ptr<TcpSocket> socket) {
    return std::make_unique<FdWriteStream>(std::move(socket->m_native->fd), true);
}

Result<std::uint16_t> free_loopback_port() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return error(last_os_error_text());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose, and getsockname reads back the number it bound; the socket
    // closes on return, so the port is only known to have been free at that moment.
    addr.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return error(last_os_error_text());
    if (::listen(fd.get(), 1) != 0) return error(last_os_error_text());
    socklen_t len = sizeof addr;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return error(last_os_error_text());
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

} // namespace qvn::sys
