// The pool of open node connections and the line bridge between them and the page.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge/connection.h"
#include "bridge/line_reader.h"
#include "bridge/node_spec.h"
#include "sys/error.h"

namespace qvn::bridge {

// Where the bridge's events go ("node-msg", "node-err", "node-dead"). Called from reader threads;
// a delivery failure is the sink's own business.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, nlohmann::json&& payload) = 0;
    // Lines one read of a node's stream completed, framed as ["node-msg" or "node-err",
    // {"nodeId", "line"}] items. May block: the node's stream is not read meanwhile, which is how
    // a page that falls behind holds back the node instead of the host queueing without bound.
    virtual void emit_lines(FramedLines&& lines) = 0;
};

// Opens a connection for a spec; the default is open_connection (all kinds).
using ConnectionOpener = std::function<Result<OpenedConnection>(const NodeSpec&)>;

class NodePool {
public:
    explicit NodePool(std::shared_ptr<EventSink> sink, ConnectionOpener opener = open_connection);
    // Closes what is left without terminating it, as the end of the host process would.
    ~NodePool();
    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // Opens a connection under the NodeSpec's id (or "n1", "n2", ... when it has none) and starts its
    // readers; yields the id. An id already open for the same connection (same_connection) yields
    // that id and leaves the node as it is: a page that reloaded finds its nodes again. Errors:
    // "pool bloqueado", "el nodo '<id>' ya está conectado" (another connection holds the id), or the
    // opening error of the kind.
    [[nodiscard]] Result<std::string> connect(const NodeSpec& spec);

    // Queues `line` + LF on the node's writer; `done` gets the outcome, at once for "pool
    // bloqueado" / "nodo '<id>' no conectado", else from the writer's thread when written. Lines
    // sent to one node are written in call order and never interleave.
    void send(const std::string& id, std::string line, std::function<void(Result<void>)> done);
    // The same, waiting for the outcome.
    [[nodiscard]] Result<void> send(const std::string& id, std::string line);

    // Removes the node, closes its writer and terminates its process; no "node-dead" follows.
    // An id that is not connected is fine. Error: "pool bloqueado". The removal happens before
    // this returns; `done` runs once the process has ended (from a thread of its own when there
    // is a process to wait for), so a node that is slow to die holds up nothing else.
    void disconnect(const std::string& id, std::function<void(Result<void>)> done);
    // The same, waiting for the end of the process.
    [[nodiscard]] Result<void> disconnect(const std::string& id);

    // Empties the pool and stops every connection (the tray's quit).
    void stop_all();

    [[nodiscard]] bool is_connected(const std::string& id) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qvn::bridge
