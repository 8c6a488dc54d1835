// The per-process secret that tells the host's own page from anyone else who can reach the bridge.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace qvn::desktop {

// 32 random bytes as 64 lowercase hex digits, fresh at every call.
[[nodiscard]] Result<std::string> make_page_token();

// Compares in time that depends only on the lengths, so a guess learns nothing from timing.
bool token_matches(std::string_view candidate, std::string_view token);

} // namespace qvn::desktop
