#include "bridge/remote_transport.h"

namespace qvn::bridge {

Result<OpenedConnection> open_ssh_node(const NodeSpec&) { return error("transporte ssh todavía no disponible"); }

Result<OpenedConnection> open_tcp_node(const NodeSpec&) { return error("transporte tcp todavía no disponible"); }

Result<OpenedConnection> open_sshfwd_node(const NodeSpec&) { return error("transporte sshfwd todavía no disponible"); }

} // namespace qvn::bridge
