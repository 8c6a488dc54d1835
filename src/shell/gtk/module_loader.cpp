#include "shell/gtk/window_module.h"

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/assets.h"

namespace qvn::gtk {

namespace {

// An anonymous in-memory file: the module always matches the executable it came from (an update
// replaces the executable alone) and nothing is written to disk or left behind.
Result<int> module_file(const std::string& image) {
    const int fd = memfd_create("quorvane-window", MFD_CLOEXEC);
    if (fd < 0) return error("memfd_create: " + sys::last_os_error_text());
    std::size_t done = 0;
    while (done < image.size()) {
        const ssize_t n = write(fd, image.data() + done, image.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error failed = error("write: " + sys::last_os_error_text());
            close(fd);
            return failed;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

} // namespace

Result<std::unique_ptr<Shell>> load_window_shell(int argc, char** argv) {
    const std::string image = assets::window_module();
    if (image.empty()) return error("esta compilación no incluye la ventana de escritorio");
    const std::string failed = "no se pudo cargar la ventana de escritorio: ";
    auto fd = module_file(image);
    if (!fd) return error(failed + fd.error());
    const std::string path = "/proc/self/fd/" + std::to_string(fd.value());
    // Bound now rather than lazily, so a missing library or symbol fails here with its name and
    // not later in the middle of the window's work. The handle is kept for the life of the process.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    close(fd.value());
    if (!module) {
        const char* why = dlerror();
        return error(failed + (why ? why : path));
    }
    auto make = reinterpret_cast<MakeWindowShell>(dlsym(module, kMakeWindowShellSymbol));
    if (!make) return error(failed + "falta " + kMakeWindowShellSymbol);
    std::unique_ptr<Shell> shell;
    make(argc, argv, &shell);
    if (!shell) return error(failed + "el módulo no creó la ventana");
    return shell;
}

} // namespace qvn::gtk
