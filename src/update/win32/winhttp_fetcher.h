// Fetcher over WinHTTP's synchronous API: meant for a worker thread, one session per call.
#pragma once

#include <string>

#include "update/fetch.h"

namespace qvn::update {

class WinHttpFetcher final : public Fetcher {
public:
    // `ca_file`, when not empty, names PEM certificates that replace the system's trusted roots for
    // the release server (a private release server, or a test's own certificate authority): the
    // server's chain must end in one of them and name the host, as it must with the system's roots.
    explicit WinHttpFetcher(std::string ca_file = {});
    Result<Response> get(const std::string& url, const std::string& accept, size_t max_bytes) override;

private:
    std::string m_ca_file;
};

} // namespace qvn::update
