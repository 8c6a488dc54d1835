// The one network operation the updater needs, kept abstract so the update logic stays free of any
// HTTP library.
#pragma once

#include <cstddef>
#include <string>

#include "sys/error.h"

namespace qvn::update {

struct Response {
    unsigned status = 0;
    std::string reason; // the status line's reason phrase, or the standard one when the peer sent none
    std::string body;
};

class Fetcher {
public:
    virtual ~Fetcher() = default;
    // GET `url` with the given Accept header, reading at most `max_bytes` of body. Fails (error text)
    // when no HTTP response arrived, when the body is larger, or when a redirect left HTTPS; any
    // status code is a response.
    virtual Result<Response> get(const std::string& url, const std::string& accept, size_t max_bytes) = 0;
};

} // namespace qvn::update
