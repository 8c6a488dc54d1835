#pragma once
// Hand-off to the thread that runs the GLib main loop (the UI thread): the only thread that may
// touch the toolkit, the web view or the main loop's sources.
#include <functional>
#include <string>
#include <vector>

namespace qvn::desktop {

// Queues `task` for the default main context; safe from any thread. Tasks run in the order they
// were posted; a burst of posts costs one wake-up. A task that throws is contained so it cannot
// take the main loop down.
void post_to_main(std::function<void()> task);

// Replaces this process with a new run of its own executable with `args` (argv[0] first). Every
// descriptor the host opens is close-on-exec, so peers see this instance end as on any exit.
// Returns only when the executable could not be started again, with the system's text.
[[nodiscard]] std::string restart_executable(const std::vector<std::string>& args);

} // namespace qvn::desktop
