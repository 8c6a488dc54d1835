#include "update/updater.h"

#include "update/minisign.h"
#include "update/version.h"

#include <sodium.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace qvn::update {
namespace {

constexpr size_t kMaxFeedBytes = 1 << 20;
constexpr size_t kMaxPackageBytes = size_t(512) << 20;

bool is_https(const std::string& url) {
    if (url.size() < 8) return false;
    std::string scheme = url.substr(0, 8);
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https://" && url.size() > 8;
}

std::string os_error(const std::string& what, const std::error_code& ec) {
    return "no se pudo instalar la actualización: " + what + ": " + ec.message() + " (os error " +
           std::to_string(ec.value()) + ")";
}

// Writes `bytes` to a fresh file beside `target` and renames it over `target`: on one file system the
// rename is atomic, so a crash leaves either the old program or the complete new one.
Result<void> replace_file(const std::filesystem::path& target, const std::string& bytes) {
    namespace fs = std::filesystem;
    std::error_code ec;
    unsigned char salt[6];
    randombytes_buf(salt, sizeof salt);
    char hex[sizeof salt * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, salt, sizeof salt);
    fs::path temp = target.parent_path() / ("." + target.filename().string() + ".update-" + hex);

    fs::perms perms = fs::status(target, ec).permissions();
    if (ec || perms == fs::perms::unknown) {
        perms = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec;
        ec.clear();
    }
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return error(os_error(temp.string(), std::error_code(errno, std::generic_category())));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            auto err = std::error_code(errno, std::generic_category());
            fs::remove(temp, ec);
            return error(os_error(temp.string(), err));
        }
    }
    fs::permissions(temp, perms, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        auto err = ec;
        fs::remove(temp, ec);
        return error(os_error(target.string(), err));
    }
    return Result<void>();
}

}  // namespace

std::string download_status_error(unsigned status, const std::string& reason) {
    return "`Download request failed with status: " + std::to_string(status) + " " + reason + "`";
}

namespace {

struct Prepared {
    PublicKey key;
    Version current;
};

// Refuses settings that cannot work: a feed endpoint that is not HTTPS, an unreadable key or version.
Result<Prepared> prepare(const Settings& settings) {
    if (settings.endpoint.empty()) return error(kNotConfigured);
    if (!is_https(settings.endpoint)) return error("el updater solo acepta direcciones HTTPS: " + settings.endpoint);
    std::string why;
    auto key = parse_public_key(settings.public_key, &why);
    if (!key) return error(why);
    auto current = parse_version(settings.current_version);
    if (!current) return error("versión actual no reconocida: " + settings.current_version);
    if (settings.target.empty()) return error("el updater no tiene plataforma configurada");
    return Prepared{*key, std::move(*current)};
}

Result<std::optional<Descriptor>> check_with(const Settings& settings, const Prepared& prepared, Fetcher& fetcher) {
    using Out = Result<std::optional<Descriptor>>;
    auto response = fetcher.get(settings.endpoint, "application/json", kMaxFeedBytes);
    if (!response.ok()) return error(response.error());
    const Response& r = response.value();
    if (r.status < 200 || r.status > 299)
        return error("el feed de versiones respondió " + std::to_string(r.status) + " " + r.reason);
    auto feed = parse_feed(r.body, settings.target);
    if (!feed.ok()) return error(feed.error());
    // parse_feed already refused an unreadable version.
    if (compare_versions(*parse_version(feed.value().version), prepared.current) <= 0) return Out(std::nullopt);
    return Out(feed.value());
}

}  // namespace

Result<std::optional<Descriptor>> check_for_update(const Settings& settings, Fetcher& fetcher) {
    auto prepared = prepare(settings);
    if (!prepared.ok()) return error(prepared.error());
    return check_with(settings, prepared.value(), fetcher);
}

Result<void> install_update(const Settings& settings, Fetcher& fetcher) {
    auto prepared = prepare(settings);
    if (!prepared.ok()) return error(prepared.error());
    auto found = check_with(settings, prepared.value(), fetcher);
    if (!found.ok()) return error(found.error());
    if (!found.value()) return error(kUpToDate);
    const Descriptor& release = *found.value();

    if (!is_https(release.url)) return error("el updater solo acepta direcciones HTTPS: " + release.url);
    auto response = fetcher.get(release.url, "application/octet-stream", kMaxPackageBytes);
    if (!response.ok()) return error(response.error());
    const Response& r = response.value();
    if (r.status < 200 || r.status > 299) return error(download_status_error(r.status, r.reason));
    if (auto bad = verify_signature(prepared.value().key, release.signature, r.body)) return error(*bad);
    if (settings.install_path.empty()) return error("no se pudo instalar la actualización: destino desconocido");
    return replace_file(settings.install_path, r.body);
}

}  // namespace qvn::update
