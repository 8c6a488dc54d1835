#pragma once
// Native desktop notifications through the session's notification service (libnotify).
#include <string>

#include "sys/error.h"

namespace qvn {
struct NotifyRequest;
}

namespace qvn::desktop {

// Shows one notification sent by the application "quorvane"; on failure the notification
// facility's own error text, unchanged. Safe from any thread.
[[nodiscard]] Result<void> show_notification(const std::string& title, const std::string& body);

// Shows `request` with its buttons when the notification service offers actions (its
// capabilities name "actions"), else plain, keeping only the click on the notification
// ("default"). A tag already shown is replaced in place. Presses reach request.on_action on the
// UI thread. Safe from any thread; blocks until shown or failed.
[[nodiscard]] Result<void> show_notification(const NotifyRequest& request);

// Withdraws the notification shown under `tag`; nothing to do when none is. Its buttons answer
// nothing from then on, even when the service reports a press later.
[[nodiscard]] Result<void> close_notification(const std::string& tag);

} // namespace qvn::desktop
