#include "shell/desktop/notifications.h"

#include <libnotify/notify.h>

#include <mutex>

#include "shell/desktop/glib_ptr.h"

namespace qvn::desktop {

namespace {

// libnotify keeps process-wide state (app name, cached bus proxy) that is not guarded against
// concurrent first use, and commands run on worker threads.
std::mutex g_notify_mutex;

} // namespace

Result<void> show_notification(const std::string& title, const std::string& body) {
    std::lock_guard lock(g_notify_mutex);
    if (!notify_is_initted() && !notify_init("quorvane")) {
        return error("no se pudo iniciar el servicio de notificaciones");
    }
    GObjectPtr<NotifyNotification> note(notify_notification_new(title.c_str(), body.c_str(), nullptr));
    // Lets the desktop attribute the notification to the installed launcher entry.
    notify_notification_set_hint_string(note.get(), "desktop-entry", "quorvane");
    GErrorSlot failure;
    if (!notify_notification_show(note.get(), failure.out()))
        return qvn::error(failure ? failure.message() : "no se pudo mostrar la notificación");
    return {};
}

} // namespace qvn::desktop
