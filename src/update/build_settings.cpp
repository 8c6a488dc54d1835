/*
 * Fills updater Settings from values compiled in as macros, plus the running version and install
 * path moved in.
 */
#include "update/build_settings.h"

namespace qvn::update {

Settings build_settings(std::string current_version, std::string install_path) {
    Settings s;
    s.endpoint = QVN_UPDATE_ENDPOINT;
    s.public_key = QVN_UPDATE_PUBKEY;
    s.target = QVN_UPDATE_TARGET;
    s.ca_file = QVN_UPDATE_CA_FILE;
    s.current_version = std::move(current_version);
    s.install_path = std::move(install_path);
    return s;
}

} // namespace qvn::update
