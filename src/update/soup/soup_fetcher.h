// Fetcher over libsoup 3's blocking API: meant for a worker thread, one session per instance.
#pragma once

#include <string>

#include "update/fetch.h"

namespace qvn::update {

class SoupFetcher final : public Fetcher {
public:
    // `ca_file`, when not empty, replaces the system's trusted certificates (a private release server,
    // or a test's own certificate authority).
    explicit SoupFetcher(std::string ca_file = {});
    Result<Response> get(const std::string& url, const std::string& accept, size_t max_bytes) override;

private:
    std::string m_ca_file;
};

} // namespace qvn::update
