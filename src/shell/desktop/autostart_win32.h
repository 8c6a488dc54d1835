#pragma once
// What the Windows start-at-login entry holds, for those who write or check it.
#include <string>

namespace qvn::desktop {

// The Run value's data for `executable`: its path in quotes, so a path with spaces starts the
// program and not a prefix of it.
[[nodiscard]] std::wstring run_value_for(const std::wstring& executable);

} // namespace qvn::desktop
