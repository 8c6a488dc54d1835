#include "shell/http/served_ui.h"

#include <libsoup/soup.h>

#include <cctype>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "shell/desktop/answer_once.h"
#include "shell/desktop/glib_ptr.h"
#include "shell/desktop/json_depth.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/page_token.h"
#include "shell/http/ws_bridge_js.h"

namespace qvn::http {
namespace {

// A composer prompt carries its images inline, so one request can be several megabytes.
constexpr guint64 kMaxRequestBytes = guint64(64) << 20;

void respond_text(SoupServerMessage* msg, unsigned status, const std::string& text) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// The bridge and the notification script must run before the page's own scripts, so they go first
// in the head as classic scripts (the page's are deferred).
std::string with_host_scripts(const std::string& html, bool has_init) {
    // Relative, like every asset the page names, so they resolve under the token's path.
    std::string tags = std::string("<script src=\"") + (kBridgePath + 1) + "\"></script>";
    if (has_init) tags += std::string("<script src=\"") + (kInitPath + 1) + "\"></script>";
    size_t head = html.find("<head");
    // Not "<header": only the head element itself, with or without attributes.
    while (head != std::string::npos && head + 5 < html.size() && html[head + 5] != '>' &&
           !std::isspace(static_cast<unsigned char>(html[head + 5])))
        head = html.find("<head", head + 5);
    size_t at = head == std::string::npos ? std::string::npos : html.find('>', head);
    if (at == std::string::npos) return tags + html;
    std::string out = html;
    out.insert(at + 1, tags);
    return out;
}

} // namespace

struct ServedUi::Impl : std::enable_shared_from_this<ServedUi::Impl> {
    ServedUiSettings settings;
    std::string token, origin, socket_path, bridge_script, init_script;
    uint16_t port = 0;
    desktop::GObjectPtr<SoupServer> server;
    std::map<SoupWebsocketConnection*, desktop::GObjectPtr<SoupWebsocketConnection>> sockets;

    ~Impl() {
        for (auto& [s, owned] : sockets) {
            g_signal_handlers_disconnect_by_data(s, this);
            if (soup_websocket_connection_get_state(s) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(s, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
        }
        if (server) soup_server_disconnect(server.get());
    }

    // The request path below the token's folder ("/index.html"), or nothing when the path does not
    // start with it. The token travels only in the path: a cookie would reach every other server on
    // this loopback address (cookies ignore ports), and a page served there could drive this host.
    std::optional<std::string_view> below_token(std::string_view path) const {
        if (path.size() < token.size() + 1 || path[0] != '/') return std::nullopt;
        if (!desktop::token_matches(path.substr(1, token.size()), token)) return std::nullopt;
        std::string_view rest = path.substr(1 + token.size());
        if (!rest.empty() && rest[0] != '/') return std::nullopt;
        return rest;
    }

    // Runs before any handler: what it refuses never reaches the page assets or the bridge.
    static void check_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (!self->below_token(path)) {
            respond_text(msg, SOUP_STATUS_FORBIDDEN, "acceso denegado: falta el token de esta sesión de quorvane");
            return;
        }
        if (self->socket_path == path) {
            const char* origin = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
            if (!origin || self->origin != origin) {
                respond_text(msg, SOUP_STATUS_FORBIDDEN, "acceso denegado: origen no permitido");
                return;
            }
        }
    }

    static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        try {
            auto below = self->below_token(path);
            if (below)
                self->serve_asset(msg, std::string(*below));
            else
                respond_text(msg, SOUP_STATUS_FORBIDDEN, "acceso denegado: falta el token de esta sesión de quorvane");
        } catch (const std::exception& e) {
            respond_text(msg, SOUP_STATUS_INTERNAL_SERVER_ERROR, e.what());
        }
    }

    void serve_asset(SoupServerMessage* msg, const std::string& path) {
        const char* method = soup_server_message_get_method(msg);
        if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) {
            respond_text(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, "método no permitido");
            return;
        }
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        if (path.empty() || path == "/") {
            soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, ("/" + token + "/index.html").c_str());
            return;
        }
        std::optional<assets::Asset> asset;
        if (path == kBridgePath) {
            asset = assets::Asset{"text/javascript; charset=utf-8", bridge_script};
        } else if (path == kInitPath) {
            asset = assets::Asset{"text/javascript; charset=utf-8", init_script};
        } else if (settings.find_asset) {
            asset = settings.find_asset(path);
            if (asset && path == "/index.html") asset->bytes = with_host_scripts(asset->bytes, !init_script.empty());
        }
        if (!asset) {
            respond_text(msg, SOUP_STATUS_NOT_FOUND, "no existe: " + path);
            return;
        }
        soup_message_headers_replace(headers, "Cache-Control", "no-store");
        soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
        soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
        soup_server_message_set_response(msg, asset->mime.c_str(), SOUP_MEMORY_COPY, asset->bytes.data(),
                                         asset->bytes.size());
    }

    static void on_socket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->sockets.emplace(conn, desktop::ref_object(conn));
        soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxRequestBytes);
        g_signal_connect(conn, "message", G_CALLBACK(&Impl::on_message), self);
        g_signal_connect(conn, "closed", G_CALLBACK(&Impl::on_closed), self);
    }

    static void on_closed(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const auto it = self->sockets.find(conn);
        if (it == self->sockets.end()) return;
        g_signal_handlers_disconnect_by_data(conn, self);
        self->sockets.erase(it);
    }

    static void on_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        gsize size = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        const std::string_view text(bytes, size);
        // A request that cannot be read still names its id where that is easy to find, so the
        // page's call settles with the error instead of waiting for ever.
        if (!desktop::nesting_within(text)) {
            send(conn, Json{{"id", desktop::find_request_id(text)},
                            {"error", "solicitud inválida: anida demasiados niveles"}});
            return;
        }
        try {
            self->handle_request(conn, Json::parse(desktop::replace_lone_surrogates(text)));
        } catch (const std::exception& e) {
            send(conn, Json{{"id", desktop::find_request_id(text)},
                            {"error", std::string("solicitud inválida: ") + e.what()}});
        }
    }

    void handle_request(SoupWebsocketConnection* conn, Json request);

    static void send(SoupWebsocketConnection* conn, const Json& msg) {
        if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
        soup_websocket_connection_send_text(conn, msg.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }

    void deliver(Json batch) {
        const Json msg{{"events", std::move(batch)}};
        for (auto& [s, owned] : sockets) send(s, msg);
    }
};

namespace {

// Answers on the socket the request came on, from the main loop's thread whatever thread answers.
Reply socket_reply(std::weak_ptr<ServedUi::Impl> impl, SoupWebsocketConnection* conn, Json id) {
    auto socket = std::shared_ptr<SoupWebsocketConnection>(SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn)),
                                                           [](SoupWebsocketConnection* c) {
                                                               // The connection belongs to the main loop's thread.
                                                               desktop::post_to_main([c] { g_object_unref(c); });
                                                           });
    return desktop::AnswerOnce::reply([impl = std::move(impl), socket, id = std::move(id)](Result<Json> result) {
        Json msg = result ? Json{{"id", id}, {"result", std::move(result).value()}}
                          : Json{{"id", id}, {"error", result.error()}};
        desktop::post_to_main([impl, socket, msg = std::move(msg)] {
            if (impl.lock()) ServedUi::Impl::send(socket.get(), msg);
        });
    });
}

} // namespace

void ServedUi::Impl::handle_request(SoupWebsocketConnection* conn, Json request) {
    if (!request.is_object() || !request.contains("id") || !request["command"].is_string()) {
        send(conn, Json{{"id", request.is_object() && request.contains("id") ? request["id"] : nullptr},
                        {"error", "solicitud inválida: se esperan id y command"}});
        return;
    }
    Reply reply = socket_reply(weak_from_this(), conn, request["id"]);
    std::string command = request["command"].get<std::string>();
    if (!settings.on_invoke) {
        reply(error("comando no permitido: " + command));
        return;
    }
    Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
    try {
        settings.on_invoke(command, args, reply);
    } catch (const std::exception& e) {
        // The handler's own failure still reaches the page as its error (unless it already answered).
        reply(error(e.what()));
    }
}

Result<std::unique_ptr<ServedUi>> ServedUi::start(ServedUiSettings settings) {
    auto impl = std::make_shared<Impl>();
    auto token = desktop::make_page_token();
    if (!token) return error("no se pudo generar el token de acceso: " + token.error());
    impl->token = std::move(token).value();
    impl->server.reset(soup_server_new("server-header", "quorvane", nullptr));

    desktop::GObjectPtr<GInetAddress> address(g_inet_address_new_from_string(settings.endpoint.host.c_str()));
    if (!address) return error("--serve-ui: dirección inválida: " + settings.endpoint.host);
    desktop::GObjectPtr<GSocketAddress> socket_address(
        g_inet_socket_address_new(address.get(), settings.endpoint.port));
    desktop::GErrorSlot listen_error;
    if (!soup_server_listen(impl->server.get(), socket_address.get(), SoupServerListenOptions(0), listen_error.out()))
        return error("--serve-ui: no se pudo escuchar: " + std::string(listen_error.message()));
    GSList* uris = soup_server_get_uris(impl->server.get());
    if (uris) impl->port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    impl->origin = origin_of(settings.endpoint, impl->port);
    impl->socket_path = "/" + impl->token + kSocketPath;
    Json bridge_settings = settings.info.is_object() ? settings.info : Json::object();
    bridge_settings["path"] = impl->socket_path;
    impl->bridge_script =
        std::string(reinterpret_cast<const char*>(qvn::kWsBridgeJs)) + "(" + bridge_settings.dump() + ");\n";
    impl->settings = std::move(settings);
    Impl* const owner = impl.get();

    // libsoup runs only the most specific path's handlers, so the socket path needs its own check.
    soup_server_add_early_handler(impl->server.get(), nullptr, &Impl::check_request, owner, nullptr);
    soup_server_add_early_handler(impl->server.get(), impl->socket_path.c_str(), &Impl::check_request, owner, nullptr);
    soup_server_add_handler(impl->server.get(), nullptr, &Impl::serve, owner, nullptr);
    soup_server_add_websocket_handler(impl->server.get(), impl->socket_path.c_str(), impl->origin.c_str(), nullptr,
                                      &Impl::on_socket, owner, nullptr);
    return std::unique_ptr<ServedUi>(new ServedUi(std::move(impl)));
}

ServedUi::ServedUi(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ServedUi::~ServedUi() = default;

std::string ServedUi::url() const { return m_impl->origin + "/" + m_impl->token + "/index.html"; }
uint16_t ServedUi::port() const { return m_impl->port; }
void ServedUi::set_init_script(std::string script) { m_impl->init_script = std::move(script); }

void ServedUi::deliver(Json batch) { m_impl->deliver(std::move(batch)); }

} // namespace qvn::http
