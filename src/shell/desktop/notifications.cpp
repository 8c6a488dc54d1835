#include "notifications.h"

#include <libnotify/notify.h>

#include <memory>
#include <mutex>

namespace qvn::desktop {

namespace {

struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// libnotify keeps process-wide state (app name, cached bus proxy) that is not guarded against
// concurrent first use, and commands run on worker threads.
std::mutex g_notify_mutex;

}  // namespace

Result<void> show_notification(const std::string& title, const std::string& body) {
    std::lock_guard lock(g_notify_mutex);
    if (!notify_is_initted() && !notify_init("quorvane")) {
        return error("no se pudo iniciar el servicio de notificaciones");
    }
    std::unique_ptr<NotifyNotification, GObjectUnref> note(
        notify_notification_new(title.c_str(), body.c_str(), nullptr));
    // Lets the desktop attribute the notification to the installed launcher entry.
    notify_notification_set_hint_string(note.get(), "desktop-entry", "quorvane");
    GError* raw = nullptr;
    if (!notify_notification_show(note.get(), &raw)) {
        std::unique_ptr<GError, GErrorFree> failure(raw);
        return qvn::error(failure ? failure->message : "no se pudo mostrar la notificación");
    }
    return {};
}

}  // namespace qvn::desktop
