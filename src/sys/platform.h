// Which operating system the host runs on, as the page is told.
#pragma once

namespace qvn::sys {

// "linux", "darwin", ... (the name Node.js uses for process.platform).
const char* platform_name();

// Whether the machine offers a GPU render node to draw with (none in virtual machines and Xvfb).
bool has_gpu_render_node();

// Sets the environment variable `name` to `value` for this process unless it is set already.
// Only before other threads start: the environment is not guarded against concurrent use.
void set_env_default(const char* name, const char* value);

} // namespace qvn::sys
