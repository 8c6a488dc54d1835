// What opening a node connection yields, whatever its kind; the pool takes it from here.
#pragma once

#include <memory>

#include "bridge/node_spec.h"
#include "sys/error.h"
#include "sys/process.h"
#include "sys/stream.h"

namespace qvn::bridge {

struct OpenedConnection {
    std::unique_ptr<sys::ChildProcess> process; // none for tcp
    std::unique_ptr<sys::WriteStream> writer;   // where node_send writes
    std::unique_ptr<sys::ReadStream> output;    // lines become "node-msg"; its end is "node-dead"
    std::unique_ptr<sys::ReadStream> errors;    // optional; lines become "node-err"
};

// Opens the connection the NodeSpec's kind asks for: the remote transports for "ssh", "tcp" and
// "sshfwd", the local node process for every other kind.
[[nodiscard]] Result<OpenedConnection> open_connection(const NodeSpec& spec);

// Starts a process with three pipes and turns it into a connection (local node, ssh node).
// Failure texts: "no se pudo spawnear el nodo: " + description, "sin stdin del proceso",
// "sin stdout del proceso".
[[nodiscard]] Result<OpenedConnection> open_process_connection(const sys::SpawnOptions& options);

} // namespace qvn::bridge
