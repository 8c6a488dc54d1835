// Checking the release feed, and downloading, verifying and installing a newer build.
#pragma once

#include <optional>
#include <string>

#include "update/feed.h"
#include "update/fetch.h"
#include "update/minisign.h"
#include "update/result.h"
#include "update/version.h"

namespace qvn::update {

struct Settings {
    std::string endpoint;         // HTTPS URL of the release feed
    std::string public_key;       // minisign public key: the key file base64-encoded (or its text)
    std::string current_version;  // the running program's version
    std::string target;           // the key of "platforms" this build installs from
    std::string install_path;     // the file a verified download replaces (the running executable)
    std::string ca_file;          // trusted certificates for feed and download; empty: the system's
};

inline constexpr const char* kUpToDate = "ya está al día";

class Updater {
public:
    // Refuses settings that cannot work: a feed endpoint that is not HTTPS, an unreadable key or version.
    static Result<Updater> create(Settings settings);

    // The feed's release when it is newer than the running version; nullopt when it is not.
    Result<std::optional<Descriptor>> check(Fetcher& fetcher) const;

    // Downloads the package, verifies it against the public key and only then replaces install_path
    // (written beside it and renamed over it, so the old file stays whole until the new one is complete).
    Result<Unit> download_and_install(Fetcher& fetcher, const Descriptor& release) const;

private:
    Updater(Settings settings, PublicKey key, Version current)
        : m_settings(std::move(settings)), m_key(key), m_current(std::move(current)) {}
    Settings m_settings;
    PublicKey m_key;
    Version m_current;
};

// What `update_install` does: check, fail with "ya está al día" when nothing is newer, else install.
Result<Unit> install_update(const Settings& settings, Fetcher& fetcher);

// One pass of the check loop: the newer version's text, or nullopt (failures are not reported).
std::optional<std::string> newer_version(const Settings& settings, Fetcher& fetcher);

// The text a download answered with a non-2xx status fails with, e.g. for 404 Not Found.
std::string download_status_error(unsigned status, const std::string& reason);

}  // namespace qvn::update
