/*
 * Fills a buffer from getrandom, looping because a call may return fewer bytes than asked and
 * retrying when a signal interrupts it.
 */
#include "sys/secure_random.h"

#include <sys/random.h>

#include <cerrno>

namespace qvn::sys {

Result<void> fill_random(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::getrandom(bytes + got, size - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return error(last_os_error_text());
        }
        // Flags 0 read the urandom source and block only until it is first seeded.
        got += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace qvn::sys
