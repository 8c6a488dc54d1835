/*
 * Turns a node description into an open connection: open_connection picks the transport from the
 * node's kind, and open_process_connection wraps a spawned child's stdin, stdout and stderr as the
 * connection's writer, output and errors.
 */
#include "bridge/connection.h"

#include "bridge/local_node.h"
#include "bridge/remote_transport.h"

namespace qvn::bridge {

Result<OpenedConnection> open_connection(const NodeSpec& spec) {
    switch (spec.node_kind()) {
    case NodeKind::ssh:
        return open_ssh_node(spec);
    case NodeKind::tcp:
        return open_tcp_node(spec);
    case NodeKind::sshfwd:
        return open_sshfwd_node(spec);
    // local only breaks out, so it and any kind value not listed above reach the local node below.
    case NodeKind::local:
        break;
    }
    return open_local_node(spec);
}

Result<OpenedConnection> open_process_connection(const sys::SpawnOptions& options) {
    auto spawned = sys::ChildProcess::spawn(options);
    if (!spawned) return error("no se pudo spawnear el nodo: " + spawned.error());
    OpenedConnection conn;
    conn.process = std::move(spawned.value());
    conn.writer = conn.process->take_stdin();
    if (!conn.writer) return error("sin stdin del proceso");
    conn.output = conn.process->take_stdout();
    if (!conn.output) return error("sin stdout del proceso");
    // Stderr is not checked, because the errors stream is optional.
    conn.errors = conn.process->take_stderr();
    return conn;
}

} // namespace qvn::bridge
