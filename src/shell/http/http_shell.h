// The served-UI backend: no window; the page and the host bridge are served to a browser over
// loopback HTTP and a WebSocket, guarded by a random token.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qvn::http {

// `listen` is the HOST:PORT text of --serve-ui (HOST must be a loopback address, PORT 0 picks a
// free port); `argv` is the whole command line, kept for restart.
[[nodiscard]] Result<std::unique_ptr<Shell>> make_http_shell(const std::string& listen,
                                                             const std::vector<std::string>& argv);

} // namespace qvn::http
