// The HOST:PORT a served UI listens on: loopback only, PORT 0 for a free one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sys/error.h"

namespace qvn::http {

struct Endpoint {
    std::string host; // a loopback IP literal ("localhost" is resolved to 127.0.0.1)
    uint16_t port = 0;
    bool ipv6 = false;
};

// Accepts "127.0.0.1:8080", "localhost:0", "[::1]:0"; the error text names the option.
[[nodiscard]] Result<Endpoint> parse_endpoint(std::string_view text);

// "http://127.0.0.1:PORT" or "http://[::1]:PORT": the origin pages served there have.
[[nodiscard]] std::string origin_of(const Endpoint& endpoint, uint16_t port);

} // namespace qvn::http
