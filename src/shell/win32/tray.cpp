/*
 * Puts one notification-area icon on a hidden top-level window and builds a popup menu from the
 * configured items. Each item's command id is its index plus a fixed base. window_proc turns the
 * icon's callback messages into the left-click handler or the menu, and it adds the icon again
 * when Explorer announces a restart. set_checked keeps the stored items and the menu check marks
 * in step. The destructor removes the icon before destroying its window, then frees the menu and
 * the copied icon.
 */
#include "shell/win32/tray.h"

#include <shellapi.h>

#include "shell/desktop/notifications_win32.h"
#include "shell/win32/wide.h"

namespace qvn::win32 {

namespace {

// The single icon's id, used when adding and deleting it and when checking callbacks.
constexpr UINT kIconId = 1;
constexpr UINT kTrayMessage = WM_APP + 7;
// Ids start above zero because TrackPopupMenu returns 0 when nothing is chosen. The third item,
// for example, gets 102.
constexpr UINT kFirstCommand = 100;
constexpr const wchar_t* kClass = L"quorvane.tray";

} // namespace

Result<std::unique_ptr<Tray>> Tray::create(TrayConfig config, HICON icon) {
    std::unique_ptr<Tray> tray(new Tray());
    tray->m_config = std::move(config);
    // With no icon, add_icon leaves out NIF_ICON and shows only the tooltip.
    tray->m_icon = icon ? CopyIcon(icon) : nullptr;
    // Explorer announces a restart with this message; every icon has to be added again then.
    tray->m_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");

    tray->m_menu = CreatePopupMenu();
    if (!tray->m_menu) return error("no se pudo crear el menú de la bandeja: " + os_error(GetLastError()));
    UINT command = kFirstCommand;
    for (const auto& item : tray->m_config.items) {
        UINT flags = MF_STRING | MF_ENABLED;
        if (item.is_check && item.checked) flags |= MF_CHECKED;
        // A check mark is drawn only for check items, even when a plain item is marked checked.
        if (!AppendMenuW(tray->m_menu, flags, command++, widen(item.text).c_str()))
            return error("no se pudo crear el menú de la bandeja: " + os_error(GetLastError()));
    }

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    // A class left registered by an earlier tray in this process is accepted.
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return error("no se pudo crear la bandeja: " + os_error(GetLastError()));
    // A real top-level window, never shown: the menu needs a window that can take the foreground,
    // which a message-only window cannot.
    tray->m_window = CreateWindowExW(WS_EX_TOOLWINDOW, kClass, widen(tray->m_config.tooltip).c_str(), WS_POPUP, 0, 0, 0,
                                     0, nullptr, nullptr, wc.hInstance, tray.get());
    if (!tray->m_window) return error("no se pudo crear la bandeja: " + os_error(GetLastError()));
    if (!tray->add_icon()) return error("no se pudo crear el ícono de la bandeja");
    // The destructor undoes this first of all.
    desktop::set_balloon_icon(tray->m_window, kIconId);
    return tray;
}

Tray::~Tray() {
    desktop::set_balloon_icon(nullptr, 0);
    if (m_window) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = m_window;
        data.uID = kIconId;
        Shell_NotifyIconW(NIM_DELETE, &data);
        // Cleared before destruction so that messages sent while the window is destroyed find no
        // Tray.
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    if (m_menu) DestroyMenu(m_menu);
    if (m_icon) DestroyIcon(m_icon);
}

bool Tray::add_icon() {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = m_window;
    data.uID = kIconId;
    data.uFlags = NIF_MESSAGE | NIF_TIP | (m_icon ? NIF_ICON : 0);
    data.uCallbackMessage = kTrayMessage;
    data.hIcon = m_icon;
    // szTip has a fixed length, so a long tooltip is cut without splitting a surrogate pair.
    copy_truncated(data.szTip, std::size(data.szTip), widen(m_config.tooltip));
    return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

Result<void> Tray::set_checked(const std::string& item_id, bool checked) {
    for (std::size_t i = 0; i < m_config.items.size(); ++i) {
        if (m_config.items[i].id != item_id) continue;
        if (!m_config.items[i].is_check) return error("el elemento del menú no es una casilla: " + item_id);
        m_config.items[i].checked = checked;
        // The id is rebuilt from the index, the same rule create used.
        const UINT command = kFirstCommand + static_cast<UINT>(i);
        // CheckMenuItem returns -1 when no item has that command.
        if (CheckMenuItem(m_menu, command, MF_BYCOMMAND | (checked ? MF_CHECKED : MF_UNCHECKED)) ==
            static_cast<DWORD>(-1))
            return error("no se pudo marcar el elemento del menú: " + item_id);
        return {};
    }
    return error("no hay tal elemento en el menú: " + item_id);
}

void Tray::show_menu() {
    POINT at{};
    GetCursorPos(&at);
    // Without the foreground the menu would not close when the user clicks elsewhere.
    SetForegroundWindow(m_window);
    // TPM_RETURNCMD returns the chosen id instead of posting WM_COMMAND, and TPM_NONOTIFY
    // suppresses the menu notifications.
    const UINT chosen = static_cast<UINT>(TrackPopupMenu(
        m_menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, m_window, nullptr));
    // Posting WM_NULL after a tray menu closes wakes the window's queue so the menu behaves on the
    // next open.
    PostMessageW(m_window, WM_NULL, 0, 0);
    // Rejects 0, meaning dismissed, and anything outside the item range.
    if (chosen < kFirstCommand || chosen >= kFirstCommand + m_config.items.size()) return;
    // A copy: the handler may change the menu or end the tray.
    const std::string id = m_config.items[chosen - kFirstCommand].id;
    if (m_config.on_menu) m_config.on_menu(id);
}

LRESULT CALLBACK Tray::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The low word of wparam carries the icon id.
    if (self && message == kTrayMessage && LOWORD(wparam) == kIconId) {
        // The icon uses the original notification form: the mouse message is the whole lparam.
        // A double click arrives as press, release, double-click, release: two releases, two toggles.
        switch (LOWORD(lparam)) {
        case WM_LBUTTONUP:
            if (self->m_config.on_left_click) self->m_config.on_left_click();
            break;
        case WM_RBUTTONUP:
            self->show_menu();
            break;
        default:
            break;
        }
        return 0;
    }
    // RegisterWindowMessageW returns 0 on failure, and a 0 here must not match every message.
    if (self && message == self->m_taskbar_created && message != 0) {
        self->add_icon();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace qvn::win32
