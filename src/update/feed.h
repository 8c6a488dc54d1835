// The JSON release feed: {"version", "notes"?, "pub_date"?, "platforms": {target: {"url", "signature"}}}.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.h"

namespace qvn::update {

struct Descriptor {
    std::string version;
    std::string url;
    std::string signature;
    std::string notes;
    std::string pub_date;
};

// Reads the feed and picks the download for `target` (a key of "platforms").
Result<Descriptor> parse_feed(std::string_view text, const std::string& target);

} // namespace qvn::update
