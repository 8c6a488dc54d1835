/*
 * Provides the updater test fixtures: a self-deleting temporary directory, a runner for external
 * tools, whole-file read and write, libsodium base64, minisign key pairs and signatures, an
 * openssl certificate, and a libsoup server. The server is built, listens and serves on its own
 * thread inside a private GMainContext. The test thread only registers routes and reads the
 * recorded requests, and both sides share them under one mutex. The constructor blocks until that
 * thread reports its ports or a failure, and the destructor quits the loop through the same
 * context before joining.
 */
#include "update_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <future>
#include <sstream>

namespace qvn::test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvn-update-XXXXXX").string();
    // g_mkdtemp replaces the XXXXXX in the buffer in place, so tmpl must stay writable and alive
    // until m_path copies the result.
    char* made = g_mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    m_path = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a removal failure from throwing out of the destructor.
    std::filesystem::remove_all(m_path, ec);
}

std::string run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    // The const_cast only adapts to the gchar** parameter, and the array must end with the nullptr
    // that g_spawn_sync reads as its terminator.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar *out = nullptr, *err = nullptr;
    gint status = 0;
    GError* error = nullptr;
    bool started =
        g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err, &status, &error);
    // Both outputs are copied before g_free; on a failed start they are null and become empty
    // strings.
    std::string stdout_text = out ? out : "", stderr_text = err ? err : "";
    g_free(out);
    g_free(err);
    if (!started) {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << error->message;
        g_error_free(error);
        return {};
    }
    // A non-zero exit records a failure with the captured stderr, but whatever stdout the tool
    // wrote is still returned.
    if (!g_spawn_check_wait_status(status, nullptr)) ADD_FAILURE() << argv[0] << " failed: " << stderr_text;
    return stdout_text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string base64(const std::string& data) {
    // The computed length has room for a NUL: 3 input bytes give 5, and the resize below keeps the
    // 4 characters.
    std::string out(sodium_base64_ENCODED_LEN(data.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

std::string SigningKey::public_key_setting() const { return base64(read_file(pub_path)); }

std::string SigningKey::sign(const std::string& data_path, bool legacy) const {
    // Every call writes the same sibling path, so signing the same file again overwrites it; the
    // text is read back before returning.
    std::string sig_path = data_path + ".minisig";
    std::vector<std::string> argv{"minisign", "-S", "-s",     sec_path, "-m",
                                  data_path,  "-x", sig_path, "-t",     "quorvane test release"};
    if (legacy) argv.push_back("-l");
    run(argv);
    return read_file(sig_path);
}

SigningKey make_signing_key(const TempDir& dir, const std::string& name) {
    SigningKey k{dir / (name + ".pub"), dir / (name + ".key")};
    // -W makes the secret key without a password, so sign runs without a prompt.
    run({"minisign", "-G", "-W", "-p", k.pub_path, "-s", k.sec_path});
    return k;
}

TestCert make_test_cert(const TempDir& dir) {
    TestCert c{dir / "cert.pem", dir / "key.pem"};
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", c.key_path, "-out",
         c.cert_path});
    return c;
}

HttpsServer::HttpsServer(const TestCert& cert) {
    std::promise<std::string> ready;
    auto started = ready.get_future();
    m_context = g_main_context_new();
    m_loop = g_main_loop_new(m_context, FALSE);
    // ready is captured by reference, which holds only because the constructor waits on its future
    // before returning; cert is copied, so the thread does not depend on the caller's object.
    m_thread = std::thread([this, cert, &ready] {
        // Making m_context the thread default lets the server attach its sources to the loop this
        // thread runs below.
        g_main_context_push_thread_default(m_context);
        GError* error = nullptr;
        GTlsCertificate* tls = g_tls_certificate_new_from_files(cert.cert_path.c_str(), cert.key_path.c_str(), &error);
        SoupServer* server = tls ? soup_server_new("tls-certificate", tls, nullptr) : nullptr;
        if (tls) g_object_unref(tls);
        bool ok = server != nullptr;
        GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
        // Listens on an OS-chosen port (0), first with TLS and then in plain HTTP; the first
        // failure stops the loop and keeps its GError for the report.
        for (bool https : {true, false}) {
            if (!ok) break;
            GSocketAddress* addr = g_inet_socket_address_new(loopback, 0);
            ok =
                soup_server_listen(server, addr, https ? SOUP_SERVER_LISTEN_HTTPS : SoupServerListenOptions(0), &error);
            g_object_unref(addr);
        }
        g_object_unref(loopback);
        if (ok) {
            soup_server_add_handler(server, nullptr, &HttpsServer::handle, this, nullptr);
            // g_slist_delete_link both advances and frees each list node, and each GUri is
            // released once its port has gone to the field matching its scheme.
            for (GSList* u = soup_server_get_uris(server); u; u = g_slist_delete_link(u, u)) {
                auto* uri = static_cast<GUri*>(u->data);
                (g_strcmp0(g_uri_get_scheme(uri), "https") == 0 ? m_https_port : m_http_port) = g_uri_get_port(uri);
                g_uri_unref(uri);
            }
        }
        // The ports are written before set_value, so the future hands them to the test thread; an
        // empty string means success.
        ready.set_value(ok ? std::string() : std::string(error ? error->message : "server failed"));
        if (error) g_error_free(error);
        // On failure the loop never runs, so the thread ends at once and the destructor only has
        // to join it.
        if (ok) g_main_loop_run(m_loop);
        if (server) {
            soup_server_disconnect(server);
            g_object_unref(server);
        }
        g_main_context_pop_thread_default(m_context);
    });
    std::string failure = started.get();
    if (!failure.empty()) ADD_FAILURE() << "test HTTPS server: " << failure;
}

HttpsServer::~HttpsServer() {
    // The quit runs through the server's own context so it reaches the loop on its thread; the
    // loop and context are released only after the join.
    g_main_context_invoke(
        m_context,
        [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        m_loop);
    if (m_thread.joinable()) m_thread.join();
    g_main_loop_unref(m_loop);
    g_main_context_unref(m_context);
}

void HttpsServer::route(const std::string& path, Route r) {
    // Routes are read by handle on the server thread, hence the lock; a repeated path replaces its
    // earlier route.
    std::lock_guard lock(m_mutex);
    m_routes[path] = std::move(r);
}

std::string HttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_https_port) + path;
}

std::string HttpsServer::plain_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(m_http_port) + path;
}

std::vector<std::string> HttpsServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void HttpsServer::handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self) {
    auto* server = static_cast<HttpsServer*>(self);
    std::lock_guard lock(server->m_mutex);
    const char* accept = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Accept");
    // Each request is logged as its path, a space and the Accept header, even when it ends in a
    // 404.
    server->m_requests.push_back(std::string(path) + " " + (accept ? accept : ""));
    // Matching is on the exact path, with no prefix rules.
    auto found = server->m_routes.find(path);
    if (found == server->m_routes.end()) {
        soup_server_message_set_status(msg, 404, nullptr);
        return;
    }
    const Route& r = found->second;
    soup_server_message_set_status(msg, r.status, nullptr);
    if (!r.location.empty())
        soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Location", r.location.c_str());
    // SOUP_MEMORY_COPY makes the response independent of the Route, which a later route call may
    // replace.
    soup_server_message_set_response(msg, "application/octet-stream", SOUP_MEMORY_COPY, r.body.data(), r.body.size());
}

} // namespace qvn::test
