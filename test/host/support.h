// Shared helpers of the host tests: private temp dirs, fixture scripts and an event recorder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/node_pool.h"

namespace qvn::test {

std::string source_dir();
// dist/qvn-node.cjs of the source tree (built by `npm run build`).
std::string node_agent_script();

// A fresh directory under the system temp dir, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    // Writes `content` to `name` inside the directory and yields its path.
    std::string write(const std::string& name, const std::string& content, bool executable = false) const;

private:
    std::string m_path;
};

std::string read_file(const std::string& path);

struct Event {
    std::string name;
    nlohmann::json payload;
};

// Records the bridge's events; tests wait for what they expect with a bounded wait.
class RecordingSink final : public bridge::EventSink {
public:
    void emit(const std::string& event, nlohmann::json&& payload) override;
    // Framed lines are read back as JSON, so every test also checks the framing.
    void emit_lines(bridge::FramedLines&& lines) override;

    std::vector<Event> events() const;
    // The events for one node id, in order.
    std::vector<Event> events_for(const std::string& node_id) const;
    // Waits until `done(events)` holds; false after `timeout`.
    bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Waits for the n-th event of that name for that node.
    bool wait_for(const std::string& name, const std::string& node_id, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Lines of the "node-msg" events of one node, in order.
std::vector<std::string> lines_of(const std::vector<Event>& events, const std::string& name = "node-msg");

bool process_alive(int pid);

} // namespace qvn::test
