/*
 * Turns key text into a key file named with fresh random hex, kept in an owner-only directory
 * under the temporary directory. ResolvedKey holds the path and deletes the file on destruction
 * only when it was written here; moves hand that duty over.
 */
#include "bridge/key_files.h"

#include "bridge/text.h"
#include "sys/files.h"
#include "sys/secure_random.h"

namespace qvn::bridge {

std::string key_dir(const std::string& temp_dir) { return sys::join_path(temp_dir, "qvn-keys"); }

Result<std::string> key_file_name(const std::optional<std::string>& id) {
    // Without an id the name part is "x".
    const std::string& name = id ? *id : std::string("x");
    for (const char c : name) {
        const auto b = static_cast<unsigned char>(c);
        // NUL counts here too, since 0x00 is below 0x20.
        if (c == '/' || c == '\\' || b < 0x20 || b == 0x7F) {
            return error("id de nodo no válido para un archivo de clave (tiene separadores o caracteres de control)");
        }
    }
    // Eight random bytes give the 16 hex digits; a byte 0xA3 yields 'a' from 0xA3 >> 4 = 10 and
    // '3' from 0xA3 & 15 = 3.
    unsigned char bytes[8];
    if (auto filled = sys::fill_random(bytes, sizeof bytes); !filled) return Error{filled.error()};
    static const char hex[] = "0123456789abcdef";
    std::string suffix;
    for (const unsigned char b : bytes) {
        suffix += hex[b >> 4];
        suffix += hex[b & 15];
    }
    // For id "n1" the result is "key-n1-" + 16 hex digits + ".pem".
    return "key-" + name + "-" + suffix + ".pem";
}

ResolvedKey::~ResolvedKey() { remove(); }

// The source is left with no path and not written, so its destructor deletes nothing.
ResolvedKey::ResolvedKey(ResolvedKey&& other) noexcept
    : m_path(std::exchange(other.m_path, std::nullopt)), m_written(std::exchange(other.m_written, false)) {}

ResolvedKey& ResolvedKey::operator=(ResolvedKey&& other) noexcept {
    if (this != &other) {
        // This object's own written file goes first, before it takes the other's.
        remove();
        m_path = std::exchange(other.m_path, std::nullopt);
        m_written = std::exchange(other.m_written, false);
    }
    return *this;
}

void ResolvedKey::remove() {
    // Only a file written for this use; the user's own key stays. A failure leaves an owner-only
    // file in the owner-only key directory, which is all that can be done here.
    if (m_written && m_path) (void)sys::remove_file(*m_path);
    // Clearing the mark means a second call, such as the destructor after move assignment, deletes
    // nothing.
    m_written = false;
}

Result<ResolvedKey> resolve_key(const NodeSpec& spec) { return resolve_key(spec, sys::user_temp_dir()); }

Result<ResolvedKey> resolve_key(const NodeSpec& spec, const std::string& temp_dir) {
    // Blank key text counts as absent and falls through to the user's key path.
    if (spec.key_data && !is_blank(*spec.key_data)) {
        auto name = key_file_name(spec.id);
        if (!name) return Error{name.error()};
        const std::string dir = key_dir(temp_dir);
        if (auto made = sys::ensure_private_dir(dir); !made) return Error{made.error()};
        if (auto written = sys::write_private_file(dir, name.value(), *spec.key_data); !written) {
            // A partly written file is not left behind.
            (void)sys::remove_file(sys::join_path(dir, name.value()));
            return Error{written.error()};
        }
        return ResolvedKey(sys::join_path(dir, name.value()), true);
    }
    if (spec.key && !spec.key->empty()) return ResolvedKey(*spec.key, false);
    return ResolvedKey();
}

} // namespace qvn::bridge
