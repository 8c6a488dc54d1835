#pragma once
// The desktop window is built as a module of its own (GTK, WebKitGTK and the tray), compressed into
// the executable and loaded only when the window opens, so that the served page and every other
// mode start without the toolkit. The module leaves the host's own code (desktop core, assets, OS
// layer) to the executable, which exports it, so nothing of the shared desktop state exists twice.
#include <memory>

#include "shell/shell.h"
#include "sys/error.h"

namespace qvn::gtk {

// The one symbol the module exports: builds the window's Shell into `*shell`.
inline constexpr const char* kMakeWindowShellSymbol = "qvn_make_window_shell";
using MakeWindowShell = void (*)(int argc, char** argv, std::unique_ptr<Shell>* shell);

// Executable side: loads the module embedded in this executable and makes the window's Shell.
// Fails with a text the user can act on when this build has no window or the module cannot load.
Result<std::unique_ptr<Shell>> load_window_shell(int argc, char** argv);

} // namespace qvn::gtk
