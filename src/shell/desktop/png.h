// Decoding the built-in PNG images (the tray icon), refusing anything that is not a whole PNG.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "shell/desktop/glib_ptr.h"
#include "sys/error.h"

namespace qvn::desktop {

// The decoded image; "icono PNG inválido" for anything else, a cut-off file included.
[[nodiscard]] Result<GObjectPtr<GdkPixbuf>> decode_png(const std::string& bytes);

} // namespace qvn::desktop
