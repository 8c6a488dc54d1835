#include "shell/win32/instance.h"

namespace qvn::win32 {

namespace {

constexpr const wchar_t* kClass = L"quorvane.instance";

} // namespace

std::unique_ptr<Instance> Instance::claim(const std::wstring& name, std::function<void()> on_show) {
    const UINT show_message = RegisterWindowMessageW((name + L".show").c_str());
    // The session's namespace: another user logged in on the same machine runs their own instance.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, (L"Local\\" + name).c_str());
    const DWORD created = GetLastError();
    // Without a mutex at all (the name is taken by another kind of object, say) this start cannot
    // know of others, and running beats silently not starting.
    if (!mutex || created != ERROR_ALREADY_EXISTS) {
        std::unique_ptr<Instance> self(new Instance());
        self->m_mutex = mutex;
        self->m_show_message = show_message;
        self->m_on_show = std::move(on_show);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        RegisterClassExW(&wc);
        self->m_window =
            CreateWindowExW(0, kClass, name.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, self.get());
        return self;
    }
    CloseHandle(mutex);
    // The first instance makes its window right after the mutex; give a start that raced it
    // that long, bounded, before giving up quietly.
    for (int tries = 0; tries < 100; ++tries) {
        if (HWND first = FindWindowExW(HWND_MESSAGE, nullptr, kClass, name.c_str())) {
            DWORD pid = 0;
            GetWindowThreadProcessId(first, &pid);
            // This process was just started by the user, so it may hand the foreground on.
            AllowSetForegroundWindow(pid);
            PostMessageW(first, show_message, 0, 0);
            break;
        }
        Sleep(50);
    }
    return nullptr;
}

Instance::~Instance() {
    if (m_window) {
        SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
        DestroyWindow(m_window);
    }
    if (m_mutex) {
        ReleaseMutex(m_mutex);
        CloseHandle(m_mutex);
    }
}

LRESULT CALLBACK Instance::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Instance*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self && message == self->m_show_message) {
        if (self->m_on_show) self->m_on_show();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

} // namespace qvn::win32
