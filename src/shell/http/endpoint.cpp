#include "shell/http/endpoint.h"

#include <gio/gio.h>

#include <charconv>

#include "shell/desktop/glib_ptr.h"

namespace qvn::http {

Result<Endpoint> parse_endpoint(std::string_view text) {
    auto fail = [&](const std::string& why) -> Result<Endpoint> {
        return error("--serve-ui " + std::string(text) + ": " + why);
    };
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("se espera HOST:PORT");
    std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535)
        return fail("puerto inválido");

    Endpoint ep;
    ep.port = static_cast<uint16_t>(port);
    ep.host = host == "localhost" ? "127.0.0.1" : std::string(host);
    desktop::GObjectPtr<GInetAddress> addr(g_inet_address_new_from_string(ep.host.c_str()));
    if (!addr) return fail("HOST debe ser una dirección IP de loopback (127.0.0.0/8 o ::1)");
    const bool loopback = g_inet_address_get_is_loopback(addr.get());
    ep.ipv6 = g_inet_address_get_family(addr.get()) == G_SOCKET_FAMILY_IPV6;
    // The page drives the host's commands (processes, ssh): it must never be reachable from the network.
    if (!loopback) return fail("HOST debe ser una dirección de loopback (127.0.0.0/8 o ::1)");
    return ep;
}

std::string origin_of(const Endpoint& endpoint, uint16_t port) {
    std::string host = endpoint.ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
    return "http://" + host + ":" + std::to_string(port);
}

} // namespace qvn::http
