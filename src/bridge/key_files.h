// Key resolution: key text sent by the page becomes an owner-only key file for ssh "-i".
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "bridge/node_spec.h"
#include "sys/error.h"

namespace qvn::bridge {

// "<temp_dir>/qvn-keys".
std::string key_dir(const std::string& temp_dir);

// "key-" + id + "-" + 16 random hex digits + ".pem" ("x" without an id): fresh for every use, so
// two nodes (or two uses of one node) never share a file. An id that could leave the key directory
// or name something other than a plain file (path separators, NUL or other control characters) is
// refused.
[[nodiscard]] Result<std::string> key_file_name(const std::optional<std::string>& id);

// The key an ssh invocation uses: a file written from `keyData` for this one use, removed when
// its holder goes (the connection is up or failed, the command ended), or the user's own `key`
// file, which is never removed.
class ResolvedKey {
public:
    ResolvedKey() = default;
    ResolvedKey(std::string path, bool written) : m_path(std::move(path)), m_written(written) {}
    ~ResolvedKey();
    ResolvedKey(ResolvedKey&& other) noexcept;
    ResolvedKey& operator=(ResolvedKey&& other) noexcept;
    ResolvedKey(const ResolvedKey&) = delete;
    ResolvedKey& operator=(const ResolvedKey&) = delete;

    // The path for ssh "-i"; nothing when there is no key.
    std::optional<std::string> path() const { return m_path; }

private:
    void remove();
    std::optional<std::string> m_path;
    bool m_written = false;
};

// Writes a non-blank `keyData` to a fresh key file; else uses `key` when it is non-empty; else no
// key. `temp_dir` defaults to the user's temporary directory.
[[nodiscard]] Result<ResolvedKey> resolve_key(const NodeSpec& spec);
[[nodiscard]] Result<ResolvedKey> resolve_key(const NodeSpec& spec, const std::string& temp_dir);

} // namespace qvn::bridge
