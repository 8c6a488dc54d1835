/*
 * Wraps Winsock TCP sockets as the program's read and write streams. connect resolves the host,
 * tries each address in turn and keeps the first socket that connects. reader() duplicates that
 * socket into a second handle for a SocketReadStream, and into_writer moves the original handle
 * into a SocketWriteStream. Both streams share one SharedReader, through which the writer's abort
 * also cancels a read blocked on the other handle. connect and free_loopback_port start Winsock on
 * first use.
 */
#include "sys/tcp.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "sys/win32/handle.h"

namespace qvn::sys {

namespace {

// Winsock is started once for the life of the process and never cleaned up: reader threads may
// still hold sockets when the host ends.
Result<void> start_winsock() {
    static std::once_flag once;
    // Keeps WSAStartup's result so every later caller gets the same error, not only the first one.
    static int failure = 0;
    std::call_once(once, [] {
        WSADATA data{};
        failure = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (failure != 0) return error(os_error_text(failure));
    return {};
}

std::string last_socket_error_text() { return os_error_text(::WSAGetLastError()); }

// Move-only owner of one SOCKET: closes it on destruction or reset, and a moved-from handle holds
// INVALID_SOCKET so it closes nothing.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(SOCKET s) : m_s(s) {}
    ~SocketHandle() { reset(); }
    SocketHandle(SocketHandle&& other) noexcept : m_s(std::exchange(other.m_s, INVALID_SOCKET)) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept {
        // Without this check a self-move would close the socket and then keep the closed value.
        if (this != &other) {
            reset();
            m_s = std::exchange(other.m_s, INVALID_SOCKET);
        }
        return *this;
    }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    SOCKET get() const { return m_s; }
    bool valid() const { return m_s != INVALID_SOCKET; }
    void reset(SOCKET s = INVALID_SOCKET) {
        if (m_s != INVALID_SOCKET) ::closesocket(m_s);
        m_s = s;
    }

private:
    SOCKET m_s = INVALID_SOCKET;
};

// What the writer of a connection knows of its reading handle, so that aborting the writer also
// wakes a read blocked on the other handle (shutting the socket down alone does not do that on
// every Windows socket implementation).
struct SharedReader {
    std::mutex lock;
    // INVALID_SOCKET whenever no SocketReadStream is alive; the lock keeps abort from cancelling a
    // handle that the read stream is closing at that moment.
    SOCKET reader = INVALID_SOCKET;
};

// Ends the blocking calls other threads are making on `s`.
void cancel_blocking_calls(SOCKET s) { ::CancelIoEx(reinterpret_cast<HANDLE>(s), nullptr); }

class SocketReadStream final : public ReadStream {
public:
    SocketReadStream(SocketHandle s, std::shared_ptr<SharedReader> shared)
        : m_s(std::move(s)), m_shared(std::move(shared)) {
        // Registers the reading handle so the writer's abort can reach it.
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->reader = m_s.get();
    }
    ~SocketReadStream() override {
        // Clearing the entry and closing the handle under the same lock means an abort sees either
        // the live socket or none.
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->reader = INVALID_SOCKET;
        m_s.reset();
    }
    // Bytes readable now without blocking, by FIONREAD; a failing query reports 0 instead of an
    // error.
    std::size_t ready() override {
        u_long available = 0;
        if (::ioctlsocket(m_s.get(), FIONREAD, &available) != 0) return 0;
        return available;
    }
    Result<std::size_t> read(char* buf, std::size_t size) override {
        for (;;) {
            // recv takes an int length, so one read asks for at most 1 GiB; a short read is
            // returned as it is.
            const int n = ::recv(m_s.get(), buf, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
            // 0 means the peer closed, which callers see the same way as the abort case below.
            if (n >= 0) return static_cast<std::size_t>(n);
            const int code = ::WSAGetLastError();
            if (code == WSAEINTR) continue;
            // Cancelled by the writer's abort: the connection is over.
            if (code == WSA_OPERATION_ABORTED || code == ERROR_OPERATION_ABORTED) return std::size_t{0};
            return error(os_error_text(code));
        }
    }

private:
    SocketHandle m_s;
    std::shared_ptr<SharedReader> m_shared;
};

class SocketWriteStream final : public WriteStream {
public:
    SocketWriteStream(SocketHandle s, std::shared_ptr<SharedReader> shared)
        : m_s(std::move(s)), m_shared(std::move(shared)) {}
    // Loops because send may take fewer bytes than offered, e.g. 10 bytes with 6 accepted leaves 4
    // for the next call.
    Result<void> write_all(const char* data, std::size_t size) override {
        while (size > 0) {
            const int n = ::send(m_s.get(), data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)), 0);
            if (n == SOCKET_ERROR) {
                if (::WSAGetLastError() == WSAEINTR) continue;
                return error(last_socket_error_text());
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return {};
    }
    // Bytes go straight to send, so nothing is held back here.
    Result<void> flush() override { return {}; }
    // Shuts both directions, cancels calls blocked on this handle, then, under the lock, cancels
    // those on the reader's handle if one is registered.
    void abort() override {
        ::shutdown(m_s.get(), SD_BOTH);
        cancel_blocking_calls(m_s.get());
        std::lock_guard<std::mutex> lock(m_shared->lock);
        if (m_shared->reader != INVALID_SOCKET) cancel_blocking_calls(m_shared->reader);
    }

private:
    SocketHandle m_s;
    std::shared_ptr<SharedReader> m_shared;
};

// Returns an invalid handle on failure; WSAGetLastError then gives the reason.
SocketHandle open_socket(int family, int type, int protocol) {
    // Never inherited: a child started meanwhile must not keep the connection open.
    return SocketHandle(
        ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

} // namespace

struct SocketNative {
    SocketHandle s;
    // Created with the socket so the reader and writer made from it always share the same record.
    std::shared_ptr<SharedReader> shared = std::make_shared<SharedReader>();
};

TcpSocket::TcpSocket(std::unique_ptr<SocketNative> native) : m_native(std::move(native)) {}
TcpSocket::~TcpSocket() = default;

Result<std::unique_ptr<TcpSocket>> TcpSocket::connect(const std::string& host, std::uint16_t port) {
    if (auto started = start_winsock(); !started) return Error{started.error()};
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The service is the decimal port string, so no service name is looked up.
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* found = nullptr;
    const std::wstring whost = win::widen(host);
    const std::wstring service = std::to_wstring(port);
    if (const int rc = ::GetAddrInfoW(whost.c_str(), service.c_str(), &hints, &found); rc != 0)
        return error(os_error_text(rc));
    std::unique_ptr<ADDRINFOW, void (*)(ADDRINFOW*)> list(found, ::FreeAddrInfoW);

    // Starts as WSAECONNREFUSED so an empty walk still fails with a code; otherwise it holds the
    // error of the last address tried.
    int last = WSAECONNREFUSED;
    for (ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
        // A candidate that fails to connect is closed when s leaves scope at the end of the
        // iteration.
        SocketHandle s = open_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (!s.valid()) {
            last = ::WSAGetLastError();
            continue;
        }
        if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
            auto native = std::make_unique<SocketNative>();
            native->s = std::move(s);
            return std::unique_ptr<TcpSocket>(new TcpSocket(std::move(native)));
        }
        last = ::WSAGetLastError();
    }
    return error(os_error_text(last));
}

// Turns off Nagle's algorithm so small writes are sent at once.
Result<void> TcpSocket::set_nodelay() {
    const BOOL on = TRUE;
    if (::setsockopt(m_native->s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return error(last_socket_error_text());
    return {};
}

Result<std::unique_ptr<ReadStream>> TcpSocket::reader() {
    // A second descriptor of the same socket, so that the writer and the reader close
    // independently, as two descriptors of one socket do on POSIX.
    WSAPROTOCOL_INFOW info{};
    // Duplicates for this same process; the new handle registers itself in the shared record when
    // the read stream is built.
    if (::WSADuplicateSocketW(m_native->s.get(), ::GetCurrentProcessId(), &info) != 0)
        return error(last_socket_error_text());
    SocketHandle copy(::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!copy.valid()) return error(last_socket_error_text());
    return std::unique_ptr<ReadStream>(std::make_unique<SocketReadStream>(std::move(copy), m_native->shared));
}

// Consumes the socket: its handle moves into the writer, and the TcpSocket, left with an invalid
// handle, is destroyed on return. A reader made earlier stays open on its own handle.
std::unique_ptr<WriteStream> TcpSocket::into_writer(std::unique_ptr<TcpSocket> socket) {
    return std::make_unique<SocketWriteStream>(std::move(socket->m_native->s), socket->m_native->shared);
}

Result<std::uint16_t> free_loopback_port() {
    if (auto started = start_winsock(); !started) return Error{started.error()};
    SocketHandle s = open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!s.valid()) return error(last_socket_error_text());
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return error(last_socket_error_text());
    if (::listen(s.get(), 1) != 0) return error(last_socket_error_text());
    int len = sizeof addr;
    if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return error(last_socket_error_text());
    // getsockname gives the port in network byte order.
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

} // namespace qvn::sys
