// Randomness from the operating system, for secrets.
#pragma once

#include <cstddef>

#include "sys/error.h"

namespace qvn::sys {

// Fills `size` bytes from the system's cryptographic random source.
[[nodiscard]] Result<void> fill_random(void* buffer, std::size_t size);

} // namespace qvn::sys
