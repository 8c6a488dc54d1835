#include "update/updater.h"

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
Result<Unit> replace_file(const std::filesystem::path& target, const std::string& bytes) {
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
        if (!out) return Result<Unit>::failure(os_error(temp.string(), std::error_code(errno, std::generic_category())));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            auto err = std::error_code(errno, std::generic_category());
            fs::remove(temp, ec);
            return Result<Unit>::failure(os_error(temp.string(), err));
        }
    }
    fs::permissions(temp, perms, ec);
    if (!ec) fs::rename(temp, target, ec);
    if (ec) {
        auto err = ec;
        fs::remove(temp, ec);
        return Result<Unit>::failure(os_error(target.string(), err));
    }
    return Result<Unit>::success({});
}

}  // namespace

std::string download_status_error(unsigned status, const std::string& reason) {
    return "`Download request failed with status: " + std::to_string(status) + " " + reason + "`";
}

Result<Updater> Updater::create(Settings settings) {
    if (!is_https(settings.endpoint))
        return Result<Updater>::failure("el updater solo acepta direcciones HTTPS: " + settings.endpoint);
    std::string error;
    auto key = parse_public_key(settings.public_key, &error);
    if (!key) return Result<Updater>::failure(error);
    auto current = parse_version(settings.current_version);
    if (!current) return Result<Updater>::failure("versión actual no reconocida: " + settings.current_version);
    if (settings.target.empty()) return Result<Updater>::failure("el updater no tiene plataforma configurada");
    return Result<Updater>::success(Updater(std::move(settings), *key, std::move(*current)));
}

Result<std::optional<Descriptor>> Updater::check(Fetcher& fetcher) const {
    using Out = Result<std::optional<Descriptor>>;
    auto response = fetcher.get(m_settings.endpoint, "application/json", kMaxFeedBytes);
    if (!response.ok()) return Out::failure(response.error());
    const Response& r = response.value();
    if (r.status < 200 || r.status > 299)
        return Out::failure("el feed de versiones respondió " + std::to_string(r.status) + " " + r.reason);
    auto feed = parse_feed(r.body, m_settings.target);
    if (!feed.ok()) return Out::failure(feed.error());
    // parse_feed already refused an unreadable version.
    if (compare_versions(*parse_version(feed.value().version), m_current) <= 0) return Out::success(std::nullopt);
    return Out::success(feed.value());
}

Result<Unit> Updater::download_and_install(Fetcher& fetcher, const Descriptor& release) const {
    if (!is_https(release.url))
        return Result<Unit>::failure("el updater solo acepta direcciones HTTPS: " + release.url);
    auto response = fetcher.get(release.url, "application/octet-stream", kMaxPackageBytes);
    if (!response.ok()) return Result<Unit>::failure(response.error());
    const Response& r = response.value();
    if (r.status < 200 || r.status > 299) return Result<Unit>::failure(download_status_error(r.status, r.reason));
    if (auto bad = verify_signature(m_key, release.signature, r.body)) return Result<Unit>::failure(*bad);
    if (m_settings.install_path.empty())
        return Result<Unit>::failure("no se pudo instalar la actualización: destino desconocido");
    return replace_file(m_settings.install_path, r.body);
}

Result<Unit> install_update(const Settings& settings, Fetcher& fetcher) {
    auto updater = Updater::create(settings);
    if (!updater.ok()) return Result<Unit>::failure(updater.error());
    auto found = updater.value().check(fetcher);
    if (!found.ok()) return Result<Unit>::failure(found.error());
    if (!found.value()) return Result<Unit>::failure(kUpToDate);
    return updater.value().download_and_install(fetcher, *found.value());
}

std::optional<std::string> newer_version(const Settings& settings, Fetcher& fetcher) {
    auto updater = Updater::create(settings);
    if (!updater.ok()) return std::nullopt;
    auto found = updater.value().check(fetcher);
    if (!found.ok() || !found.value()) return std::nullopt;
    return found.value()->version;
}

}  // namespace qvn::update
