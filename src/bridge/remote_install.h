// The three remote shell commands that install the node agent on a node host as a daemon.
#pragma once

#include <cstdint>
#include <string>

namespace qvn::bridge {

// Reads the agent script from standard input into ~/.qvn-node/qvn-node.cjs.
inline constexpr const char* k_upload_command = "mkdir -p ~/.qvn-node && cat > ~/.qvn-node/qvn-node.cjs";

// Prints the node path, or NO_NODE when a non-interactive shell finds no node on its PATH.
inline constexpr const char* k_node_check_command = "command -v node || echo NO_NODE";

// Starts the uploaded script in serve mode on 127.0.0.1:port, as a systemd service when systemd
// is running and the user is root, else as a background process logging to ~/.qvn-node/node.log.
// Prints one report line "systemd:<pid>" or "nohup:<pid>".
[[nodiscard]] std::string daemon_install_command(std::uint16_t port);

} // namespace qvn::bridge
