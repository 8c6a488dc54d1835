/*
 * Host-test helpers: uniquely named temporary directories removed with everything inside,
 * whole-file reads, a thread-safe recorder of bridge events with bounded waits, and a process
 * liveness check. The recorder appends events under a mutex and notifies a condition variable, so
 * wait_until re-evaluates its predicate each time an event arrives until its timeout. Framed lines
 * are parsed back into single events, so recording them also tests their framing.
 */
#include "support.h"

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qvn::test {

// QVN_SOURCE_DIR is a compile-time definition holding the source tree's path.
std::string source_dir() { return QVN_SOURCE_DIR; }

std::string node_agent_script() { return source_dir() + "/dist/qvn-node.cjs"; }

TempDir::TempDir() {
#ifdef _WIN32
    // A fresh name until one is new: create_directory says whether it made the folder.
    std::random_device random;
    // Up to 100 random names are tried; create_directory returns false for an existing folder, so
    // a clash just tries another name, and only 100 clashes in a row throw.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto path = std::filesystem::temp_directory_path() / ("qvn-host-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(path)) {
            m_path = path.u8string();
            return;
        }
    }
    throw std::runtime_error("no fresh temporary folder");
#else
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qvn-host-test-XXXXXX";
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
#endif
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

// Existing files are truncated; a failed open writes nothing, yet the path is still returned. Mode
// 0755 is applied only outside Windows.
std::string TempDir::write(const std::string& name, const std::string& content, bool executable) const {
    const std::string path = m_path + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
#ifndef _WIN32
    if (executable) ::chmod(path.c_str(), 0755);
#else
    (void)executable;
#endif
    return path;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void RecordingSink::emit(const std::string& event, nlohmann::json&& payload) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(Event{event, std::move(payload)});
    m_changed.notify_all();
}

// lines.text holds comma-separated two-element arrays [name, payload], and wrapping it in brackets
// parses them all at once; a count that differs from lines.count throws before anything is
// recorded.
void RecordingSink::emit_lines(bridge::FramedLines&& lines) {
    const auto items = nlohmann::json::parse("[" + lines.text + "]");
    if (items.size() != lines.count) throw std::runtime_error("framed lines miscounted: " + lines.text);
    std::lock_guard lock(m_mutex);
    for (const auto& item : items) m_events.push_back(Event{item.at(0).get<std::string>(), item.at(1)});
    m_changed.notify_all();
}

std::vector<Event> RecordingSink::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

// Copies the events under the lock through events() and filters the copy; events without a nodeId
// match only an empty id.
std::vector<Event> RecordingSink::events_for(const std::string& node_id) const {
    std::vector<Event> mine;
    for (auto& e : events()) {
        if (e.payload.value("nodeId", "") == node_id) mine.push_back(e);
    }
    return mine;
}

bool RecordingSink::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate runs under the mutex on the live vector, at the start and after each notify,
    // so it must not call back into this sink's locking methods.
    return m_changed.wait_for(lock, timeout, [&] { return done(m_events); });
}

// Counts matching events from the start on each wake-up, so count 2 waits for the second event of
// that name and node.
bool RecordingSink::wait_for(const std::string& name, const std::string& node_id, std::size_t count,
                             std::chrono::milliseconds timeout) const {
    return wait_until(
        [&](const std::vector<Event>& all) {
            std::size_t seen = 0;
            for (const auto& e : all) {
                if (e.name == name && e.payload.value("nodeId", "") == node_id) ++seen;
            }
            return seen >= count;
        },
        timeout);
}

std::vector<std::string> lines_of(const std::vector<Event>& events, const std::string& name) {
    std::vector<std::string> lines;
    for (const auto& e : events) {
        // Events of that name must carry a string line field, or at() or get() throws.
        if (e.name == name) lines.push_back(e.payload.at("line").get<std::string>());
    }
    return lines;
}

bool process_alive(int pid) {
#ifdef _WIN32
    // A pid that cannot be opened counts as not alive; a zero-timeout wait returns WAIT_TIMEOUT
    // only while the process still runs.
    HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!process) return false;
    const bool alive = ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    ::CloseHandle(process);
    return alive;
#else
    // A zombie still answers kill(0); look at its state instead.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto paren = content.rfind(')');
    // A missing /proc entry reads as empty and counts as not alive.
    if (paren == std::string::npos || paren + 2 >= content.size()) return false;
    return content[paren + 2] != 'Z';
#endif
}

} // namespace qvn::test
