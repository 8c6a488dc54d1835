#pragma once
// Start at login: the per-user XDG autostart entry "quorvane.desktop", which starts this
// executable with no arguments when the user's desktop session begins.
#include <filesystem>
#include <optional>
#include <string>

#include "sys/error.h"

namespace qvn::desktop {

// $XDG_CONFIG_HOME/autostart/quorvane.desktop, or ~/.config/autostart/quorvane.desktop.
[[nodiscard]] std::optional<std::filesystem::path> autostart_entry_path();

// Enabled means the entry exists and is not hidden (a desktop marks a switched-off entry Hidden);
// an entry that cannot be read is an error.
[[nodiscard]] Result<bool> autostart_is_enabled();

// Writes the entry for `executable` (this process's own executable when empty).
[[nodiscard]] Result<void> autostart_enable(const std::filesystem::path& executable = {});

// Removes the entry; an entry that does not exist is already disabled.
[[nodiscard]] Result<void> autostart_disable();

// The Exec value that starts `executable` with no arguments, quoted and escaped for a desktop
// entry file; nothing when the path cannot be represented (a line break in it).
[[nodiscard]] std::optional<std::string> desktop_exec_value(const std::string& executable);

} // namespace qvn::desktop
