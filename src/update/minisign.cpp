/*
 * Parses minisign public keys and verifies minisign signatures with libsodium's Ed25519. Either
 * input may be the plain file text or that text base64-encoded; as_file_text tells them apart by
 * the untrusted comment prefix, and lines_of splits the result. verify_signature checks the
 * algorithm tag and key id first, then the signature over the data (the data itself or its BLAKE2b
 * hash), then the global signature over the signature and trusted comment.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qvn::update {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 0 the first time and 1 once already initialised; only a negative value is
// failure, so calling it before each operation is fine.
bool ensure_sodium() { return sodium_init() >= 0; }

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
    // The decoded bytes never outnumber the text characters, so this buffer is large enough; it is
    // cut to the real length afterwards.
    std::vector<unsigned char> out(text.size());
    size_t len = 0;
    const char* end = nullptr;
    // Whitespace inside the text is skipped, and decoding must consume the whole input, so
    // trailing garbage fails instead of being ignored.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

// Splits on \n, drops one trailing \r per line and removes trailing empty lines, e.g. "a\r\nb\n\n"
// gives ["a", "b"]. Empty lines in the middle are kept, so line positions stay fixed.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Feeds carry the signature file base64-encoded; a bare file text is accepted as well.
std::optional<std::string> as_file_text(std::string_view text) {
    // Only leading spaces, \n and \r are skipped here; any other leading character goes on to the
    // prefix test or to base64.
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r'))
        text.remove_prefix(1);
    if (starts_with(text, kUntrusted)) return std::string(text);
    auto decoded = base64_decode(text);
    if (!decoded) return std::nullopt;
    std::string file(decoded->begin(), decoded->end());
    if (!starts_with(file, kUntrusted)) return std::nullopt;
    return file;
}

} // namespace

std::optional<PublicKey> parse_public_key(std::string_view text, std::string* error) {
    auto fail = [&](const char* why) -> std::optional<PublicKey> {
        if (error) *error = std::string("clave pública inválida: ") + why;
        return std::nullopt;
    };
    if (!ensure_sodium()) return fail("libsodium no se pudo iniciar");
    std::string file;
    // Text that is neither a key file nor a base64-encoded one is taken as the bare key line.
    if (auto as_file = as_file_text(text)) {
        file = *as_file;
    } else {
        file = std::string(text); // the bare key line
    }
    auto lines = lines_of(file);
    if (lines.empty()) return fail("vacía");
    // The key is the last line: a file has the untrusted comment first and the key after it.
    std::string_view key_line = lines.back();
    if (lines.size() > 1 && !starts_with(lines.front(), kUntrusted)) return fail("formato no reconocido");
    auto raw = base64_decode(key_line);
    // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and the 32-byte Ed25519 public key.
    if (!raw || raw->size() != 2 + 8 + 32) return fail("formato no reconocido");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("algoritmo no soportado");
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::optional<std::string> verify_signature(const PublicKey& key, std::string_view signature, std::string_view data) {
    if (!ensure_sodium()) return "firma inválida: libsodium no se pudo iniciar";
    auto file = as_file_text(signature);
    if (!file) return "firma inválida: formato no reconocido";
    auto lines = lines_of(*file);
    // A signature file has the untrusted comment, the signature, the trusted comment and the
    // global signature as its first four lines; as_file_text already checked the first.
    if (lines.size() < 4 || !starts_with(lines[2], kTrusted)) return "firma inválida: formato no reconocido";

    auto sig = base64_decode(lines[1]);
    // 74 bytes: a 2-byte tag, an 8-byte key id and a 64-byte signature. Tag "Ed" signs the data
    // itself; "ED" signs its hash.
    if (!sig || sig->size() != 2 + 8 + 64) return "firma inválida: formato no reconocido";
    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
        prehashed = false;
    } else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
        prehashed = true;
    } else {
        return "firma inválida: algoritmo no soportado";
    }
    // A key id mismatch is reported before any signature check runs.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return "firma inválida: hecha con otra clave";
    const unsigned char* sig_bytes = sig->data() + 10;

    int ok;
    if (prehashed) {
        // crypto_generichash_BYTES_MAX is 64, so the data is reduced to an unkeyed 64-byte BLAKE2b
        // hash, and that hash is what was signed.
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
    } else {
        ok = crypto_sign_verify_detached(sig_bytes, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                         key.key.data());
    }
    if (ok != 0) return "firma inválida: el contenido no coincide con la firma";

    // The trusted comment is bound to the signature, so a swapped comment must fail too.
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return "firma inválida: formato no reconocido";
    // The comment text after its prefix; lines_of has already removed the line ending.
    std::string_view comment = lines[2].substr(kTrusted.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment, so
    // changing either one fails here.
    std::vector<unsigned char> signed_part(sig_bytes, sig_bytes + 64);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
        return "firma inválida: el comentario de confianza no coincide con la firma";
    return std::nullopt;
}

} // namespace qvn::update
