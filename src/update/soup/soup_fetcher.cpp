/*
 * Performs one blocking HTTP GET with libsoup and returns its status, reason phrase and body, with
 * the body held under a byte limit. Each call to get creates a private main context and a session
 * with 60-second timeouts. When a certificate file is configured, get also builds a TLS database
 * from it, and that database replaces the session's default trust. The message is sent
 * synchronously, and the final URI after libsoup's own redirects must have the https scheme. The
 * body is then read in 64 KiB chunks. GObject and GError ownership sits in unique_ptr deleters, so
 * every early return releases what was created so far.
 */
#include "update/soup/soup_fetcher.h"

#include <libsoup/soup.h>

#include <memory>

namespace qvn::update {
namespace {

// Lets std::unique_ptr hold one GObject reference and drop it with g_object_unref. Null is
// skipped, so the result of a failed constructor call can be wrapped without checking first.
struct GObjectDeleter {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectDeleter>;

struct ErrorDeleter {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};

// The blocking calls run on a private main context: the caller's thread may be a worker while the
// global default context belongs to the UI thread.
class PrivateContext {
public:
    // Pushing the new context as the thread default makes libsoup's synchronous calls iterate it.
    // The destructor pops before unreferencing, so the object has to be destroyed on the thread
    // that created it.
    PrivateContext() : m_context(g_main_context_new()) { g_main_context_push_thread_default(m_context); }
    ~PrivateContext() {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
    }
    PrivateContext(const PrivateContext&) = delete;
    PrivateContext& operator=(const PrivateContext&) = delete;

private:
    GMainContext* m_context;
};

// A null error still yields a message, using the fallback text.
std::string fetch_error(const std::string& url, const GError* error) {
    return "no se pudo descargar " + url + ": " + (error ? error->message : "error desconocido");
}

} // namespace

SoupFetcher::SoupFetcher(std::string ca_file) : m_ca_file(std::move(ca_file)) {}

Result<Response> SoupFetcher::get(const std::string& url, const std::string& accept, size_t max_bytes) {
    using Out = Result<Response>;
    PrivateContext context;
    GError* raw_error = nullptr;
    GPtr<SoupSession> session(soup_session_new_with_options("timeout", 60u, "idle-timeout", 60u, nullptr));
    if (!m_ca_file.empty()) {
        GPtr<GTlsDatabase> db(g_tls_file_database_new(m_ca_file.c_str(), &raw_error));
        std::unique_ptr<GError, ErrorDeleter> gerror(raw_error);
        if (!db) return error("no se pudo leer " + m_ca_file + ": " + gerror->message);
        soup_session_set_tls_database(session.get(), db.get());
    }

    GPtr<SoupMessage> msg(soup_message_new("GET", url.c_str()));
    if (!msg) return error("dirección inválida: " + url);
    soup_message_headers_replace(soup_message_get_request_headers(msg.get()), "Accept", accept.c_str());

    GPtr<GInputStream> stream(soup_session_send(session.get(), msg.get(), nullptr, &raw_error));
    std::unique_ptr<GError, ErrorDeleter> gerror(raw_error);
    if (!stream) return error(fetch_error(url, gerror.get()));

    // libsoup follows redirects on its own; a hop to plain HTTP would undo the HTTPS-only rule.
    GUri* final_uri = soup_message_get_uri(msg.get());
    if (!final_uri || g_strcmp0(g_uri_get_scheme(final_uri), "https") != 0)
        return error("el updater solo acepta direcciones HTTPS: " + url + " redirigió fuera de HTTPS");

    Response response;
    response.status = soup_message_get_status(msg.get());
    const char* reason = soup_message_get_reason_phrase(msg.get());
    // A null or empty reason from the server falls back to libsoup's standard phrase for the
    // status code.
    response.reason = (reason && *reason) ? reason : soup_status_get_phrase(response.status);

    char buf[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream.get(), buf, sizeof buf, nullptr, &raw_error);
        if (n < 0) {
            gerror.reset(raw_error);
            return error(fetch_error(url, gerror.get()));
        }
        if (n == 0) break;
        // The total is checked before appending. With max_bytes 1048576, a body of exactly 1048576
        // bytes is accepted and one more byte fails, so the string never grows past the limit.
        if (response.body.size() + static_cast<size_t>(n) > max_bytes)
            return error("no se pudo descargar " + url + ": la respuesta es demasiado grande");
        response.body.append(buf, static_cast<size_t>(n));
    }
    g_input_stream_close(stream.get(), nullptr, nullptr);
    return Out(std::move(response));
}

} // namespace qvn::update
