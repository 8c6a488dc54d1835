#include "sys/platform.h"

#include <cstdlib>

#include "sys/win32/handle.h"

namespace qvn::sys {

const char* platform_name() { return "win32"; }

// Windows draws with whatever adapter it has (a software one at worst); nothing to opt out of.
bool has_gpu_render_node() { return true; }

void set_env_default(const char* name, const char* value) {
    const std::wstring wname = win::widen(name);
    if (::GetEnvironmentVariableW(wname.c_str(), nullptr, 0) > 0) return;
    // Through the C runtime, so that its getenv copy and the process environment both see it.
    ::_wputenv_s(wname.c_str(), win::widen(value).c_str());
}

} // namespace qvn::sys
