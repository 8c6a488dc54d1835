// Per-user directories and the few careful file writes the host makes.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace qvn::sys {

// The current user's temporary directory ($TMPDIR, else /tmp).
std::string user_temp_dir();

// Where the host keeps its own data files ($XDG_DATA_HOME/quorvane, else ~/.local/share/quorvane).
std::string user_data_dir();

// Joins two path pieces with the platform separator.
std::string join_path(const std::string& dir, const std::string& name);

// Creates `path` with its missing parents; the last component is made owner-only. An existing
// directory is accepted only if it is a real directory (not a link) owned by the current user;
// its access is then narrowed to the owner.
[[nodiscard]] Result<void> ensure_private_dir(const std::string& path);

// Replaces `dir`/`name` by a new file readable and writable by the owner only, never following a
// link, and writes `content` completely. A partly written file stays in place.
[[nodiscard]] Result<void> write_private_file(const std::string& dir, const std::string& name,
                                              std::string_view content);

// Removes the file at `path`; one that is already gone is fine.
[[nodiscard]] Result<void> remove_file(const std::string& path);

// The whole content of the file at `path`, read on a close-on-exec descriptor.
[[nodiscard]] Result<std::string> read_file(const std::string& path);

// Writes `content` to a temporary file beside `path` and renames it over `path`, creating the
// missing parents first; `executable` adds the owner/group/other execute bits.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, std::string_view content, bool executable);

} // namespace qvn::sys
