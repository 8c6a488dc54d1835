// Opening the served page as the application's window: an Edge app window (its own profile, no
// browser chrome) when Edge is installed, else a tab of the user's default browser.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sys/error.h"

namespace qvn::win32 {

// msedge.exe as Windows would find it: the App Paths registration of the current user, then the
// machine's, then the folders Edge installs into. Only a path that names an existing file counts.
[[nodiscard]] std::optional<std::wstring> find_edge();

// The command line arguments after the program: an app window on `url` with the profile kept in
// `profile_dir`, skipping Edge's first-run pages.
[[nodiscard]] std::vector<std::wstring> edge_arguments(const std::wstring& url, const std::wstring& profile_dir);

enum class Opener { edge, default_browser };

// Opens `url` as described above; what opened it, or the system's text when nothing could. The
// started browser is not waited for: Edge hands a second launch to its running instance anyway,
// so the window is followed through its connection to the page, not through this process.
[[nodiscard]] Result<Opener> open_page(const std::string& url, const std::string& profile_dir);

} // namespace qvn::win32
