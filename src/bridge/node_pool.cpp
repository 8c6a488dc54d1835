#include "bridge/node_pool.h"

#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridge/line_reader.h"
#include "bridge/line_writer.h"

namespace qvn::bridge {

namespace {

const char* const pool_broken = "pool bloqueado";

struct Entry {
    std::uint64_t serial = 0; // tells a reconnected id from the connection a reader was started for
    NodeSpec spec;
    std::unique_ptr<sys::ChildProcess> process;
    std::shared_ptr<LineWriter> writer;
};

// Closes the handles; the process, if any, keeps running.
void release(Entry& entry) {
    if (entry.writer) entry.writer->close();
    entry.process.reset();
}

// Closes the writer and ends the process, waiting for it; results are ignored.
void stop(Entry& entry) {
    if (entry.writer) entry.writer->close();
    if (entry.process) {
        (void)entry.process->terminate();
        (void)entry.process->wait();
    }
    entry.process.reset();
}

} // namespace

struct NodePool::State {
    mutable std::mutex mutex;
    bool broken = false; // set when a holder failed abnormally; stays set for the run
    std::unordered_map<std::string, Entry> connections;
    std::atomic<std::uint64_t> id_counter{0};
    std::atomic<std::uint64_t> serial_counter{0};
    std::shared_ptr<EventSink> sink;
    ConnectionOpener opener;
};

namespace {

// The pool lock with its broken mark: an exception leaving the locked section marks the pool.
class PoolLock {
public:
    explicit PoolLock(NodePool::State& state)
        : m_state(state), m_lock(state.mutex), m_exceptions(std::uncaught_exceptions()) {}
    ~PoolLock() {
        if (std::uncaught_exceptions() > m_exceptions) m_state.broken = true;
    }
    bool broken() const { return m_state.broken; }

private:
    NodePool::State& m_state;
    std::lock_guard<std::mutex> m_lock;
    int m_exceptions;
};

// What comes before a line's text in each of the node's framed items; the line's closing quote,
// the payload's and the item's brackets follow it.
std::string item_prefix(const char* event, const std::string& id) {
    return std::string("[\"") + event +
           "\",{\"nodeId\":" + nlohmann::json(id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           ",\"line\":\"";
}
constexpr std::string_view item_suffix = "\"}]";

StreamEnd relay_lines(NodePool::State& state, const char* event, const std::string& id, sys::ReadStream& in) {
    const std::string prefix = item_prefix(event, id);
    return read_framed_lines(in, prefix, item_suffix,
                             [&](FramedLines&& lines) { state.sink->emit_lines(std::move(lines)); });
}

void run_output_reader(std::shared_ptr<NodePool::State> state, std::string id, std::uint64_t serial,
                       std::unique_ptr<sys::ReadStream> out) {
    try {
        relay_lines(*state, "node-msg", id, *out);
    } catch (...) {
        // A sink that fails ends the reading like a read error would; the end step still runs.
    }
    try {
        out.reset();
        std::optional<Entry> removed;
        {
            PoolLock lock(*state);
            if (lock.broken()) return;
            const auto it = state->connections.find(id);
            if (it != state->connections.end() && it->second.serial == serial) {
                removed = std::move(it->second);
                state->connections.erase(it);
            }
        }
        if (!removed) return;
        if (removed->process) {
            (void)removed->process->terminate();
            (void)removed->process->wait();
        }
        nlohmann::json payload = nlohmann::json::object();
        payload["nodeId"] = id;
        state->sink->emit("node-dead", std::move(payload));
        release(*removed);
    } catch (...) {
        // Thread boundary: nothing more can be done for this connection.
    }
}

void run_error_reader(std::shared_ptr<NodePool::State> state, std::string id, std::unique_ptr<sys::ReadStream> err) {
    try {
        const StreamEnd end = relay_lines(*state, "node-err", id, *err);
        if (end == StreamEnd::invalid_utf8) {
            // Relaying stops, but the stream is still read to its end: closing it would make the
            // node's next log line fail (EPIPE, or SIGPIPE and death) while its output goes on.
            char discard[line_read_buffer];
            for (;;) {
                auto got = err->read(discard, sizeof discard);
                if (!got || got.value() == 0) break;
            }
        }
    } catch (...) {
        // Thread boundary: error lines simply stop.
    }
}

} // namespace

NodePool::NodePool(std::shared_ptr<EventSink> sink, ConnectionOpener opener) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
    m_state->opener = std::move(opener);
}

NodePool::~NodePool() {
    std::unordered_map<std::string, Entry> left;
    {
        std::lock_guard lock(m_state->mutex);
        left.swap(m_state->connections);
    }
    for (auto& [id, entry] : left) release(entry);
}

Result<std::string> NodePool::connect(const NodeSpec& spec) {
    std::string id;
    if (auto given = spec.given_id()) {
        id = *given;
    } else {
        id = "n" + std::to_string(++m_state->id_counter);
    }

    const auto held_by = [&](const Entry& held) -> Result<std::string> {
        if (same_connection(held.spec, spec)) return id;
        return error("el nodo '" + id + "' ya está conectado");
    };
    {
        PoolLock lock(*m_state);
        if (lock.broken()) return error(pool_broken);
        const auto it = m_state->connections.find(id);
        if (it != m_state->connections.end()) return held_by(it->second);
    }

    // Opening may take seconds (an ssh tunnel); the pool stays usable meanwhile.
    auto opened = m_state->opener(spec);
    if (!opened) return Error{opened.error()};
    OpenedConnection conn = std::move(opened.value());

    Entry entry;
    entry.serial = ++m_state->serial_counter;
    entry.spec = spec;
    entry.process = std::move(conn.process);
    try {
        entry.writer = LineWriter::start(std::move(conn.writer));
    } catch (const std::exception& e) {
        release(entry);
        return error(e.what());
    }
    const std::uint64_t serial = entry.serial;

    // Another connect for this id may have finished while this one was opening: the first one
    // stays, and this one's connection ends.
    std::optional<Result<std::string>> lost;
    {
        PoolLock lock(*m_state);
        if (lock.broken()) {
            lost = error(pool_broken);
        } else {
            auto [it, inserted] = m_state->connections.try_emplace(id);
            if (inserted)
                it->second = std::move(entry);
            else
                lost = held_by(it->second);
        }
    }
    if (lost) {
        stop(entry);
        return std::move(*lost);
    }

    try {
        std::thread(run_output_reader, m_state, id, serial, std::move(conn.output)).detach();
        if (conn.errors) std::thread(run_error_reader, m_state, id, std::move(conn.errors)).detach();
    } catch (const std::exception& e) {
        std::optional<Entry> failed;
        {
            PoolLock lock(*m_state);
            const auto it = m_state->connections.find(id);
            if (it != m_state->connections.end() && it->second.serial == serial) {
                failed = std::move(it->second);
                m_state->connections.erase(it);
            }
        }
        if (failed) stop(*failed);
        return error(e.what());
    }
    return id;
}

void NodePool::send(const std::string& id, std::string line, std::function<void(Result<void>)> done) {
    bool broken = false;
    {
        PoolLock lock(*m_state);
        broken = lock.broken();
        if (!broken) {
            const auto it = m_state->connections.find(id);
            if (it != m_state->connections.end()) {
                // Queued under the pool lock, so a concurrent disconnect closes the writer only
                // after this line is in its queue.
                it->second.writer->write(std::move(line), std::move(done));
                return;
            }
        }
    }
    done(error(broken ? std::string(pool_broken) : "nodo '" + id + "' no conectado"));
}

Result<void> NodePool::send(const std::string& id, std::string line) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto outcome = promise->get_future();
    send(id, std::move(line), [promise](Result<void> r) { promise->set_value(std::move(r)); });
    return outcome.get();
}

void NodePool::disconnect(const std::string& id, std::function<void(Result<void>)> done) {
    auto removed = std::make_shared<Entry>();
    {
        PoolLock lock(*m_state);
        if (lock.broken()) return done(error(pool_broken));
        const auto it = m_state->connections.find(id);
        if (it == m_state->connections.end()) return done(Result<void>());
        *removed = std::move(it->second);
        m_state->connections.erase(it);
    }
    // The writer closes at once (the node sees the end of its input); ending the process happens
    // outside the lock.
    if (removed->writer) removed->writer->close();
    if (!removed->process) return done(Result<void>());
    try {
        std::thread([removed, done] {
            stop(*removed);
            done(Result<void>());
        }).detach();
    } catch (const std::exception&) {
        stop(*removed);
        done(Result<void>());
    }
}

Result<void> NodePool::disconnect(const std::string& id) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto outcome = promise->get_future();
    disconnect(id, [promise](Result<void> r) { promise->set_value(std::move(r)); });
    return outcome.get();
}

void NodePool::stop_all() {
    std::unordered_map<std::string, Entry> taken;
    {
        PoolLock lock(*m_state);
        if (lock.broken()) return;
        taken.swap(m_state->connections);
    }
    for (auto& [id, entry] : taken) stop(entry);
}

bool NodePool::is_connected(const std::string& id) const {
    std::lock_guard lock(m_state->mutex);
    return m_state->connections.count(id) != 0;
}

} // namespace qvn::bridge
