// The running program itself: where its executable is, and starting it again in place.
#pragma once

#include <string>
#include <vector>

#include "sys/error.h"

namespace qvn::sys {

// The executable's path as it was when the process started: once an installed update has renamed
// a new program over it, this still names the path to start, not the old unlinked file.
const std::string& own_executable();

// Replaces this process with a new run of `program` with `args` (argv[0] first). Every descriptor
// the host opens is close-on-exec, so peers see this instance end as on any exit. Returns only
// when the program could not be started, with the system's text.
[[nodiscard]] Error replace_process(const std::string& program, const std::vector<std::string>& args);

} // namespace qvn::sys
