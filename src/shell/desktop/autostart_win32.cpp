// Start at login on Windows: the value "quorvane" under the current user's Run key, whose data is
// this executable's quoted path with no arguments.
#include <windows.h>

#include "shell/desktop/autostart.h"
#include "shell/desktop/autostart_win32.h"
#include "shell/win32/wide.h"

namespace qvn::desktop {

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValue = L"quorvane";

// When the path does not fit, GetModuleFileNameW truncates it and returns the buffer size, so n
// below the size means the path is complete. Otherwise the buffer doubles from MAX_PATH, for at
// most eight sizes (the last is 128 × MAX_PATH). An empty result means failure or a path still too
// long.
std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (int tries = 0; tries < 8; ++tries) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return {};
}

} // namespace

std::wstring run_value_for(const std::wstring& executable) { return L"\"" + executable + L"\""; }

Result<bool> autostart_is_enabled() {
    DWORD type = 0, size = 0;
    // A null data buffer with RRF_RT_ANY asks only for the type and size, without reading the
    // value.
    const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, kRunKey, kValue, RRF_RT_ANY, &type, nullptr, &size);
    // A missing value or missing Run key means disabled, not an error.
    if (status == ERROR_FILE_NOT_FOUND) return false;
    if (status != ERROR_SUCCESS) return error(win32::os_error(static_cast<DWORD>(status)));
    // Any other kind of value is not something Windows would start.
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

Result<void> autostart_enable(const std::filesystem::path& executable) {
    const std::wstring path = executable.empty() ? own_path() : executable.wstring();
    if (path.empty()) return error(win32::os_error(GetLastError()));
    const std::wstring data = run_value_for(path);
    const LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kValue, REG_SZ, data.c_str(),
                                           static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return error(win32::os_error(static_cast<DWORD>(status)));
    return {};
}

Result<void> autostart_disable() {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kValue);
    // Deleting a value that is not there counts as success, so disabling twice gives no error.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) return {};
    return error(win32::os_error(static_cast<DWORD>(status)));
}

} // namespace qvn::desktop
