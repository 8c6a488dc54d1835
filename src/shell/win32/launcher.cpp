/*
 * Tries Edge first and falls back to the default browser. find_edge looks in the App Paths
 * registry key under the current user and then the machine, and then in the install folders named
 * by three environment variables. It returns the first existing file it finds. open_page joins the
 * Edge path and the arguments into one quoted command line and starts Edge without waiting for it.
 * If Edge is not found or will not start, open_page hands the URL to the shell's "open" verb.
 */
#include "shell/win32/launcher.h"

#include <windows.h>
#include <shellapi.h>

#include "shell/win32/command_line.h"
#include "shell/win32/wide.h"

namespace qvn::win32 {

namespace {

// Expandable strings are expanded and come back as plain ones; asking for them by type as well
// would make the call fail.
constexpr DWORD kStringTypes = RRF_RT_REG_SZ;
constexpr const wchar_t* kAppPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// A missing path and a directory both count as not a file.
bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::optional<std::wstring> registered(HKEY root) {
    DWORD size = 0;
    // With no buffer, the call only reports the size in bytes, terminator included. Anything under
    // one wide character holds no usable path.
    if (RegGetValueW(root, kAppPath, nullptr, kStringTypes, nullptr, nullptr, &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return std::nullopt;
    // The byte size becomes a character count: 40 bytes gives 20 wide characters, the terminator
    // among them.
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(root, kAppPath, nullptr, kStringTypes, nullptr, value.data(), &size) != ERROR_SUCCESS)
        return std::nullopt;
    // The size counts the terminator, so the string is cut at its first null.
    value.resize(wcsnlen(value.c_str(), value.size()));
    // Installers write the path with or without quotes.
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    if (value.empty() || !is_file(value)) return std::nullopt;
    return value;
}

std::optional<std::wstring> in_folder(const wchar_t* variable) {
    wchar_t base[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(variable, base, MAX_PATH);
    // Zero means the variable is unset. A result of MAX_PATH or more is the size that would be
    // needed, which means the buffer was too small.
    if (n == 0 || n >= MAX_PATH) return std::nullopt;
    std::wstring path = std::wstring(base) + L"\\Microsoft\\Edge\\Application\\msedge.exe";
    if (!is_file(path)) return std::nullopt;
    return path;
}

} // namespace

std::optional<std::wstring> find_edge() {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE})
        if (auto path = registered(root)) return path;
    for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"})
        if (auto path = in_folder(variable)) return path;
    return std::nullopt;
}

std::vector<std::wstring> edge_arguments(const std::wstring& url, const std::wstring& profile_dir) {
    return {L"--app=" + url, L"--user-data-dir=" + profile_dir, L"--no-first-run"};
}

Result<Opener> open_page(const std::string& url, const std::string& profile_dir) {
    const std::wstring wide_url = widen(url);
    if (auto edge = find_edge()) {
        // The program path also goes first on the command line, because the child takes its own
        // argv[0] from there.
        std::vector<std::wstring> args{*edge};
        for (auto& arg : edge_arguments(wide_url, widen(profile_dir))) args.push_back(std::move(arg));
        std::wstring line = join_command_line(args);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        // CreateProcessW may write into the command line, so it gets the string's mutable buffer
        // rather than a copy of a literal.
        if (CreateProcessW(edge->c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
            // Both handles are closed at once, since nothing here waits for the process.
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
            return Opener::edge;
        }
        // A broken Edge install should not leave the user without a window: the default browser
        // is tried next.
    }
    const auto done =
        reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide_url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32, and anything up to 32 is a failure.
    if (done <= 32) return error("no se pudo abrir la ventana de quorvane: " + os_error(GetLastError()));
    return Opener::default_browser;
}

} // namespace qvn::win32
