// Waiting until the local end of an ssh tunnel accepts connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "sys/error.h"
#include "sys/tcp.h"

namespace qvn::bridge {

struct ReadinessLimits {
    std::chrono::milliseconds limit{15000}; // from the start of the tunnel process
    std::chrono::milliseconds pause{150};   // between two connection attempts
};

// Connects to 127.0.0.1:`port` again and again until it works, the limit has passed, or
// `tunnel_ended` reports that the process that should listen there is gone (then no later attempt
// can succeed, so waiting out the limit would only delay the same answer). The error text is the
// description of the last connection failure.
[[nodiscard]] Result<std::unique_ptr<sys::TcpSocket>> wait_for_tunnel(std::uint16_t port,
                                                                      const std::function<bool()>& tunnel_ended,
                                                                      ReadinessLimits limits = {});

} // namespace qvn::bridge
