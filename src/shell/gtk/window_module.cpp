// The module's entry point; everything else in the module is reached through the Shell it returns.
#include "shell/gtk/window_module.h"

#include <type_traits>

#include "shell/gtk/gtk_shell.h"

extern "C" __attribute__((visibility("default"))) void qvn_make_window_shell(int argc, char** argv,
                                                                             std::unique_ptr<qvn::Shell>* shell) {
    *shell = qvn::gtk::make_gtk_shell(argc, argv);
}

// The loader calls the entry through this type, so the two must never drift apart.
static_assert(std::is_same_v<decltype(&qvn_make_window_shell), qvn::gtk::MakeWindowShell>);
