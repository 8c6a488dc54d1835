// Detached Ed25519 signatures in the minisign format, checked with libsodium.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::update {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

// Accepts the public key file text, that text encoded as one base64 string (how the build setting
// carries it) or the bare base64 key line. On failure returns nullopt and sets *error.
[[nodiscard]] std::optional<PublicKey> parse_public_key(std::string_view text, std::string* error);

// Checks `data` against a signature file (its text, or that text base64-encoded as release feeds
// carry it): the key id, the signature over the data (plain or BLAKE2b-prehashed) and the global
// signature over the trusted comment. Returns the reason on failure, nullopt when it verifies.
[[nodiscard]] std::optional<std::string> verify_signature(const PublicKey& key, std::string_view signature,
                                                          std::string_view data);

} // namespace qvn::update
