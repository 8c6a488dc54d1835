#pragma once
// The Linux desktop backend of the host: a GTK 3 window with a WebKitGTK web view, an XEmbed
// tray icon, libnotify notifications and XDG autostart.
#include <memory>

#include "shell/shell.h"

namespace qvn::gtk {

// `argv` is kept for restart(), which starts the same executable with the same arguments.
// The display is opened by run(), which fails with an error text when there is none.
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv);

} // namespace qvn::gtk
