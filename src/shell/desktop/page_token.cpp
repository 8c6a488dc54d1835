/*
 * Makes the page's secret token from fresh random bytes and compares candidates against it without
 * stopping at the first differing byte.
 */
#include "shell/desktop/page_token.h"

#include "sys/secure_random.h"

namespace qvn::desktop {

Result<std::string> make_page_token() {
    unsigned char bytes[32];
    // A failing random source is reported as an error rather than yielding a weaker token.
    if (auto filled = sys::fill_random(bytes, sizeof bytes); !filled) return Error{filled.error()};
    static const char hex[] = "0123456789abcdef";
    std::string token;
    token.reserve(sizeof bytes * 2);
    for (const unsigned char b : bytes) {
        // High nibble first, so byte 0xa7 becomes "a7".
        token += hex[b >> 4];
        token += hex[b & 15];
    }
    return token;
}

bool token_matches(std::string_view candidate, std::string_view token) {
    if (candidate.size() != token.size()) return false;
    unsigned char diff = 0;
    // Every byte's XOR is ORed in, so diff stays zero only if all bytes match, wherever a
    // difference lies.
    for (std::size_t i = 0; i < token.size(); ++i) diff = static_cast<unsigned char>(diff | (candidate[i] ^ token[i]));
    // Read through a volatile so the comparison is not turned into an early exit.
    volatile unsigned char result = diff;
    return result == 0;
}

} // namespace qvn::desktop
