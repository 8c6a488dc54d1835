#include "shell/desktop/png.h"

#include <cstring>

namespace qvn::desktop {

namespace {

// The toolkit's PNG loader hands back whatever rows arrived, so a cut-off file would still give
// an image; the chunk list must run whole to IEND first.
bool png_is_complete(const std::string& bytes) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < sizeof signature || bytes.compare(0, 8, reinterpret_cast<const char*>(signature), 8) != 0)
        return false;
    size_t at = sizeof signature;
    while (bytes.size() - at >= 12) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        if (length > bytes.size() - at - 12) return false;
        if (std::memcmp(p + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}

} // namespace

Result<GObjectPtr<GdkPixbuf>> decode_png(const std::string& bytes) {
    const auto invalid = [] { return error("icono PNG inválido"); };
    if (!png_is_complete(bytes)) return invalid();
    GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) return invalid();
    const bool written =
        gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    if (!gdk_pixbuf_loader_close(loader.get(), nullptr) || !written) return invalid();
    GObjectPtr<GdkPixbuf> image = ref_object(gdk_pixbuf_loader_get_pixbuf(loader.get()));
    if (!image) return invalid();
    return image;
}

} // namespace qvn::desktop
