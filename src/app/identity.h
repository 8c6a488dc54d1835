// The application's fixed identity and window settings, compiled in.
#pragma once

#include "app/version.h"

namespace qvn::app {

inline constexpr const char* product_name = "quorvane";
// package.json's "version", through the build.
inline constexpr const char* version = QVN_APP_VERSION;
inline constexpr const char* identifier = "com.quorvane.remote";
inline constexpr const char* description = "Cliente de escritorio para quorvane";

inline constexpr const char* main_window = "main";
inline constexpr int window_width = 1280;
inline constexpr int window_height = 800;
inline constexpr int window_min_width = 360;
inline constexpr int window_min_height = 640;

// Between two passes of the update check.
inline constexpr int update_check_seconds = 1800;

} // namespace qvn::app
