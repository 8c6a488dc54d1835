/*
 * Fills a buffer with bytes from the system's preferred random generator, one chunk at a time, and
 * reports a failing NTSTATUS as an error text with its hex code.
 */
#include "sys/secure_random.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace qvn::sys {

Result<void> fill_random(void* buffer, std::size_t size) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // Each call asks for at most 1 MiB so the count fits a ULONG, e.g. 3,000,000 bytes go as
        // 1048576, 1048576 and 902848.
        const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
        const NTSTATUS status = ::BCryptGenRandom(nullptr, bytes, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(status));
            return error(std::string("el sistema no entregó bytes aleatorios (NTSTATUS ") + code + ")");
        }
        bytes += chunk;
        size -= chunk;
    }
    return {};
}

} // namespace qvn::sys
