// Files compiled into the executable: the page assets (brotli-compressed, decompressed on each
// request), the node agent script, the tray image and the window module.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::assets {

struct Asset {
    std::string mime;
    std::string bytes;
};

// The page asset under a URL path such as "/index.html" ("/" is the index); nothing for a path
// that is not in the table.
std::optional<Asset> find(std::string_view path);

// The URL paths of every page asset, sorted.
std::vector<std::string> page_paths();

// The node agent script exactly as built; empty when the build had none.
const std::string& node_script();

// The 256 x 256 PNG used for the tray icon; empty when the build had none.
const std::string& tray_png();

// The desktop window's module (a shared object), unpacked on each call since it is wanted once;
// empty when the build has no window.
std::string window_module();

} // namespace qvn::assets
