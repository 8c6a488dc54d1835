// Kinds "ssh", "tcp" and "sshfwd": a node agent on another machine.
#pragma once

#include "bridge/connection.h"
#include "bridge/node_spec.h"

namespace qvn::bridge {

// ssh running the node agent remotely; lines over ssh's standard input and output.
[[nodiscard]] Result<OpenedConnection> open_ssh_node(const NodeSpec& spec);
// A TCP connection to a node agent daemon.
[[nodiscard]] Result<OpenedConnection> open_tcp_node(const NodeSpec& spec);
// An ssh tunnel process plus a TCP connection through it to the daemon.
[[nodiscard]] Result<OpenedConnection> open_sshfwd_node(const NodeSpec& spec);

} // namespace qvn::bridge
