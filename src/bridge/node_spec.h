// The node description (NodeSpec) the page passes to node_connect and node_provision, and the defaults
// the bridge applies to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sys/error.h"

namespace qvn::bridge {

inline constexpr std::uint16_t default_daemon_port = 7901;
inline constexpr const char* default_node_command = "qvn-node";
inline constexpr const char* default_tcp_host = "127.0.0.1";

enum class NodeKind { local, ssh, tcp, sshfwd };

// Every field is optional; a JSON null counts as missing.
struct NodeSpec {
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> kind;
    std::optional<std::string> cmd;
    std::optional<std::string> ssh;
    std::optional<std::string> key;
    std::optional<std::string> cwd;
    std::optional<std::vector<std::string>> args;
    std::optional<std::uint16_t> port;
    std::optional<std::string> key_data; // "keyData" on the wire

    // Exact, case-sensitive: anything but "ssh", "tcp" and "sshfwd" is a local node.
    NodeKind node_kind() const;
    std::uint16_t effective_port() const { return port.value_or(default_daemon_port); }
    // `ssh` even when empty, else 127.0.0.1.
    std::string tcp_host() const { return ssh.value_or(default_tcp_host); }
    // `cmd` unless missing or empty.
    std::string command() const { return cmd && !cmd->empty() ? *cmd : default_node_command; }
    // `id` unless missing or empty.
    std::optional<std::string> given_id() const;
};

// Whether two records open the same connection: every field but the display name.
bool same_connection(const NodeSpec& a, const NodeSpec& b);

// Reads the record; a wrong JSON type yields an error text naming the field. Unknown keys are
// ignored.
[[nodiscard]] Result<NodeSpec> read_node_spec(const nlohmann::json& value);

} // namespace qvn::bridge
