// Installs the node agent on a remote host over ssh and leaves it running as a daemon.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/node_spec.h"
#include "sys/error.h"

namespace qvn::bridge {

struct ProvisionResult {
    std::uint16_t port = 0;
    std::string pid; // the daemon report line, "systemd:<pid>" or "nohup:<pid>"
};

// Uploads `node_script` byte for byte, checks for Node.js and starts the daemon; node_provision
// replies {"ok": true, "port", "pid"} from the result.
[[nodiscard]] Result<ProvisionResult> provision_node(const NodeSpec& spec, std::string_view node_script);

} // namespace qvn::bridge
