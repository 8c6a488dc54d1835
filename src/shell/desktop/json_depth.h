// Guards for the page's request text, applied before it is parsed.
//
// A bound on how deeply page requests may nest: the JSON library parses, copies, prints and frees
// nested values by recursion, so a request nested a hundred thousand levels would exhaust the stack
// when its id is echoed in the reply.
//
// Lone surrogates: the page's JSON.stringify writes a lone UTF-16 surrogate (text cut in the middle
// of a character, a broken paste) as the escape \udXXX, which the JSON library refuses, so the whole
// request would be lost and the page's call would never settle.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvn::desktop {

inline constexpr std::size_t max_request_depth = 64;

// Whether the arrays and objects in `text` nest at most `max_depth` levels (brackets inside
// strings do not count). Says nothing else about whether the text is valid JSON.
bool nesting_within(std::string_view text, std::size_t max_depth = max_request_depth);

// `text` with every \u escape of a surrogate that is not part of a high-low pair replaced by
// \ufffd, the replacement character. Escaped backslashes are honoured (\\ud83d is a backslash
// and text), and nothing else is touched.
std::string replace_lone_surrogates(std::string_view text);

// The id of a request that could not be parsed, when it is a number or a string found at the top
// level of the object without parsing the rest; null otherwise.
nlohmann::json find_request_id(std::string_view text);

} // namespace qvn::desktop
