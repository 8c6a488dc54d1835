// One running instance per user session: the first start holds a named mutex and a hidden window;
// a later start asks that window to show the application's window and then ends.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace qvn::win32 {

class Instance {
public:
    // The first start gets the instance, whose window runs `on_show` (UI thread) whenever a later
    // start asks. A later start gets nothing: it has told the first one already (waiting a little
    // while for the first one's window if it is still starting).
    [[nodiscard]] static std::unique_ptr<Instance> claim(const std::wstring& name, std::function<void()> on_show);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

private:
    Instance() = default;
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

    HANDLE m_mutex = nullptr;
    HWND m_window = nullptr;
    UINT m_show_message = 0;
    std::function<void()> m_on_show;
};

} // namespace qvn::win32
