// quorvane: `quorvane` opens the desktop window; `quorvane --serve-ui HOST:PORT` serves the same
// page and host bridge to a browser instead.
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/identity.h"
#include "shell/shell.h"

#if QVN_HAVE_GTK_SHELL
#include "shell/gtk/window_module.h"
#endif
#if QVN_HAVE_HTTP_SHELL
#include "shell/http/http_shell.h"
#endif
#if QVN_HAVE_WIN32_SHELL
#include "shell/win32/win_shell.h"
#endif

namespace {

// serve_ui holds the HOST:PORT text when the served UI was asked for, and is empty for the desktop
// window.
struct Options {
    std::optional<std::string> serve_ui;
};

// args[0] is skipped. Only "--serve-ui VALUE" and "--serve-ui=VALUE" are accepted, and a repeated
// option keeps the last value. Anything else, including a final --serve-ui with no value, gives
// nullopt, so main prints the usage line. "--serve-ui=" alone yields an empty value that is still
// present.
std::optional<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--serve-ui" && i + 1 < args.size()) {
            options.serve_ui = args[++i];
        } else if (arg.rfind("--serve-ui=", 0) == 0) {
            options.serve_ui = arg.substr(std::string("--serve-ui=").size());
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// When the Win32 shell is compiled in, it returns at once and the checks below are never reached.
// Otherwise the HTTP shell is chosen when serve_ui is set, and the GTK window when it is not; a
// backend left out of the build becomes an error. Which parameters are read depends on the build,
// hence [[maybe_unused]].
qvn::Result<std::unique_ptr<qvn::Shell>> make_shell(const Options& options, [[maybe_unused]] int& argc,
                                                    [[maybe_unused]] char**& argv,
                                                    [[maybe_unused]] const std::vector<std::string>& args) {
#if QVN_HAVE_WIN32_SHELL
    // On Windows one backend does both: the served page alone, or the page in a browser window.
    return qvn::win32::make_win32_shell(options.serve_ui, args);
#endif
    if (options.serve_ui) {
#if QVN_HAVE_HTTP_SHELL
        return qvn::http::make_http_shell(*options.serve_ui, args);
#else
        return qvn::error("esta compilación no incluye la interfaz servida (--serve-ui)");
#endif
    }
#if QVN_HAVE_GTK_SHELL
    return qvn::gtk::load_window_shell(argc, argv);
#else
    return qvn::error("esta compilación no incluye la ventana de escritorio");
#endif
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    const auto options = parse_options(args);
    if (!options) {
        std::cerr << "uso: " << qvn::app::product_name << " [--serve-ui HOST:PORT]" << std::endl;
        // Status 2 marks bad usage, kept apart from status 1 for a shell that could not be
        // created.
        return 2;
    }
    auto shell = make_shell(*options, argc, argv, args);
    if (!shell) {
        std::cerr << "error al correr " << qvn::app::product_name << ": " << shell.error() << std::endl;
        return 1;
    }
    std::unique_ptr<qvn::Updater> updater;
#if QVN_HAVE_UPDATER
    // Without the updater build flag the pointer stays null and is handed to run as null.
    updater = qvn::make_updater();
#endif
    return qvn::app::run(*shell.value(), std::move(updater));
}
