// The table the build generates from dist/ and icons/ (see embed_assets.cpp).
#pragma once

#include <cstddef>

namespace qvn::assets::detail {

struct EmbeddedFile {
    const char* name;          // "/index.html" for page assets; "qvn-node.cjs", "tray.png", "window.so" for the others
    const unsigned char* data; // brotli stream
    std::size_t size;
    std::size_t original_size;
};

extern const EmbeddedFile files[];
extern const std::size_t file_count;

} // namespace qvn::assets::detail
