/*
 * Polls a loopback port until a connection succeeds, the deadline passes, or the tunnel process
 * has ended.
 */
#include "bridge/readiness.h"

#include <thread>

namespace qvn::bridge {

Result<std::unique_ptr<sys::TcpSocket>> wait_for_tunnel(std::uint16_t port, const std::function<bool()>& tunnel_ended,
                                                        ReadinessLimits limits) {
    const auto deadline = std::chrono::steady_clock::now() + limits.limit;
    for (;;) {
        auto socket = sys::TcpSocket::connect("127.0.0.1", port);
        if (socket) return std::move(socket.value());
        // Tested only after a failed attempt, so at least one attempt is always made, even with a
        // zero limit.
        if (std::chrono::steady_clock::now() > deadline || tunnel_ended()) return error(socket.error());
        std::this_thread::sleep_for(limits.pause);
    }
}

} // namespace qvn::bridge
