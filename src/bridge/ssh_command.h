// Argument lists of every ssh invocation the node bridge makes. Pure functions: no process is
// started here, so the exact order can be relied on by the transports and by provisioning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvn::bridge {

// "-T" and the three "-o" pairs, in the order every ssh command of the bridge passes them.
[[nodiscard]] std::vector<std::string> ssh_fixed_options();

// For the long-lived connections (kinds "ssh" and "sshfwd"): a link that goes silent without
// closing (a dropped network, a hung server) would otherwise keep its node shown connected for
// ever; with these ssh gives up within about a minute without an answer, which ends the
// connection and reports the node dead. Placed after the caller's extra arguments, since ssh keeps
// the first value it is given for an option and those may set their own.
[[nodiscard]] std::vector<std::string> ssh_liveness_options();

// Refuses a destination that ssh would read as an option (a leading "-"), since the destination
// can come from a synced node registry and "-oProxyCommand=..." would run a local command.
// Returns the error text, or nothing when the destination is usable.
[[nodiscard]] std::optional<std::string> bad_destination(const std::string& destination);

// Kind "ssh": fixed options, "-i key" when key is non-empty, extra args, liveness options,
// destination, remote command.
[[nodiscard]] std::vector<std::string> ssh_node_args(const std::string& destination, const std::string& key,
                                                     const std::vector<std::string>& extra,
                                                     const std::string& remote_command);

// The -L text: 127.0.0.1:L:127.0.0.1:R, ports in decimal.
[[nodiscard]] std::string tunnel_forward_text(std::uint16_t local_port, std::uint16_t remote_port);

// Kind "sshfwd": "-N", fixed options, ExitOnForwardFailure, -L forward, "-i key" when key is
// non-empty, extra args, liveness options, destination.
[[nodiscard]] std::vector<std::string> ssh_tunnel_args(const std::string& destination, std::uint16_t local_port,
                                                       std::uint16_t remote_port, const std::string& key,
                                                       const std::vector<std::string>& extra);

// Provisioning: fixed options, "-i key" when key is non-empty, destination, one remote command.
[[nodiscard]] std::vector<std::string> ssh_remote_command_args(const std::string& destination, const std::string& key,
                                                               const std::string& remote_command);

} // namespace qvn::bridge
