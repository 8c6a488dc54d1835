#include "served_ui.h"

#include <libsoup/soup.h>
#include <sodium.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

#include "shell/desktop/main_queue.h"
#include "ws_bridge_js.h"

namespace qvn::http {
namespace {

// A composer prompt carries its images inline, so one request can be several megabytes.
constexpr guint64 kMaxRequestBytes = guint64(64) << 20;
// Bounds one WebSocket message so a burst of node output is handed over in slices, still in order.
constexpr size_t kMaxBatch = 256;

std::string random_token() {
    if (sodium_init() < 0) return {};
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

// The value of cookie `name` in a Cookie request header, or "" when it is not there.
std::string cookie_value(std::string_view header, const std::string& name) {
    while (!header.empty()) {
        size_t end = header.find(';');
        std::string_view pair = header.substr(0, end);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
        if (end == std::string_view::npos) break;
        header.remove_prefix(end + 1);
    }
    return {};
}

void respond_text(SoupServerMessage* msg, unsigned status, const std::string& text) {
    soup_server_message_set_status(msg, status, nullptr);
    soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// The bridge and the notification script must run before the page's own scripts, so they go first
// in the head as classic scripts (the page's are deferred).
std::string with_host_scripts(const std::string& html, bool has_init) {
    std::string tags = std::string("<script src=\"") + kBridgePath + "\"></script>";
    if (has_init) tags += std::string("<script src=\"") + kInitPath + "\"></script>";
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

}  // namespace

struct ServedUi::Impl : std::enable_shared_from_this<ServedUi::Impl> {
    ServedUiSettings settings;
    std::string token, cookie_name, origin, bridge_script, init_script;
    uint16_t port = 0;
    SoupServer* server = nullptr;
    std::set<SoupWebsocketConnection*> sockets;

    std::mutex queue_mutex;
    std::vector<Json> queued;
    bool flush_posted = false;

    ~Impl() {
        for (SoupWebsocketConnection* s : sockets) {
            g_signal_handlers_disconnect_by_data(s, this);
            if (soup_websocket_connection_get_state(s) == SOUP_WEBSOCKET_STATE_OPEN)
                soup_websocket_connection_close(s, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, nullptr);
            g_object_unref(s);
        }
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
    }

    bool token_matches(const char* candidate) const {
        return candidate && std::strlen(candidate) == token.size() &&
               sodium_memcmp(candidate, token.data(), token.size()) == 0;
    }

    bool authorised(SoupServerMessage* msg, GHashTable* query, bool* from_query) const {
        *from_query = query && token_matches(static_cast<const char*>(g_hash_table_lookup(query, "token")));
        if (*from_query) return true;
        const char* header = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "Cookie");
        return header && token_matches(cookie_value(header, cookie_name).c_str());
    }

    // Runs before any handler: what it refuses never reaches the page assets or the bridge.
    static void check_request(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query,
                              gpointer data) {
        auto* self = static_cast<Impl*>(data);
        bool from_query = false;
        if (!self->authorised(msg, query, &from_query)) {
            respond_text(msg, SOUP_STATUS_FORBIDDEN, "acceso denegado: falta el token de esta sesión de quorvane");
            return;
        }
        if (std::strcmp(path, kSocketPath) == 0) {
            const char* origin =
                soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Origin");
            if (!origin || self->origin != origin) {
                respond_text(msg, SOUP_STATUS_FORBIDDEN, "acceso denegado: origen no permitido");
                return;
            }
        }
        if (from_query) {
            // Later requests (scripts, styles, the bridge socket) carry the token as this cookie.
            std::string cookie = self->cookie_name + "=" + self->token + "; Path=/; HttpOnly; SameSite=Strict";
            soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie", cookie.c_str());
        }
    }

    static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        try {
            self->serve_asset(msg, path);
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
        if (path == "/") {
            soup_server_message_set_redirect(msg, SOUP_STATUS_FOUND, "/index.html");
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
        self->sockets.insert(SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn)));
        soup_websocket_connection_set_max_incoming_payload_size(conn, kMaxRequestBytes);
        g_signal_connect(conn, "message", G_CALLBACK(&Impl::on_message), self);
        g_signal_connect(conn, "closed", G_CALLBACK(&Impl::on_closed), self);
    }

    static void on_closed(SoupWebsocketConnection* conn, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->sockets.erase(conn)) {
            g_signal_handlers_disconnect_by_data(conn, self);
            g_object_unref(conn);
        }
    }

    static void on_message(SoupWebsocketConnection* conn, gint type, GBytes* message, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
        gsize size = 0;
        const char* bytes = static_cast<const char*>(g_bytes_get_data(message, &size));
        try {
            self->handle_request(conn, Json::parse(bytes, bytes + size));
        } catch (const std::exception& e) {
            send(conn, Json{{"id", nullptr}, {"error", std::string("solicitud inválida: ") + e.what()}});
        }
    }

    void handle_request(SoupWebsocketConnection* conn, Json request);

    static void send(SoupWebsocketConnection* conn, const Json& msg) {
        if (soup_websocket_connection_get_state(conn) != SOUP_WEBSOCKET_STATE_OPEN) return;
        soup_websocket_connection_send_text(conn, msg.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }

    void flush() {
        std::vector<Json> batch;
        {
            std::lock_guard lock(queue_mutex);
            batch.swap(queued);
            flush_posted = false;
        }
        for (size_t start = 0; start < batch.size(); start += kMaxBatch) {
            Json slice = Json::array();
            for (size_t i = start; i < std::min(batch.size(), start + kMaxBatch); ++i) slice.push_back(std::move(batch[i]));
            Json msg{{"events", std::move(slice)}};
            for (SoupWebsocketConnection* s : sockets) send(s, msg);
        }
    }
};

namespace {

// One request's way back to the socket it came on; answers with a generic error when every copy
// of the reply was dropped unanswered.
class Answer {
public:
    Answer(std::weak_ptr<ServedUi::Impl> impl, SoupWebsocketConnection* conn, Json id)
        : m_impl(std::move(impl)),
          m_conn(SOUP_WEBSOCKET_CONNECTION(g_object_ref(conn))), m_id(std::move(id)) {}
    ~Answer() {
        if (!m_answered.load()) send(Json{{"id", m_id}, {"error", "la solicitud quedó sin respuesta"}});
        // The connection belongs to the main loop's thread; release it there.
        SoupWebsocketConnection* conn = m_conn;
        desktop::post_to_main([conn] { g_object_unref(conn); });
    }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    void reply(Result<Json> result) {
        if (result.ok())
            send(Json{{"id", m_id}, {"result", std::move(result.value())}});
        else
            send(Json{{"id", m_id}, {"error", result.error()}});
    }

private:
    void send(Json msg) {
        if (m_answered.exchange(true)) return;
        desktop::post_to_main([impl = m_impl, conn = SOUP_WEBSOCKET_CONNECTION(g_object_ref(m_conn)), msg = std::move(msg)] {
            if (impl.lock()) ServedUi::Impl::send(conn, msg);
            g_object_unref(conn);
        });
    }
    std::weak_ptr<ServedUi::Impl> m_impl;
    SoupWebsocketConnection* m_conn;
    Json m_id;
    std::atomic<bool> m_answered{false};
};

}  // namespace

void ServedUi::Impl::handle_request(SoupWebsocketConnection* conn, Json request) {
    if (!request.is_object() || !request.contains("id") || !request["command"].is_string()) {
        send(conn, Json{{"id", request.is_object() && request.contains("id") ? request["id"] : nullptr},
                                  {"error", "solicitud inválida: se esperan id y command"}});
        return;
    }
    auto answer = std::make_shared<Answer>(weak_from_this(), conn, request["id"]);
    Reply reply = [answer](Result<Json> result) { answer->reply(std::move(result)); };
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

std::unique_ptr<ServedUi> ServedUi::start(ServedUiSettings settings, std::string* error) {
    auto impl = std::make_shared<Impl>();
    impl->token = random_token();
    if (impl->token.empty()) {
        if (error) *error = "no se pudo generar el token de acceso";
        return nullptr;
    }
    impl->server = soup_server_new("server-header", "quorvane", nullptr);

    GInetAddress* address = g_inet_address_new_from_string(settings.endpoint.host.c_str());
    if (!address) {
        if (error) *error = "--serve-ui: dirección inválida: " + settings.endpoint.host;
        return nullptr;
    }
    GSocketAddress* socket_address = g_inet_socket_address_new(address, settings.endpoint.port);
    g_object_unref(address);
    GError* listen_error = nullptr;
    bool listening = soup_server_listen(impl->server, socket_address, SoupServerListenOptions(0), &listen_error);
    g_object_unref(socket_address);
    if (!listening) {
        if (error) *error = "--serve-ui: no se pudo escuchar: " + std::string(listen_error->message);
        g_error_free(listen_error);
        return nullptr;
    }
    GSList* uris = soup_server_get_uris(impl->server);
    if (uris) impl->port = static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

    impl->origin = origin_of(settings.endpoint, impl->port);
    // Per port, so two served UIs on one host (cookies ignore the port) keep their own tokens.
    impl->cookie_name = "qvn_ui_" + std::to_string(impl->port);
    Json bridge_settings = settings.info.is_object() ? settings.info : Json::object();
    bridge_settings["path"] = kSocketPath;
    impl->bridge_script = std::string(kWsBridgeJs) + "(" + bridge_settings.dump() + ");\n";
    impl->settings = std::move(settings);

    // libsoup runs only the most specific path's handlers, so the socket path needs its own check.
    soup_server_add_early_handler(impl->server, nullptr, &Impl::check_request, impl.get(), nullptr);
    soup_server_add_early_handler(impl->server, kSocketPath, &Impl::check_request, impl.get(), nullptr);
    soup_server_add_handler(impl->server, nullptr, &Impl::serve, impl.get(), nullptr);
    soup_server_add_websocket_handler(impl->server, kSocketPath, impl->origin.c_str(), nullptr, &Impl::on_socket,
                                      impl.get(), nullptr);
    return std::unique_ptr<ServedUi>(new ServedUi(std::move(impl)));
}

ServedUi::ServedUi(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ServedUi::~ServedUi() = default;

std::string ServedUi::url() const { return m_impl->origin + "/index.html?token=" + m_impl->token; }
uint16_t ServedUi::port() const { return m_impl->port; }
void ServedUi::set_init_script(std::string script) { m_impl->init_script = std::move(script); }

void ServedUi::emit(const std::string& event, Json payload) {
    bool schedule = false;
    {
        std::lock_guard lock(m_impl->queue_mutex);
        m_impl->queued.push_back(Json::array({event, std::move(payload)}));
        schedule = !m_impl->flush_posted;
        m_impl->flush_posted = true;
    }
    if (schedule) {
        desktop::post_to_main([weak = std::weak_ptr<Impl>(m_impl)] {
            if (auto impl = weak.lock()) impl->flush();
        });
    }
}

}  // namespace qvn::http
