/*
 * Answers platform questions from compile-time macros, the /dev/dri directory and the process
 * environment.
 */
#include "sys/platform.h"

#include <cstdlib>
#include <filesystem>

namespace qvn::sys {

const char* platform_name() {
#if defined(__APPLE__)
    return "darwin";
#elif defined(__FreeBSD__)
    return "freebsd";
#else
    return "linux";
#endif
}

bool has_gpu_render_node() {
    std::error_code ec;
    // Because ec is passed, a missing or unreadable /dev/dri gives an empty loop and false instead
    // of an exception.
    for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
        if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
    }
    return false;
}

// Overwrite flag 0 leaves an existing value alone.
void set_env_default(const char* name, const char* value) { ::setenv(name, value, 0); }

} // namespace qvn::sys
