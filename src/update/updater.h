// Checking the release feed, and downloading, verifying and installing a newer build.
#pragma once

#include <optional>
#include <string>

#include "update/feed.h"
#include "update/fetch.h"
#include "sys/error.h"

namespace qvn::update {

struct Settings {
    std::string endpoint;        // HTTPS URL of the release feed
    std::string public_key;      // minisign public key: the key file base64-encoded (or its text)
    std::string current_version; // the running program's version
    std::string target;          // the key of "platforms" this build installs from
    std::string install_path;    // the file a verified download replaces (the running executable)
    std::string ca_file;         // trusted certificates for feed and download; empty: the system's
};

inline constexpr const char* kUpToDate = "ya está al día";
inline constexpr const char* kNotConfigured = "las actualizaciones no están configuradas en esta compilación";

// The feed's release when it is newer than the running version, nullopt when it is not (no
// downgrade), or why the settings or the feed cannot be used (endpoint not HTTPS, bad key, ...).
Result<std::optional<Descriptor>> check_for_update(const Settings& settings, Fetcher& fetcher);

// A newer release and its package, already checked against the public key.
struct VerifiedPackage {
    Descriptor release;
    std::string bytes;
};

// The first half of `update_install`: check, fail with "ya está al día" when nothing is newer,
// download and verify against the public key. Nothing is written anywhere.
Result<VerifiedPackage> download_update(const Settings& settings, Fetcher& fetcher);

// What `update_install` does where the package is the program itself: download_update, and only
// then replace install_path (written beside it and renamed
// over it, so the old file stays whole until the new one is complete).
Result<void> install_update(const Settings& settings, Fetcher& fetcher);

// The text a download answered with a non-2xx status fails with, e.g. for 404 Not Found.
std::string download_status_error(unsigned status, const std::string& reason);

} // namespace qvn::update
