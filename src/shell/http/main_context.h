// Hand-off to a GLib main context from any thread.
#pragma once

#include <glib.h>

#include <functional>

namespace qvn::http {

// Queues `task` on `context` (nullptr: the global default). Never runs it inline, even when called
// from the context's own thread, so callers holding state in the middle of a change stay safe.
// Tasks posted from one thread run in order; a task that throws is contained.
void post_to(GMainContext* context, std::function<void()> task);

}  // namespace qvn::http
