/*
 * Manages the per-user XDG autostart entry. It finds the entry's path from XDG_CONFIG_HOME or
 * HOME, reads an existing entry to tell whether it is switched off, writes a minimal entry whose
 * Exec value quotes the executable, and removes the entry. Every public function resolves the path
 * first and fails with the same message when neither variable holds an absolute path. Enabling
 * rewrites the whole file, so earlier edits to the entry are replaced.
 */
#include "shell/desktop/autostart.h"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "sys/files.h"
#include "sys/self.h"

namespace qvn::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* k_no_config_dir = "no se encontró el directorio de configuración del usuario";

std::string os_error_text(const std::error_code& ec) { return sys::os_error_text(ec.value()); }

// Values are compared after trimming because desktops and hand edits add spaces around '='.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Only keys inside the [Desktop Entry] group are read, so the same key in another group does not
// hide the entry. Either Hidden=true or X-GNOME-Autostart-enabled=false hides it, with spaces
// around '=' allowed.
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

} // namespace

std::optional<fs::path> autostart_entry_path() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Relative values are ignored, as the XDG base directory rules require, and HOME is tried
    // next.
    if (config && config[0] == '/') return fs::path(config) / "autostart" / "quorvane.desktop";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".config" / "autostart" / "quorvane.desktop";
    return std::nullopt;
}

std::optional<std::string> desktop_exec_value(const std::string& executable) {
    // A line break cannot be escaped in an Exec value and would end the key's line.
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
    // Example: /opt/a$b%c becomes "/opt/a\$b%c" after the quoting pass, then "/opt/a\\$b%%c" as
    // written to the file.
    for (char c : quoted) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

Result<bool> autostart_is_enabled() {
    const auto path = autostart_entry_path();
    if (!path) return error(k_no_config_dir);
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    // A missing file also sets ec, so not_found is tested first and reads as disabled rather than
    // as an error.
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return error(os_error_text(ec));
    // A directory or other non-regular file at the path is reported instead of read.
    if (status.type() != fs::file_type::regular) return error("la entrada de inicio automático no es un archivo");
    auto text = sys::read_file(path->string());
    if (!text) return Error{text.error()};
    std::istringstream in(text.value());
    // An entry without either hiding key counts as enabled.
    return !entry_is_hidden(in);
}

Result<void> autostart_enable(const fs::path& executable) {
    const auto path = autostart_entry_path();
    if (!path) return error(k_no_config_dir);
    // An empty argument means this process's own executable.
    const fs::path exe = executable.empty() ? fs::path(sys::own_executable()) : executable;
    const auto exec = desktop_exec_value(exe.string());
    if (!exec) return error("la ruta del ejecutable no se puede usar en el inicio automático");

    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=quorvane\n"
          << "Exec=" << *exec << "\n"
          << "Terminal=false\n";
    // Renamed over the entry, so a desktop reading the directory never sees a half-written file.
    return sys::write_file_atomic(path->string(), entry.str(), false);
}

Result<void> autostart_disable() {
    const auto path = autostart_entry_path();
    if (!path) return error(k_no_config_dir);
    std::error_code ec;
    fs::remove(*path, ec); // false without error when absent
    if (ec) return error(os_error_text(ec));
    return {};
}

} // namespace qvn::desktop
