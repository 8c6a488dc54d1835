// Notifications as balloons of the application's tray icon: Windows shows them as toasts where
// toasts exist and as balloons elsewhere, attributed to the icon's owner.
#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "shell/desktop/notifications.h"
#include "shell/desktop/notifications_win32.h"
#include "shell/win32/wide.h"

namespace qvn::desktop {

namespace {

std::mutex g_mutex;
HWND g_owner = nullptr;
UINT g_id = 0;

} // namespace

void set_balloon_icon(HWND owner, UINT id) {
    std::lock_guard lock(g_mutex);
    g_owner = owner;
    g_id = id;
}

Result<void> show_notification(const std::string& title, const std::string& body) {
    // Held through the call so that the icon cannot be removed half-way.
    std::lock_guard lock(g_mutex);
    if (!g_owner) return error("no hay ícono en la bandeja para mostrar la notificación");
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = g_owner;
    data.uID = g_id;
    data.uFlags = NIF_INFO;
    data.dwInfoFlags = NIIF_INFO;
    // The shell cuts longer texts itself, but a cut inside a surrogate pair would show garbage.
    win32::copy_truncated(data.szInfoTitle, std::size(data.szInfoTitle), win32::widen(title));
    // An empty body removes the balloon instead of showing it.
    win32::copy_truncated(data.szInfo, std::size(data.szInfo), win32::widen(body.empty() ? " " : body));
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return error("no se pudo mostrar la notificación");
    return {};
}

} // namespace qvn::desktop
