#include "sys/platform.h"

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

} // namespace qvn::sys
