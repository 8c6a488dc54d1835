#include "sys/self.h"

#include <vector>

#include "sys/win32/command_line.h"
#include "sys/win32/handle.h"

namespace qvn::sys {

namespace {

// Resolved at start, before anything can replace the file.
const std::string g_executable = [] {
    std::vector<wchar_t> path(MAX_PATH);
    for (int i = 0; i < 8; ++i) {
        const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) break;
        if (n < path.size()) return win::narrow(std::wstring_view(path.data(), n));
        path.resize(path.size() * 2);
    }
    return std::string();
}();

} // namespace

const std::string& own_executable() { return g_executable; }

Error replace_process(const std::string& program, const std::vector<std::string>& args) {
    // Windows cannot replace a running image: start the new run, then end this one as on any
    // exit, so that its handles close and peers see it go.
    std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
    std::wstring line = win::widen(win::command_line(program, rest));
    const std::wstring app = win::widen(program);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return error(last_os_error_text());
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::ExitProcess(0);
}

} // namespace qvn::sys
