#include "main_context.h"

namespace qvn::http {

void post_to(GMainContext* context, std::function<void()> task) {
    GSource* source = g_idle_source_new();
    // Default priority: replies and events must not wait behind idle work.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // Nothing may escape into the main loop.
            }
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, context);
    g_source_unref(source);
}

}  // namespace qvn::http
