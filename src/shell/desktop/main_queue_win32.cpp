#include <windows.h>

#include <deque>
#include <mutex>
#include <string>

#include "shell/desktop/main_queue.h"
#include "shell/desktop/main_queue_win32.h"
#include "shell/win32/command_line.h"
#include "shell/win32/wide.h"

namespace qvn::desktop {

namespace {

constexpr UINT kDrain = WM_APP + 1;
constexpr const wchar_t* kClass = L"quorvane.main-queue";

std::mutex g_mutex;
std::deque<std::function<void()>> g_tasks;
bool g_wake_pending = false;
HWND g_window = nullptr;

void drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(g_mutex);
        batch.swap(g_tasks);
        g_wake_pending = false;
    }
    // Only what was queued before this pass runs now; later posts get their own message, so input
    // and painting are not starved by a reader thread that never pauses.
    for (auto& task : batch) {
        try {
            task();
        } catch (...) {
            // Work posted here has nobody left to report to; losing it beats ending the loop.
        }
    }
}

LRESULT CALLBACK queue_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == kDrain) {
        drain();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// A window message rather than a thread message: thread messages are lost while a menu or a
// dialog runs its own modal loop.
void wake_locked() {
    if (g_window && !g_wake_pending && !g_tasks.empty()) {
        if (PostMessageW(g_window, kDrain, 0, 0)) g_wake_pending = true;
    }
}

} // namespace

bool start_main_queue() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = queue_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    HWND window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!window) return false;
    std::lock_guard lock(g_mutex);
    g_window = window;
    g_wake_pending = false;
    wake_locked();
    return true;
}

void stop_main_queue() {
    HWND window = nullptr;
    {
        std::lock_guard lock(g_mutex);
        window = g_window;
        g_window = nullptr;
        g_tasks.clear();
        g_wake_pending = false;
    }
    if (window) DestroyWindow(window);
}

void post_to_main(std::function<void()> task) {
    std::lock_guard lock(g_mutex);
    g_tasks.push_back(std::move(task));
    wake_locked();
}

std::string restart_executable(const std::vector<std::string>& args) {
    wchar_t path[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    if (n == 0 || n >= std::size(path)) return win32::os_error(GetLastError());
    std::vector<std::wstring> wide{path};
    for (std::size_t i = 1; i < args.size(); ++i) wide.push_back(win32::widen(args[i]));
    std::wstring line = win32::join_command_line(wide);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // No handle is inherited: the new instance owns nothing of this one's, and this one's listening
    // socket and pipes close when it ends right after.
    if (!CreateProcessW(path, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return win32::os_error(GetLastError());
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    ExitProcess(0);
}

} // namespace qvn::desktop
