// The node agent process on this machine (kind "local" and every unknown kind).
#pragma once

#include <string>
#include <vector>

#include "bridge/connection.h"
#include "bridge/node_spec.h"

namespace qvn::bridge {

struct LocalCommand {
    std::string program;
    std::vector<std::string> args;
};

// Two or more words without quote characters run directly (first word on PATH, the rest as
// arguments); anything else runs the whole text through the system shell, so a single name can
// be a script on PATH and quoted command lines are interpreted as such.
LocalCommand local_command(const std::string& text);

[[nodiscard]] Result<OpenedConnection> open_local_node(const NodeSpec& spec);

} // namespace qvn::bridge
