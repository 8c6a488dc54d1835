// The application's updater on Windows, built from explicit settings (the build's, or a test's).
#pragma once

#include <memory>

#include "shell/shell.h"
#include "update/updater.h"

namespace qvn::update {

// check() reads the feed over WinHTTP; install() downloads and verifies the installer, starts it in
// passive mode and ends this process at once with exit code 0 (the installer starts the new version).
// install() returns only with the reason nothing was started.
std::unique_ptr<Updater> make_windows_updater(Settings settings);

} // namespace qvn::update
