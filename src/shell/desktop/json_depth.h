// A bound on how deeply page requests may nest, checked on the text before it is parsed: the JSON
// library parses, copies, prints and frees nested values by recursion, so a request nested a hundred
// thousand levels would exhaust the stack when its id is echoed in the reply.
#pragma once

#include <cstddef>
#include <string_view>

namespace qvn::desktop {

inline constexpr std::size_t max_request_depth = 64;

// Whether the arrays and objects in `text` nest at most `max_depth` levels (brackets inside
// strings do not count). Says nothing else about whether the text is valid JSON.
bool nesting_within(std::string_view text, std::size_t max_depth = max_request_depth);

} // namespace qvn::desktop
