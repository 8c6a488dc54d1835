#pragma once
// Hand-off to the GTK UI thread: the only thread that may touch the window and the web view.
#include <functional>

namespace qvn::gtk {

// Queues `task` for the UI thread's main loop; safe from any thread. Tasks run in the order
// they were posted; a burst of posts costs one wake-up. A task that throws is contained so it
// cannot take the main loop down.
void post_to_ui(std::function<void()> task);

}  // namespace qvn::gtk
