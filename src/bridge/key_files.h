// Key resolution: key text sent by the page becomes an owner-only key file for ssh "-i".
#pragma once

#include <optional>
#include <string>

#include "bridge/node_spec.h"
#include "sys/error.h"

namespace qvn::bridge {

// "<temp_dir>/qvn-keys".
std::string key_dir(const std::string& temp_dir);

// "key-" + id + ".pem" ("x" without an id). An id that could leave the key directory or name
// something other than a plain file (path separators, NUL or other control characters) is refused.
[[nodiscard]] Result<std::string> key_file_name(const std::optional<std::string>& id);

// Writes a non-blank `keyData` to its key file and yields the path; else yields `key` when it is
// non-empty; else no key. `temp_dir` defaults to the user's temporary directory.
[[nodiscard]] Result<std::optional<std::string>> resolve_key(const NodeSpec& spec);
[[nodiscard]] Result<std::optional<std::string>> resolve_key(const NodeSpec& spec, const std::string& temp_dir);

} // namespace qvn::bridge
