#include "bridge/key_files.h"

#include "bridge/text.h"
#include "sys/files.h"

namespace qvn::bridge {

std::string key_dir(const std::string& temp_dir) { return sys::join_path(temp_dir, "qvn-keys"); }

Result<std::string> key_file_name(const std::optional<std::string>& id) {
    const std::string& name = id ? *id : std::string("x");
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) {
            return error("id de nodo no válido para un archivo de clave (tiene separadores o caracteres de control)");
        }
    }
    return "key-" + name + ".pem";
}

Result<std::optional<std::string>> resolve_key(const NodeSpec& spec) { return resolve_key(spec, sys::user_temp_dir()); }

Result<std::optional<std::string>> resolve_key(const NodeSpec& spec, const std::string& temp_dir) {
    if (spec.key_data && !is_blank(*spec.key_data)) {
        auto name = key_file_name(spec.id);
        if (!name) return Error{name.error()};
        const std::string dir = key_dir(temp_dir);
        if (auto made = sys::ensure_private_dir(dir); !made) return Error{made.error()};
        if (auto written = sys::write_private_file(dir, name.value(), *spec.key_data); !written) {
            return Error{written.error()};
        }
        return std::optional<std::string>(sys::join_path(dir, name.value()));
    }
    if (spec.key && !spec.key->empty()) return std::optional<std::string>(*spec.key);
    return std::optional<std::string>();
}

} // namespace qvn::bridge
