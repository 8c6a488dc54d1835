// Which operating system the host runs on, as the page is told.
#pragma once

namespace qvn::sys {

// "linux", "darwin", ... (the name Node.js uses for process.platform).
const char* platform_name();

} // namespace qvn::sys
