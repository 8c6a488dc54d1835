#pragma once
// Native desktop notifications through the session's notification service (libnotify).
#include <string>

#include "sys/error.h"

namespace qvn::desktop {

// Shows one notification sent by the application "quorvane"; on failure the notification
// facility's own error text, unchanged. Safe from any thread.
[[nodiscard]] Result<void> show_notification(const std::string& title, const std::string& body);

} // namespace qvn::desktop
