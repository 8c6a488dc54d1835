// TCP client sockets for the daemon transports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sys/error.h"
#include "sys/stream.h"

namespace qvn::sys {

struct SocketNative;

class TcpSocket {
public:
    // Resolves `host` and tries each address in turn; the error text is the description of the
    // last failure (resolver or connect).
    [[nodiscard]] static Result<std::unique_ptr<TcpSocket>> connect(const std::string& host, std::uint16_t port);

    ~TcpSocket();
    TcpSocket(const TcpSocket&) = delete;
    TcpSocket& operator=(const TcpSocket&) = delete;

    Result<void> set_nodelay();
    // A second handle of the same socket, for the reading thread.
    [[nodiscard]] Result<std::unique_ptr<ReadStream>> reader();
    // The socket as the connection's writer; the TcpSocket is consumed.
    static std::unique_ptr<WriteStream> into_writer(std::unique_ptr<TcpSocket> socket);

private:
    explicit TcpSocket(std::unique_ptr<SocketNative> native);
    std::unique_ptr<SocketNative> m_native;
};

// Asks the system for a free TCP port on 127.0.0.1 (listener opened, read and closed).
[[nodiscard]] Result<std::uint16_t> free_loopback_port();

} // namespace qvn::sys
