#include "autostart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>


namespace qvn::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_no_config_dir = "no se encontró el directorio de configuración del usuario";

std::string os_error_text(const std::error_code& ec) { return sys::os_error_text(ec.value()); }

// Whole-file read and write on close-on-exec descriptors, so a node process started meanwhile
// by another thread inherits nothing. Both return the failure text, nothing on success.
std::optional<std::string> read_all(const fs::path& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return sys::last_os_error_text();
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string failure = sys::last_os_error_text();
            ::close(fd);
            return failure;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return std::nullopt;
}

std::optional<std::string> write_all(const fs::path& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return sys::last_os_error_text();
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string failure = sys::last_os_error_text();
            ::close(fd);
            return failure;
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return sys::last_os_error_text();
    return std::nullopt;
}

std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

// Values are compared after trimming because desktops and hand edits add spaces around '='.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool entry_is_hidden(std::istream& in) {
    bool in_main_group = false;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if (key == "Hidden" && value == "true") return true;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return true;
    }
    return false;
}

}  // namespace

std::optional<fs::path> autostart_entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return fs::path(config) / "autostart" / "quorvane.desktop";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "autostart" / "quorvane.desktop";
    return std::nullopt;
}

std::optional<std::string> desktop_exec_value(const std::string& executable) {
    if (executable.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // Quoting rules of the Exec key: inside double quotes ", `, $ and \ take a backslash; the
    // string-value escaping then doubles every backslash, and a literal % is written %%.
    std::string quoted = "\"";
    for (char c : executable) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string value;
    for (char c : quoted) {
        if (c == '\\') value += "\\\\";
        else if (c == '%') value += "%%";
        else value += c;
    }
    return value;
}

Result<bool> autostart_is_enabled() {
    const auto path = autostart_entry_path();
    if (!path) return error(k_no_config_dir);
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return error(os_error_text(ec));
    if (status.type() != fs::file_type::regular) return error("la entrada de inicio automático no es un archivo");
    std::string text;
    if (auto failure = read_all(*path, text)) return error(*failure);
    std::istringstream in(text);
    return !entry_is_hidden(in);
}

Result<void> autostart_enable(const fs::path& executable) {
    const auto path = autostart_entry_path();
    if (!path) return error(k_no_config_dir);
    fs::path exe = executable;
    if (exe.empty()) {
        auto own = own_executable();
        if (!own) return error("no se encontró el ejecutable de quorvane");
        exe = *own;
    }
    const auto exec = desktop_exec_value(exe.string());
    if (!exec) return error("la ruta del ejecutable no se puede usar en el inicio automático");

    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return error(os_error_text(ec));

    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=quorvane\n"
          << "Exec=" << *exec << "\n"
          << "Terminal=false\n";
    // Written beside the entry and renamed over it so a desktop reading the directory never
    // sees a half-written file.
    const fs::path tmp = path->string() + ".tmp-" + std::to_string(::getpid());
    if (auto failure = write_all(tmp, entry.str())) {
        fs::remove(tmp, ec);
        return error(*failure);
    }
    fs::rename(tmp, *path, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return error(os_error_text(ec));
    }
    return {};
}

Result<void> autostart_disable() {
    const auto path = autostart_entry_path();
    if (!path) return error(k_no_config_dir);
    std::error_code ec;
    fs::remove(*path, ec);  // false without error when absent
    if (ec) return error(os_error_text(ec));
    return {};
}

}  // namespace qvn::desktop
