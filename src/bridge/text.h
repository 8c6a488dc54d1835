// Text rules of the node bridge: Unicode white space and UTF-8 validity.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvn::bridge {

// True for the code points Unicode lists as White_Space.
bool is_unicode_space(char32_t c);

// Splits at Unicode white space, dropping empty pieces. Bytes that are not valid UTF-8 are kept
// inside the words.
std::vector<std::string> split_words(std::string_view text);

// True when the text has no character other than Unicode white space.
bool is_blank(std::string_view text);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

} // namespace qvn::bridge
