#include "shell/desktop/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>
#include <string>

#include "sys/self.h"

namespace qvn::desktop {

namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
bool g_wake_pending = false;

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

} // namespace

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
    // The path resolved at start: once an installed update has replaced the file, /proc/self/exe
    // names the old program, and a restart must start the new one.
    return sys::replace_process(sys::own_executable(), args).text;
}

} // namespace qvn::desktop
