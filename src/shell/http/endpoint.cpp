/*
 * Parses the --serve-ui HOST:PORT text into an Endpoint, refusing any host that is not a loopback
 * IP literal, and builds the origin a served page has. Errors repeat the given text after the
 * option's name.
 */
#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "shell/http/endpoint.h"

#include <algorithm>
#include <charconv>

namespace qvn::http {

Result<Endpoint> parse_endpoint(std::string_view text) {
    auto fail = [&](const std::string& why) -> Result<Endpoint> {
        return error("--serve-ui " + std::string(text) + ": " + why);
    };
    // The last colon, so IPv6 colons stay in the host: "[::1]:0" splits into "[::1]" and "0", and
    // the brackets are then stripped.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("se espera HOST:PORT");
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    unsigned port = 0;
    // from_chars accepts a prefix ("80x" reads 80), so the parse must end at the text's end.
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return fail("puerto inválido");

    Endpoint ep;
    ep.port = static_cast<uint16_t>(port);
    ep.host = host == "localhost" ? "127.0.0.1" : std::string(host);
    in_addr v4{};
    in6_addr v6{};
    bool loopback = false;
    if (::inet_pton(AF_INET, ep.host.c_str(), &v4) == 1) {
        loopback = reinterpret_cast<const unsigned char*>(&v4)[0] == 127;
    } else if (::inet_pton(AF_INET6, ep.host.c_str(), &v6) == 1) {
        static const in6_addr any_loopback = IN6ADDR_LOOPBACK_INIT;
        const auto* bytes = reinterpret_cast<const unsigned char*>(&v6);
        // For IPv6 only ::1 is loopback.
        loopback = std::equal(bytes, bytes + sizeof v6, reinterpret_cast<const unsigned char*>(&any_loopback));
        ep.ipv6 = true;
    } else {
        return fail("HOST debe ser una dirección IP de loopback (127.0.0.0/8 o ::1)");
    }
    // The page drives the host's commands (processes, ssh): it must never be reachable from the network.
    if (!loopback) return fail("HOST debe ser una dirección de loopback (127.0.0.0/8 o ::1)");
    return ep;
}

// The port is passed separately because endpoint.port may be 0, while the origin needs the port
// actually bound.
std::string origin_of(const Endpoint& endpoint, uint16_t port) {
    std::string host = endpoint.ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    return "http://" + host + ":" + std::to_string(port);
}

} // namespace qvn::http
