// The Windows backend: the page served on loopback and shown in an Edge app window (or the default
// browser), the tray with its menu and balloons, the Run key, and one instance per session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qvn::win32 {

// `serve_ui` is the HOST:PORT of --serve-ui: serve the page there and open nothing (no window,
// no tray, no single-instance rule). Without it the page gets a free loopback port and a window.
// `argv` is the whole command line, kept for restart.
[[nodiscard]] Result<std::unique_ptr<Shell>> make_win32_shell(const std::optional<std::string>& serve_ui,
                                                              const std::vector<std::string>& argv);

} // namespace qvn::win32
