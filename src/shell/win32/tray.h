// The notification-area icon with its popup menu: the right button opens the menu, a left release
// is the toggle; its balloons carry the application's notifications.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "shell/shell.h"

namespace qvn::win32 {

class Tray {
public:
    // Adds the icon (the tray keeps its own copy of `icon`). UI thread, which must pump messages.
    [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TrayConfig config, HICON icon);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    [[nodiscard]] Result<void> set_checked(const std::string& item_id, bool checked);

    // The hidden window that owns the icon, menu and balloons.
    HWND window() const { return m_window; }

private:
    Tray() = default;
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    bool add_icon();
    void show_menu();

    TrayConfig m_config;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    HMENU m_menu = nullptr;
    UINT m_taskbar_created = 0;
};

} // namespace qvn::win32
