#pragma once
// Native desktop notifications through the session's notification service (libnotify).
#include <optional>
#include <string>

namespace qvn::desktop {

// Shows one notification sent by the application "quorvane". Returns nothing on success,
// otherwise the notification facility's own error text, unchanged. Safe from any thread.
[[nodiscard]] std::optional<std::string> show_notification(const std::string& title,
                                                           const std::string& body);

}  // namespace qvn::desktop
