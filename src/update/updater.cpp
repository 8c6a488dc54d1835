/*
 * Decides whether the release feed offers a newer build and, when asked, downloads, verifies and
 * installs it. Every public entry point first runs prepare, which rejects unusable settings and
 * parses the public key and the running version. check_with then fetches the feed through the
 * given Fetcher, requires a 2xx status and compares the feed's version with the current one.
 * download_update builds on that check: it fetches the package over HTTPS and keeps it only if the
 * signature matches. install_update writes those verified bytes to install_path. Feed and package
 * sizes are passed to the fetcher as max_bytes, 1 MiB and 512 MiB.
 */
#include "update/updater.h"

#include "update/minisign.h"
#include "sys/files.h"
#include "update/version.h"

#include <cctype>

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

// Compares the feed's version with the running one and returns nullopt unless the feed is strictly
// newer. For example, running 1.2.0 with a feed offering 1.2.0-rc.1 compares as -1 and yields
// nullopt.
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

} // namespace

// Wraps the text in backticks. For 404 and "Not Found" it gives `Download request failed with
// status: 404 Not Found`.
std::string download_status_error(unsigned status, const std::string& reason) {
    return "`Download request failed with status: " + std::to_string(status) + " " + reason + "`";
}

Result<std::optional<Descriptor>> check_for_update(const Settings& settings, Fetcher& fetcher) {
    auto prepared = prepare(settings);
    if (!prepared.ok()) return error(prepared.error());
    return check_with(settings, prepared.value(), fetcher);
}

Result<VerifiedPackage> download_update(const Settings& settings, Fetcher& fetcher) {
    auto prepared = prepare(settings);
    if (!prepared.ok()) return error(prepared.error());
    auto found = check_with(settings, prepared.value(), fetcher);
    if (!found.ok()) return error(found.error());
    // Having nothing newer is an error here, so callers of download and install get kUpToDate
    // instead of an empty package.
    if (!found.value()) return error(kUpToDate);
    const Descriptor& release = *found.value();

    // The release URL is checked on its own: it comes from the feed, and prepare vetted only the
    // endpoint.
    if (!is_https(release.url)) return error("el updater solo acepta direcciones HTTPS: " + release.url);
    auto response = fetcher.get(release.url, "application/octet-stream", kMaxPackageBytes);
    if (!response.ok()) return error(response.error());
    const Response& r = response.value();
    if (r.status < 200 || r.status > 299) return error(download_status_error(r.status, r.reason));
    // A value is returned only when the signature does not match. The body is moved out of the
    // response only after it passes.
    if (auto bad = verify_signature(prepared.value().key, release.signature, r.body)) return error(*bad);
    return VerifiedPackage{release, std::move(response).value().body};
}

Result<void> install_update(const Settings& settings, Fetcher& fetcher) {
    auto package = download_update(settings, fetcher);
    if (!package.ok()) return error(package.error());
    // This check runs after the download and verification, so an empty install_path fails only
    // once a valid package is in hand.
    if (settings.install_path.empty()) return error("no se pudo instalar la actualización: destino desconocido");
    // Written beside the program and renamed over it: a crash leaves the old program or the whole new one.
    auto written = sys::write_file_atomic(settings.install_path, package.value().bytes, /*executable=*/true);
    if (!written.ok()) return error("no se pudo instalar la actualización: " + written.error());
    return {};
}

} // namespace qvn::update
