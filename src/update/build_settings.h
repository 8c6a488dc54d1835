// The updater settings fixed when the program is built (endpoint, key, platform, trusted certificates).
#pragma once

#include <string>

#include "update/updater.h"

namespace qvn::update {

[[nodiscard]] Settings build_settings(std::string current_version, std::string install_path);

} // namespace qvn::update
