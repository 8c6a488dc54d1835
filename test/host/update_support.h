// Fixtures for the updater tests: temp dirs, minisign key pairs, a test certificate and a local HTTPS
// server running on its own GLib thread.
#pragma once

#include <glib.h>
#include <libsoup/soup.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvn::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Runs argv (no shell); fails the current test when it cannot start or exits non-zero.
std::string run(const std::vector<std::string>& argv);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
std::string base64(const std::string& data);

// A minisign key pair made by the minisign tool itself, without a password.
struct SigningKey {
    std::string pub_path, sec_path;
    std::string public_key_setting() const; // the key file base64-encoded, as the build setting holds it
    std::string sign(const std::string& data_path, bool legacy = false) const; // the signature file text
};
SigningKey make_signing_key(const TempDir& dir, const std::string& name);

// A self-signed certificate for 127.0.0.1, made with openssl.
struct TestCert {
    std::string cert_path, key_path;
};
TestCert make_test_cert(const TempDir& dir);

class HttpsServer {
public:
    struct Route {
        Route(unsigned s = 200, std::string b = {}, std::string loc = {})
            : status(s), body(std::move(b)), location(std::move(loc)) {}
        unsigned status;
        std::string body;
        std::string location; // sent as Location when set
    };
    explicit HttpsServer(const TestCert& cert);
    ~HttpsServer();
    void route(const std::string& path, Route r);
    std::string url(const std::string& path) const;       // https://127.0.0.1:port/path
    std::string plain_url(const std::string& path) const; // the same server over plain HTTP
    std::vector<std::string> requests() const;

private:
    static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer self);
    mutable std::mutex m_mutex;
    std::map<std::string, Route> m_routes;
    std::vector<std::string> m_requests;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    unsigned m_https_port = 0, m_http_port = 0;
    std::thread m_thread;
};

} // namespace qvn::test
