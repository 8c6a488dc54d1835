#include "main_queue.h"

#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace qvn::desktop {

namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
bool g_wake_pending = false;

// Resolved at start: once an installed update has replaced the file, /proc/self/exe names the old
// program, and a restart must start the new one.
const std::string g_executable = [] {
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string("/proc/self/exe");
}();

gboolean drain(gpointer) {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(g_mutex);
        batch.swap(g_tasks);
        g_wake_pending = false;
    }
    // Only what was queued before this pass runs now; later posts get their own wake-up, so a
    // reader thread that never pauses cannot starve input and drawing.
    for (auto& task : batch) {
        try {
            task();
        } catch (...) {
            // Work posted here has nobody left to report to; losing it beats aborting the loop.
        }
    }
    return G_SOURCE_REMOVE;
}

}  // namespace

void post_to_main(std::function<void()> task) {
    {
        std::lock_guard lock(g_mutex);
        g_tasks.push_back(std::move(task));
        if (g_wake_pending) return;
        g_wake_pending = true;
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
}

std::string restart_executable(const std::vector<std::string>& args) {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& arg : copy) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(g_executable.c_str(), argv.data());
    const int code = errno;
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qvn::desktop
