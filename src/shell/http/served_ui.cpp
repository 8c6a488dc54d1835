// One HTTP + WebSocket server for every system. It is kept in this one file because its headers are
// slow to compile.
//
// Threads: everything below runs on the I/O thread except the command handler and the page count
// callback (UI thread, through post_to_main) and the replies and batches handed in from other
// threads (replies through the UI thread's queue, then posted to the I/O thread). Sessions own their sockets and live
// in the handlers in flight; the shared Core outlives the server only as long as a session or a task still holds it.
//
// Limits, so that a careless or hostile local client cannot exhaust the host: at most
// kMaxConnections open connections (past it a new one is closed at once); a request must arrive
// within the header time from the connection's start or from its first byte, and a kept-alive
// connection may idle six times as long; a page socket may hold a bounded number of bytes queued
// for sending, past which that page is dropped (its bridge reloads the page, which asks for its
// state again). Tests shorten the times and the queue through the environment:
//   QVN_SERVE_UI_TIMEOUT_MS     header time in milliseconds (default 10000; idle is 6 times it)
//   QVN_SERVE_UI_QUEUE_BYTES    bytes a page socket may have queued (default 64 MiB)
// An accept that fails (descriptors exhausted, most often) is retried after a short pause: the
// listener never gives up.

#ifdef _WIN32
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#endif

#include "shell/http/served_ui.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "shell/desktop/answer_once.h"
#include "shell/desktop/json_depth.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/page_token.h"
#include "shell/http/ws_bridge_js.h"

namespace qvn::http {
namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using namespace std::chrono_literals;

// A composer prompt carries its images inline, so one request can be several megabytes.
constexpr std::size_t kMaxRequestBytes = std::size_t(64) << 20;
// The page only reads: a request with a body is refused, so a small body is plenty.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
constexpr std::size_t kMaxBodyBytes = 64 * 1024;
constexpr std::size_t kMaxConnections = 256;
constexpr std::size_t kDefaultQueueBytes = std::size_t(64) << 20;
constexpr auto kAcceptRetry = 100ms;

// Batches are sent as {"events":[<items>,<items>...]}, the items of every batch queued behind a
// write joined into one message without copying the shared batch texts: a page that reads slower
// than lines come gets fewer, larger messages, and one that keeps up gets each batch at once.
constexpr std::string_view kEventsHead = "{\"events\":[";
constexpr std::string_view kEventsTail = "]}";
constexpr std::string_view kComma = ",";
// Past this a message takes no further batches; the next write starts a new one.
constexpr std::size_t kMaxJoinedBytes = std::size_t(1) << 20;

const char* const kNoToken = "acceso denegado: falta el token de esta sesión de quorvane";

struct Limits {
    std::chrono::milliseconds header{10000};
    std::chrono::milliseconds idle{60000};
    std::size_t queue_bytes = kDefaultQueueBytes;
};

unsigned long long env_number(const char* name, unsigned long long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    return end && *end == '\0' && value > 0 ? value : fallback;
}

Limits limits_from_environment() {
    Limits limits;
    limits.header = std::chrono::milliseconds(env_number("QVN_SERVE_UI_TIMEOUT_MS", 10000));
    limits.idle = limits.header * 6;
    limits.queue_bytes = static_cast<std::size_t>(env_number("QVN_SERVE_UI_QUEUE_BYTES", kDefaultQueueBytes));
    return limits;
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

class PageSocket;

// What the sessions, the queued UI tasks and the replies in flight share.
struct Core {
    ServedUiSettings settings;
    std::string token, origin, socket_path, bridge_script;
    Limits limits;
    // Set on the UI thread when the server goes away; tasks queued there check it before running.
    std::atomic<bool> closed{false};

    // I/O thread only.
    std::size_t connections = 0;
    std::vector<std::weak_ptr<PageSocket>> pages;

    // Hands `task` to the I/O thread; dropped once the server has stopped.
    template <class Task>
    void post(Task&& task) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_ioc) net::post(*m_ioc, std::forward<Task>(task));
    }
    void attach(net::io_context* ioc) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ioc = ioc;
    }

    std::string init_script() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_init_script;
    }
    void set_init_script(std::string script) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_init_script = std::move(script);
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

    // I/O thread: tells the UI thread how many pages are open now.
    void pages_changed(const std::shared_ptr<Core>& self) {
        if (!settings.on_page_count) return;
        const std::size_t count = pages.size();
        desktop::post_to_main([weak = std::weak_ptr<Core>(self), count] {
            auto core = weak.lock();
            if (core && !core->closed) core->settings.on_page_count(count);
        });
    }

private:
    mutable std::mutex m_mutex;
    net::io_context* m_ioc = nullptr;
    std::string m_init_script;
};

// One open connection, counted against kMaxConnections for as long as it lives.
class Slot {
public:
    explicit Slot(std::shared_ptr<Core> core) : m_core(std::move(core)) { ++m_core->connections; }
    ~Slot() {
        if (m_core) --m_core->connections;
    }
    Slot(Slot&& other) noexcept = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;

private:
    std::shared_ptr<Core> m_core;
};

// A message waiting to be sent to a page: a reply, or a batch of events wrapped on the way out.
struct Outgoing {
    std::shared_ptr<const std::string> text;
    bool events = false;
    std::size_t size() const { return text->size() + (events ? kEventsHead.size() + kEventsTail.size() : 0); }
    // The items of a batch, "[a,b]" without its brackets.
    std::string_view items() const { return std::string_view(*text).substr(1, text->size() - 2); }
};

// The bridge socket of one page.
class PageSocket : public std::enable_shared_from_this<PageSocket> {
public:
    PageSocket(beast::tcp_stream&& stream, std::shared_ptr<Core> core, Slot slot)
        : m_ws(std::move(stream)), m_core(std::move(core)), m_slot(std::move(slot)) {}

    ~PageSocket() { finish(); }

    void run(Request request) {
        // The socket's own timeouts take over from the HTTP ones: a page may stay quiet for hours.
        beast::get_lowest_layer(m_ws).expires_never();
        websocket::stream_base::timeout timeout = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeout.handshake_timeout = m_core->limits.header;
        m_ws.set_option(timeout);
        // Compressing bytes that never leave the machine only costs time.
        websocket::permessage_deflate deflate;
        deflate.server_enable = false;
        m_ws.set_option(deflate);
        m_ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(bhttp::field::server, "quorvane"); }));
        m_ws.read_message_max(kMaxRequestBytes);
        // One frame per message, written straight from the queued text.
        m_ws.auto_fragment(false);
        m_ws.text(true);
        m_ws.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                self->close_transport();
                return;
            }
            self->m_open = true;
            self->m_core->pages.push_back(self);
            self->m_core->pages_changed(self->m_core);
            self->read_next();
        });
    }

    // Queues a message. Past the queue's bound the page is not keeping up: it is dropped rather than
    // letting the host's memory grow with what it cannot read.
    void send(Outgoing message) {
        if (!m_open) return;
        if (m_queued > 0 && m_queued + message.size() > m_core->limits.queue_bytes) {
            std::cerr << "quorvane: una página de la interfaz servida no lee lo que se le envía (" << (m_queued >> 20)
                      << " MB en cola): se cierra su conexión y la página se recarga" << std::endl;
            finish();
            return;
        }
        m_queued += message.size();
        m_out.push_back(std::move(message));
        if (!m_writing) write_next();
    }

    void send_json(const Json& message) {
        send(Outgoing{std::make_shared<const std::string>(message.dump(-1, ' ', false, Json::error_handler_t::replace)),
                      false});
    }

private:
    void read_next() {
        m_ws.async_read(m_in, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) {
            finish();
            return;
        }
        if (m_ws.got_text()) {
            const std::string text = beast::buffers_to_string(m_in.data());
            m_in.consume(m_in.size());
            handle(text);
        } else {
            m_in.consume(m_in.size());
        }
        // One large prompt must not keep its buffer for the socket's whole life.
        if (m_in.capacity() > (std::size_t(1) << 20)) m_in.shrink_to_fit();
        if (m_open) read_next();
    }

    void handle(std::string_view text) {
        // A request that cannot be read still names its id where that is easy to find, so the
        // page's call settles with the error instead of waiting for ever.
        if (!desktop::nesting_within(text)) {
            send_json(Json{{"id", desktop::find_request_id(text)},
                           {"error", "solicitud inválida: anida demasiados niveles"}});
            return;
        }
        Json request;
        try {
            request = Json::parse(desktop::replace_lone_surrogates(text));
        } catch (const std::exception& e) {
            send_json(Json{{"id", desktop::find_request_id(text)},
                           {"error", std::string("solicitud inválida: ") + e.what()}});
            return;
        }
        if (!request.is_object() || !request.contains("id") || !request["command"].is_string()) {
            send_json(Json{{"id", request.is_object() && request.contains("id") ? request["id"] : nullptr},
                           {"error", "solicitud inválida: se esperan id y command"}});
            return;
        }
        Reply reply = make_reply(request["id"]);
        std::string command = request["command"].get<std::string>();
        Json args = request.contains("args") ? std::move(request["args"]) : Json::object();
        desktop::post_to_main([weak = std::weak_ptr<Core>(m_core), command = std::move(command), args = std::move(args),
                               reply = std::move(reply)] {
            auto core = weak.lock();
            // Gone with the server: the dropped reply has nobody left to answer.
            if (!core || core->closed) return;
            if (!core->settings.on_invoke) {
                reply(error("comando no permitido: " + command));
                return;
            }
            try {
                core->settings.on_invoke(command, args, reply);
            } catch (const std::exception& e) {
                // The handler's own failure still reaches the page as its error (unless it already answered).
                reply(error(e.what()));
            }
        });
    }

    // Answers on this socket: serialised on the answering thread, then passed through the UI thread's
    // queue before the I/O thread sends it, so an answer never overtakes the work the handler queued
    // there first (app_restart drops its reply and must replace the process before the page hears of it).
    Reply make_reply(Json id) {
        return desktop::AnswerOnce::reply(
            [core = std::weak_ptr<Core>(m_core), socket = weak_from_this(), id = std::move(id)](Result<Json> result) {
                const Json message = result ? Json{{"id", id}, {"result", std::move(result).value()}}
                                            : Json{{"id", id}, {"error", result.error()}};
                auto text =
                    std::make_shared<const std::string>(message.dump(-1, ' ', false, Json::error_handler_t::replace));
                desktop::post_to_main([core, socket, text = std::move(text)] {
                    auto owner = core.lock();
                    if (!owner || owner->closed) return;
                    owner->post([socket, text] {
                        if (auto open = socket.lock()) open->send(Outgoing{text, false});
                    });
                });
            });
    }

    void write_next() {
        m_writing = true;
        auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_written(ec); };
        if (!m_out.front().events) {
            m_in_flight = 1;
            m_ws.async_write(net::buffer(*m_out.front().text), std::move(done));
            return;
        }
        // The batches waiting at the front, in order, as one message.
        m_buffers.clear();
        m_buffers.push_back(net::buffer(kEventsHead.data(), kEventsHead.size()));
        std::size_t bytes = 0;
        m_in_flight = 0;
        for (const Outgoing& next : m_out) {
            if (!next.events || (m_in_flight > 0 && bytes + next.text->size() > kMaxJoinedBytes)) break;
            if (m_in_flight > 0) m_buffers.push_back(net::buffer(kComma.data(), kComma.size()));
            const std::string_view items = next.items();
            m_buffers.push_back(net::buffer(items.data(), items.size()));
            bytes += next.text->size();
            ++m_in_flight;
        }
        m_buffers.push_back(net::buffer(kEventsTail.data(), kEventsTail.size()));
        m_ws.async_write(m_buffers, std::move(done));
    }

    void on_written(beast::error_code ec) {
        m_writing = false;
        for (; m_in_flight > 0; --m_in_flight) {
            m_queued -= m_out.front().size();
            m_out.pop_front();
        }
        if (ec || !m_open) {
            finish();
            return;
        }
        if (!m_out.empty()) write_next();
    }

    // Ends the page's connection: it leaves the page list at once, and its queue goes with the
    // message being written (the write in flight still reads its text).
    void finish() {
        if (m_open) {
            m_open = false;
            auto& pages = m_core->pages;
            for (auto it = pages.begin(); it != pages.end();) {
                auto page = it->lock();
                it = (!page || page.get() == this) ? pages.erase(it) : it + 1;
            }
            m_core->pages_changed(m_core);
        }
        while (m_out.size() > (m_writing ? m_in_flight : 0u)) {
            m_queued -= m_out.back().size();
            m_out.pop_back();
        }
        close_transport();
    }

    void close_transport() { beast::get_lowest_layer(m_ws).close(); }

    websocket::stream<beast::tcp_stream> m_ws;
    std::shared_ptr<Core> m_core;
    Slot m_slot;
    beast::flat_buffer m_in;
    std::deque<Outgoing> m_out;
    // The first m_in_flight messages of m_out are being written, from m_buffers.
    std::size_t m_in_flight = 0;
    std::vector<net::const_buffer> m_buffers;
    std::size_t m_queued = 0;
    bool m_writing = false;
    bool m_open = false;
};

// One HTTP connection: requests one after another until it closes, times out or becomes a socket.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, std::shared_ptr<Core> core, Slot slot)
        : m_stream(std::move(socket)), m_core(std::move(core)), m_slot(std::move(slot)) {}

    void start() { read_request(); }

private:
    // Between kept-alive requests the connection may idle longer; once a request starts, it must
    // arrive whole within the header time.
    void wait_request() {
        if (m_buffer.size() > 0) {
            read_request();
            return;
        }
        m_stream.expires_after(m_core->limits.idle);
        m_stream.async_read_some(m_buffer.prepare(4096),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     if (ec) return self->close();
                                     self->m_buffer.commit(n);
                                     self->read_request();
                                 });
    }

    void read_request() {
        m_parser.emplace();
        m_parser->header_limit(kMaxHeaderBytes);
        m_parser->body_limit(kMaxBodyBytes);
        m_stream.expires_after(m_core->limits.header);
        bhttp::async_read(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->on_request(self->m_parser->release());
                          });
    }

    void on_request(Request request) {
        std::string_view target(request.target().data(), request.target().size());
        const std::string_view path = target.substr(0, target.find_first_of("?#"));
        const auto below = m_core->below_token(path);
        if (!below) return respond(text_response(request, bhttp::status::forbidden, kNoToken));
        if (path == m_core->socket_path) {
            const auto origin = request[bhttp::field::origin];
            if (origin.empty() || std::string_view(origin.data(), origin.size()) != m_core->origin)
                return respond(
                    text_response(request, bhttp::status::forbidden, "acceso denegado: origen no permitido"));
            if (!websocket::is_upgrade(request))
                return respond(text_response(request, bhttp::status::bad_request, "se espera una conexión WebSocket"));
            std::make_shared<PageSocket>(std::move(m_stream), m_core, std::move(m_slot))->run(std::move(request));
            return;
        }
        if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head)
            return respond(text_response(request, bhttp::status::method_not_allowed, "método no permitido"));
        try {
            respond(asset_response(request, std::string(*below)));
        } catch (const std::exception& e) {
            respond(text_response(request, bhttp::status::internal_server_error, e.what()));
        }
    }

    Response asset_response(const Request& request, const std::string& path) {
        if (path.empty() || path == "/") {
            Response res = text_response(request, bhttp::status::found, "");
            res.set(bhttp::field::location, "/" + m_core->token + "/index.html");
            return res;
        }
        std::optional<assets::Asset> asset;
        if (path == kBridgePath) {
            asset = assets::Asset{"text/javascript; charset=utf-8", m_core->bridge_script};
        } else if (path == kInitPath) {
            asset = assets::Asset{"text/javascript; charset=utf-8", m_core->init_script()};
        } else if (m_core->settings.find_asset) {
            asset = m_core->settings.find_asset(path);
            if (asset && path == "/index.html")
                asset->bytes = with_host_scripts(asset->bytes, !m_core->init_script().empty());
        }
        if (!asset) return text_response(request, bhttp::status::not_found, "no existe: " + path);
        Response res = make_response(request, bhttp::status::ok, asset->mime, std::move(asset->bytes));
        res.set(bhttp::field::cache_control, "no-store");
        res.set("X-Content-Type-Options", "nosniff");
        res.set("Referrer-Policy", "no-referrer");
        return res;
    }

    static Response make_response(const Request& request, bhttp::status status, const std::string& mime,
                                  std::string body) {
        Response res{status, request.version()};
        res.set(bhttp::field::server, "quorvane");
        res.set(bhttp::field::content_type, mime);
        res.keep_alive(request.keep_alive());
        res.body() = std::move(body);
        res.prepare_payload();
        // A HEAD answer tells the length without the bytes.
        if (request.method() == bhttp::verb::head) res.body().clear();
        return res;
    }

    static Response text_response(const Request& request, bhttp::status status, const std::string& text) {
        return make_response(request, status, "text/plain; charset=utf-8", text);
    }

    void respond(Response response) {
        auto res = std::make_shared<Response>(std::move(response));
        // A client that stops reading its answer holds the connection no longer than an idle one.
        m_stream.expires_after(m_core->limits.idle);
        bhttp::async_write(m_stream, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
            if (ec || res->need_eof()) return self->close();
            self->wait_request();
        });
    }

    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    std::shared_ptr<Core> m_core;
    Slot m_slot;
    beast::flat_buffer m_buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
};

} // namespace

struct ServedUi::Impl {
    // First, so it goes last: the sessions held by its handlers still use the sockets' services.
    net::io_context ioc{1};
    net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
    std::shared_ptr<Core> core = std::make_shared<Core>();
    tcp::acceptor acceptor{ioc};
    net::steady_timer retry{ioc};
    tcp protocol = tcp::v4();
    uint16_t port = 0;
    bool accept_failing = false;
    std::thread thread;

    ~Impl() {
        core->closed = true;
        core->attach(nullptr);
        ioc.stop();
        if (thread.joinable()) thread.join();
    }

    // The listening socket, never inherited by the processes the host starts (their lifetimes
    // would keep the port and the pages' connections open).
    Result<void> listen(const tcp::endpoint& endpoint) {
        protocol = endpoint.protocol();
        beast::error_code ec;
#ifdef _WIN32
        SOCKET native = ::WSASocketW(protocol.family(), SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
        if (native == INVALID_SOCKET) return error(std::to_string(::WSAGetLastError()));
        // Nobody else may bind the same port while the page is served from it.
        BOOL exclusive = TRUE;
        ::setsockopt(native, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                     sizeof exclusive);
        acceptor.assign(protocol, native, ec);
        if (ec) {
            ::closesocket(native);
            return error(ec.message());
        }
#else
        const int native = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (native < 0) return error(beast::error_code(errno, boost::system::system_category()).message());
        acceptor.assign(protocol, native, ec);
        if (ec) {
            ::close(native);
            return error(ec.message());
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.native_non_blocking(true, ec);
#endif
        acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) return error(ec.message());
        port = acceptor.local_endpoint(ec).port();
        return {};
    }

    void accept_next() {
#ifdef _WIN32
        acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
            if (ec == net::error::operation_aborted) return;
            if (ec) return retry_later(ec);
            const SOCKET native = socket.native_handle();
            ::SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0);
            admit(std::move(socket));
            accept_next();
        });
#else
        acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
            if (ec == net::error::operation_aborted) return;
            if (ec) return retry_later(ec);
            // A bounded turn, so that a flood of connections cannot starve the open pages.
            for (int turn = 0; turn < 64; ++turn) {
                const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
                    return retry_later(beast::error_code(errno, boost::system::system_category()));
                }
                tcp::socket socket(ioc);
                beast::error_code assigned;
                socket.assign(protocol, fd, assigned);
                if (assigned) {
                    ::close(fd);
                    continue;
                }
                admit(std::move(socket));
            }
            accept_next();
        });
#endif
    }

    // Descriptors run out when too many connections are open, here or anywhere in the process; the
    // pending ones wait in the backlog until some close.
    void retry_later(const beast::error_code& ec) {
        if (!accept_failing)
            std::cerr << "quorvane: la interfaz servida no pudo aceptar una conexión (" << ec.message()
                      << "); se reintenta" << std::endl;
        accept_failing = true;
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](beast::error_code waited) {
            if (!waited) accept_next();
        });
    }

    void admit(tcp::socket socket) {
        if (accept_failing) {
            std::cerr << "quorvane: la interfaz servida vuelve a aceptar conexiones" << std::endl;
            accept_failing = false;
        }
        beast::error_code ignored;
        if (core->connections >= kMaxConnections) {
            socket.close(ignored);
            return;
        }
        socket.set_option(tcp::no_delay(true), ignored);
        std::make_shared<HttpSession>(std::move(socket), core, Slot(core))->start();
    }

    void run() {
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (const std::exception& e) {
                std::cerr << "quorvane: error en la interfaz servida: " << e.what() << std::endl;
            }
        }
    }
};

Result<std::unique_ptr<ServedUi>> ServedUi::start(ServedUiSettings settings) {
    auto impl = std::make_unique<Impl>();
    Core& core = *impl->core;
    auto token = desktop::make_page_token();
    if (!token) return error("no se pudo generar el token de acceso: " + token.error());
    core.token = std::move(token).value();
    core.limits = limits_from_environment();

    beast::error_code ec;
    const auto address = net::ip::make_address(settings.endpoint.host, ec);
    if (ec) return error("--serve-ui: dirección inválida: " + settings.endpoint.host);
    auto listening = impl->listen(tcp::endpoint(address, settings.endpoint.port));
    if (!listening.ok()) return error("--serve-ui: no se pudo escuchar: " + listening.error());

    core.origin = origin_of(settings.endpoint, impl->port);
    core.socket_path = "/" + core.token + kSocketPath;
    Json bridge_settings = settings.info.is_object() ? settings.info : Json::object();
    bridge_settings["path"] = core.socket_path;
    core.bridge_script =
        std::string(reinterpret_cast<const char*>(qvn::kWsBridgeJs)) + "(" + bridge_settings.dump() + ");\n";
    core.settings = std::move(settings);
    core.attach(&impl->ioc);

    impl->accept_next();
    Impl* const running = impl.get();
    impl->thread = std::thread([running] { running->run(); });
    return std::unique_ptr<ServedUi>(new ServedUi(std::move(impl)));
}

ServedUi::ServedUi(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ServedUi::~ServedUi() = default;

std::string ServedUi::url() const { return m_impl->core->origin + "/" + m_impl->core->token + "/index.html"; }
uint16_t ServedUi::port() const { return m_impl->port; }
void ServedUi::set_init_script(std::string script) { m_impl->core->set_init_script(std::move(script)); }

void ServedUi::deliver(std::shared_ptr<const std::string> batch_text) {
    // Only a non-empty array joins others: "[]" would leave an empty item between two commas.
    if (!batch_text || batch_text->size() <= 2 || batch_text->front() != '[' || batch_text->back() != ']') return;
    auto& core = m_impl->core;
    core->post([core, text = std::move(batch_text)] {
        // Copies of the list: a page dropped while sending leaves it.
        const auto pages = core->pages;
        for (const auto& page : pages) {
            if (auto open = page.lock()) open->send(Outgoing{text, true});
        }
    });
}

} // namespace qvn::http
