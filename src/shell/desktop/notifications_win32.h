#pragma once
// Notifications on Windows are balloons of the tray icon, so they need to know which icon is ours.
#include <windows.h>

namespace qvn::desktop {

// The tray icon balloons are shown on: its owner window and id. A null window means there is none
// any more (the tray went away), and notifications fail with a text saying so.
void set_balloon_icon(HWND owner, UINT id);

} // namespace qvn::desktop
