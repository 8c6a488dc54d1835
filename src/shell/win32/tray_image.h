// The built-in PNG image turned into an icon the tray can show.
#pragma once

#include <windows.h>

#include <string>

#include "sys/error.h"

namespace qvn::win32 {

// Decodes `png` (and nothing else: no other image format is accepted) and scales it to
// `size` × `size` pixels with its alpha kept; "icono PNG inválido" when it is not a whole PNG.
// The caller owns the icon (DestroyIcon). Needs COM on the calling thread.
[[nodiscard]] Result<HICON> icon_from_png(const std::string& png, int size);

} // namespace qvn::win32
