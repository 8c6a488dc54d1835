// Starting a downloaded installer on Windows.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace qvn::update {

// The installer's flag for passive mode: it shows its progress, asks nothing, and starts the
// application again when it has finished.
inline constexpr const wchar_t* kPassiveFlag = L"/P";

// Writes `package` (an installer already verified) to a fresh file in the user's temporary folder
// and starts it in passive mode, without waiting for it. The system's text when either step fails;
// the file is then removed.
[[nodiscard]] Result<void> start_installer(std::string_view package);

} // namespace qvn::update
