/*
 * Performs HTTPS GET requests over WinHTTP, following redirects itself and, when a CA file is
 * configured, checking the server against those roots alone. get loads the roots, opens a session
 * with a product/version user agent and 60-second timeouts, then loops over fetch_once, which has
 * WinHTTP's own redirect handling turned off. Each hop's Location is resolved against the current
 * address and must stay HTTPS, for up to ten redirects. fetch_once cracks the URL, sends the
 * request, runs check_private_roots on that connection before any body is read, and stops once
 * max_bytes would be exceeded. Every handle is owned by a unique_ptr with its matching close call.
 */
#include "update/win32/winhttp_fetcher.h"

// windows.h first: winhttp.h and wincrypt.h rely on its types.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/identity.h"
#include "update/win32/wide.h"

namespace qvn::update {
namespace {

// Ten redirects after the first request: hops 0 through 10 allow eleven requests before get gives
// up.
constexpr int kMaxRedirects = 10;

// Each closer skips null, so the result of a failed open can be wrapped directly.
struct InternetCloser {
    void operator()(HINTERNET h) const {
        if (h) WinHttpCloseHandle(h);
    }
};
using InternetHandle = std::unique_ptr<void, InternetCloser>;

struct StoreCloser {
    void operator()(HCERTSTORE s) const {
        if (s) CertCloseStore(s, 0);
    }
};
using StoreHandle = std::unique_ptr<void, StoreCloser>;

struct ChainCloser {
    void operator()(PCCERT_CHAIN_CONTEXT c) const {
        if (c) CertFreeCertificateChain(c);
    }
};
using ChainHandle = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainCloser>;

struct CertCloser {
    void operator()(PCCERT_CONTEXT c) const {
        if (c) CertFreeCertificateContext(c);
    }
};
using CertHandle = std::unique_ptr<const CERT_CONTEXT, CertCloser>;

// WinHTTP's own codes (12000 and up) have their texts in winhttp.dll, not in the system table.
std::string winhttp_error_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
    // With winhttp.dll loaded, both the module flag and the system flag are set, so WinHTTP's
    // table is searched and system codes still find their text. Otherwise only the system table is
    // used.
    if (module) flags |= FORMAT_MESSAGE_FROM_HMODULE;
    DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n ? narrow(std::wstring(text, n)) : std::string();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) message = "error de red";
    return message + " (os error " + std::to_string(code) + ")";
}

std::string fetch_error(const std::string& url, DWORD code) {
    return "no se pudo descargar " + url + ": " + winhttp_error_text(code);
}

// HTTP/2 and some servers send no reason phrase; the download error names one all the same.
const char* standard_reason(unsigned status) {
    static const std::pair<unsigned, const char*> phrases[] = {{200, "OK"},
                                                               {204, "No Content"},
                                                               {301, "Moved Permanently"},
                                                               {302, "Found"},
                                                               {304, "Not Modified"},
                                                               {307, "Temporary Redirect"},
                                                               {308, "Permanent Redirect"},
                                                               {400, "Bad Request"},
                                                               {401, "Unauthorized"},
                                                               {403, "Forbidden"},
                                                               {404, "Not Found"},
                                                               {410, "Gone"},
                                                               {429, "Too Many Requests"},
                                                               {500, "Internal Server Error"},
                                                               {502, "Bad Gateway"},
                                                               {503, "Service Unavailable"},
                                                               {504, "Gateway Timeout"}};
    for (const auto& [code, phrase] : phrases)
        if (code == status) return phrase;
    // An unlisted status gives an empty phrase, so the reason stays empty.
    return "";
}

// Queries the header twice. The first call, with no buffer, reports the size in bytes through
// ERROR_INSUFFICIENT_BUFFER, and any other outcome, including a missing header, gives an empty
// string. The second call sets size to the bytes written without the terminating null, and the
// resize drops that null.
std::wstring query_header(HINTERNET request, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size,
                             WINHTTP_NO_HEADER_INDEX))
        return {};
    value.resize(size / sizeof(wchar_t));
    return value;
}

// Checks only the scheme, case-insensitively. get applies it to every resolved redirect target.
bool starts_with_https(const std::wstring& url) {
    if (url.size() < 8) return false;
    std::wstring scheme = url.substr(0, 8);
    for (auto& c : scheme) c = static_cast<wchar_t>(towlower(c));
    return scheme == L"https://";
}

// Reads in 16 KiB chunks and fails once more than 1 MiB has accumulated, so a certificate file
// must stay within that. The handle is closed on every exit.
Result<std::string> read_whole_file(const std::string& path) {
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return error("no se pudo leer " + path + ": " + winhttp_error_text(GetLastError()));
    std::string data;
    char buf[16 * 1024];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            DWORD code = GetLastError();
            CloseHandle(file);
            return error("no se pudo leer " + path + ": " + winhttp_error_text(code));
        }
        if (n == 0) break;
        data.append(buf, n);
        if (data.size() > (1u << 20)) {
            CloseHandle(file);
            return error("no se pudo leer " + path + ": el archivo es demasiado grande");
        }
    }
    CloseHandle(file);
    return data;
}

// Every certificate of a PEM file, in a store of its own.
Result<StoreHandle> load_roots(const std::string& path) {
    auto text = read_whole_file(path);
    if (!text.ok()) return error(text.error());
    StoreHandle store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!store) return error("no se pudo leer " + path + ": " + winhttp_error_text(GetLastError()));
    static const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    const std::string& pem = text.value();
    size_t count = 0;
    // Scanning resumes after each END marker, and a BEGIN with no END ends the scan. A block that
    // fails to decode or add is skipped, and the function fails only when no certificate was added
    // at all.
    for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
        size_t stop = pem.find(end, at);
        if (stop == std::string::npos) break;
        std::string block = pem.substr(at, stop + end.size() - at);
        at = stop + end.size();
        DWORD size = 0;
        // The first call, with a null buffer, asks for the DER size. The second fills the buffer
        // and updates size with the length actually written.
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                  &size, nullptr, nullptr))
            continue;
        std::vector<BYTE> der(size);
        if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                                  der.data(), &size, nullptr, nullptr))
            continue;
        if (CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_ALWAYS,
                                             nullptr))
            ++count;
    }
    if (count == 0) return error("no se pudo leer " + path + ": no tiene certificados");
    return store;
}

// With private roots WinHTTP is told to accept an unknown authority, so the chain is checked here
// instead, against those roots only, with the same server-name rule WinHTTP applies. Runs on the
// connection the body will come from, before any of it is read.
Result<void> check_private_roots(HINTERNET request, const StoreHandle& roots, std::wstring host,
                                 const std::string& url) {
    PCCERT_CONTEXT raw_cert = nullptr;
    DWORD size = sizeof raw_cert;
    // The server certificate is taken from the request after the response headers arrive, and
    // CertHandle frees it.
    if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &raw_cert, &size) || !raw_cert)
        return error(fetch_error(url, GetLastError()));
    CertHandle cert(raw_cert);

    // The chain is built from the server's certificates and the private roots; the engine's own
    // roots play no part, since only a chain that ends in one of the private roots is accepted.
    // (An engine with exclusive roots would say the same more directly, but wine refuses it.)
    StoreHandle candidates(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
    // The loaded roots are added at priority 0 and the server's own store at priority 1. The chain
    // engine can therefore find the intermediates the server sent as well as the configured roots.
    if (!candidates || !CertAddStoreToCollection(candidates.get(), roots.get(), 0, 0) ||
        !CertAddStoreToCollection(candidates.get(), cert->hCertStore, 0, 1))
        return error("no se pudo verificar el certificado de " + url + ": " + winhttp_error_text(GetLastError()));
    // Requests server-authentication usage, so a certificate whose extended key usage excludes it
    // makes the chain fail.
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT raw_chain = nullptr;
    if (!CertGetCertificateChain(nullptr, cert.get(), nullptr, candidates.get(), &para, 0, nullptr, &raw_chain))
        return error("no se pudo verificar el certificado de " + url + ": " + winhttp_error_text(GetLastError()));
    ChainHandle chain(raw_chain);
    // The default engine does not know the private roots, so an untrusted root is expected.
    // Revocation that cannot be determined is let through as well. Any other chain error fails.
    const DWORD tolerated =
        CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    // Only the first simple chain is inspected. Its last element must match one of the loaded
    // roots exactly (CERT_FIND_EXISTING), so a chain that ends in any other certificate is refused
    // even if the engine builds it.
    const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
    PCCERT_CONTEXT top = simple && simple->cElement ? simple->rgpElement[simple->cElement - 1]->pCertContext : nullptr;
    CertHandle known(
        top ? CertFindCertificateInStore(roots.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, top, nullptr)
            : nullptr);
    if ((chain->TrustStatus.dwErrorStatus & ~tolerated) != 0 || !known)
        return error("el certificado de " + url + " no es de confianza: no lo firmó una autoridad configurada");

    // The SSL policy checks that the certificate names the host of this hop, which comes from the
    // cracked URL.
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = host.data();
    ssl.fdwChecks = SECURITY_FLAG_IGNORE_UNKNOWN_CA; // the root was checked above
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status))
        return error("no se pudo verificar el certificado de " + url + ": " + winhttp_error_text(GetLastError()));
    // CertVerifyCertificateChainPolicy can return TRUE while the policy fails, so the verdict is
    // read from status.dwError.
    if (status.dwError != 0)
        return error("el certificado de " + url + " no es de confianza: " + winhttp_error_text(status.dwError));
    return {};
}

// One request, no redirect followed: a 3xx comes back as it is, with its Location.
Result<Response> fetch_once(HINTERNET session, const std::string& url, const std::string& accept, size_t max_bytes,
                            const StoreHandle* roots, std::string* location) {
    std::wstring wide_url = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts)) return error("dirección inválida: " + url);
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return error("el updater solo acepta direcciones HTTPS: " + url);
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    InternetHandle connection(WinHttpConnect(session, host.c_str(), parts.nPort, 0));
    if (!connection) return error(fetch_error(url, GetLastError()));
    InternetHandle request(WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                              WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
    if (!request) return error(fetch_error(url, GetLastError()));
    // Redirects are followed by get(), which sees every hop's address and checks each server.
    DWORD redirects = WINHTTP_DISABLE_REDIRECTS;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &redirects, sizeof redirects))
        return error(fetch_error(url, GetLastError()));
    // With private roots, WinHTTP has to accept an unknown CA during the handshake.
    // check_private_roots then makes the trust decision once the headers are in, before the body
    // is read.
    if (roots) {
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags))
            return error(fetch_error(url, GetLastError()));
    }
    std::wstring accept_header = L"Accept: " + widen(accept);
    if (!WinHttpAddRequestHeaders(request.get(), accept_header.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return error(fetch_error(url, GetLastError()));

    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr))
        return error(fetch_error(url, GetLastError()));
    if (roots) {
        auto trusted = check_private_roots(request.get(), *roots, host, url);
        if (!trusted.ok()) return error(trusted.error());
    }

    Response response;
    DWORD status = 0, status_size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &status_size, WINHTTP_NO_HEADER_INDEX))
        return error(fetch_error(url, GetLastError()));
    response.status = status;
    response.reason = narrow(query_header(request.get(), WINHTTP_QUERY_STATUS_TEXT));
    if (response.reason.empty()) response.reason = standard_reason(status);
    // Location is read only for a 3xx status. A 3xx without Location leaves location empty, so its
    // body is read and returned, and get ends there.
    if (status >= 300 && status < 400) *location = narrow(query_header(request.get(), WINHTTP_QUERY_LOCATION));
    if (!location->empty()) return response;

    std::vector<char> buf(64 * 1024);
    for (;;) {
        DWORD n = 0;
        if (!WinHttpReadData(request.get(), buf.data(), static_cast<DWORD>(buf.size()), &n))
            return error(fetch_error(url, GetLastError()));
        if (n == 0) break;
        // The total is checked before appending, as in the libsoup fetcher, so the body never
        // exceeds max_bytes.
        if (response.body.size() + n > max_bytes)
            return error("no se pudo descargar " + url + ": la respuesta es demasiado grande");
        response.body.append(buf.data(), n);
    }
    return response;
}

// A Location against the address that sent it: absolute, or a path on the same server.
std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    size_t authority = base.find("://") + 3;
    size_t path_start = base.find('/', authority);
    std::string origin = base.substr(0, path_start);
    if (!location.empty() && location[0] == '/') return origin + location;
    std::string dir = path_start == std::string::npos ? "/" : base.substr(path_start, base.rfind('/') - path_start + 1);
    return origin + dir + location;
}

} // namespace

WinHttpFetcher::WinHttpFetcher(std::string ca_file) : m_ca_file(std::move(ca_file)) {}

Result<Response> WinHttpFetcher::get(const std::string& url, const std::string& accept, size_t max_bytes) {
    // The roots are read from the file on each call. A load failure ends the call before any
    // network access.
    std::optional<StoreHandle> roots;
    if (!m_ca_file.empty()) {
        auto loaded = load_roots(m_ca_file);
        if (!loaded.ok()) return error(loaded.error());
        roots = std::move(loaded).value();
    }
    std::wstring agent = widen(std::string(app::product_name) + "/" + app::version);
    InternetHandle session(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                       WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return error(fetch_error(url, GetLastError()));
    const int timeout_ms = 60 * 1000;
    // Sets the resolve, connect, send and receive timeouts to 60 seconds each. A failure here is
    // not checked.
    WinHttpSetTimeouts(session.get(), timeout_ms, timeout_ms, timeout_ms, timeout_ms);

    std::string current = url;
    for (int hop = 0; hop <= kMaxRedirects; ++hop) {
        std::string location;
        auto response = fetch_once(session.get(), current, accept, max_bytes, roots ? &*roots : nullptr, &location);
        // Returns an error, or any response that is not a redirect. Only a 3xx with a Location
        // continues the loop.
        if (!response.ok() || location.empty()) return response;
        std::string next = resolve_location(current, location);
        if (!starts_with_https(widen(next)))
            return error("el updater solo acepta direcciones HTTPS: " + url + " redirigió fuera de HTTPS");
        current = std::move(next);
    }
    return error("no se pudo descargar " + url + ": demasiadas redirecciones");
}

} // namespace qvn::update
