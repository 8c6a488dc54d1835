/*
 * Splits text into words at Unicode white space, tests whether text is blank, and checks that
 * bytes are strict UTF-8. split_words and is_blank both step through the string with
 * next_code_point. next_code_point calls is_valid_utf8 on each sequence before decoding it, so a
 * malformed byte is consumed alone and counts as a non-space character. Words are cut from the
 * input's own bytes, so they reproduce it exactly.
 */
#include "bridge/text.h"

#include <cstdint>

namespace qvn::bridge {

namespace {

// Decodes one code point at `pos` and advances; invalid bytes decode as themselves, one at a time,
// so they never count as white space.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    // The lead byte's high bits give the sequence length: 0xC3 gives 2 and 0xE2 gives 3. A
    // continuation byte, or a byte of 0xF8 and above, gives 0 and is rejected below.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // Checking the whole sequence first rejects truncated, overlong and surrogate forms, so the
    // decoding below only sees well-formed input.
    if (len == 0 || pos + len > s.size() || !is_valid_utf8(s.substr(pos, len))) {
        ++pos;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    // Example: C3 A9 starts at c = 0x03, then (0x03 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return c;
}

} // namespace

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t start = pos;
        if (is_unicode_space(next_code_point(text, pos))) {
            // Leading spaces and runs of spaces add nothing, because empty words are never pushed.
            if (!current.empty()) words.push_back(std::move(current));
            // clear() puts the moved-from string back into a known empty state for the next word.
            current.clear();
        } else {
            // The raw bytes between start and pos are copied, so each character keeps its
            // encoding, invalid bytes included.
            current.append(text.substr(start, pos - start));
        }
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

bool is_blank(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (!is_unicode_space(next_code_point(text, pos))) return false;
    }
    // Empty text counts as blank.
    return true;
}

bool is_valid_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* end = p + bytes.size();
    while (p < end) {
        // Runs of ASCII are the common case for node lines; skip them eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            // The copy reads eight bytes with no alignment requirement. Any byte with its high bit
            // set stops the fast path at the chunk's start, and the per-byte checks below take
            // over from there.
            __builtin_memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            if (end - p < 2 || !cont(1)) return false;
            p += 2;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            if (end - p < 3 || !cont(1) || !cont(2)) return false;
            if (b0 == 0xE0 && p[1] < 0xA0) return false; // overlong
            if (b0 == 0xED && p[1] > 0x9F) return false; // surrogate
            p += 3;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            if (end - p < 4 || !cont(1) || !cont(2) || !cont(3)) return false;
            if (b0 == 0xF0 && p[1] < 0x90) return false; // overlong
            if (b0 == 0xF4 && p[1] > 0x8F) return false; // above U+10FFFF
            p += 4;
        } else {
            // Continuation bytes, 0xC0, 0xC1, and 0xF5 and above can never begin a sequence.
            return false;
        }
    }
    return true;
}

} // namespace qvn::bridge
