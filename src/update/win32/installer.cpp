/*
 * Saves a verified installer package to a new file in the temporary folder and launches it as a
 * separate process without waiting. create_package_file builds a name from the process id and tick
 * count and opens it with CREATE_NEW, so an existing file is never overwritten. write_all copies
 * the bytes, and start_installer closes the handle before launching, because the file was opened
 * with no sharing. Once the file exists, any later failure deletes it. Errors carry the system
 * message together with the numeric code.
 */
#include "update/win32/installer.h"

#include <windows.h>

#include "update/win32/wide.h"

namespace qvn::update {
namespace {

// FormatMessageW allocates the text and may end it with line breaks. These are trimmed before the
// code is appended, as in "... (os error 5)".
std::string system_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = n ? narrow(std::wstring(text, n)) : std::string();
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    if (message.empty()) message = "error del sistema";
    return message + " (os error " + std::to_string(code) + ")";
}

Error install_error(DWORD code) { return error("no se pudo iniciar el instalador: " + system_text(code)); }

// A name no earlier run left behind: the process id and a tick count, retried on a clash.
Result<std::wstring> create_package_file(HANDLE* file) {
    wchar_t dir[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, dir);
    if (n == 0 || n > MAX_PATH) return install_error(GetLastError());
    // Tries at most 16 names, adding the attempt index to the tick count so that each retry uses a
    // different number. Any error other than ERROR_FILE_EXISTS stops immediately.
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::wstring path = std::wstring(dir) + L"quorvane-update-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(GetTickCount64() + static_cast<ULONGLONG>(attempt)) + L".exe";
        *file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (*file != INVALID_HANDLE_VALUE) return path;
        if (GetLastError() != ERROR_FILE_EXISTS) return install_error(GetLastError());
    }
    return install_error(ERROR_FILE_EXISTS);
}

Result<void> write_all(HANDLE file, std::string_view data) {
    while (!data.empty()) {
        // WriteFile takes a DWORD length, so each write is capped at 1 GiB. A short write only
        // shrinks the view, and the loop continues from there.
        DWORD chunk = static_cast<DWORD>(data.size() > (1u << 30) ? (1u << 30) : data.size());
        DWORD written = 0;
        if (!WriteFile(file, data.data(), chunk, &written, nullptr)) return install_error(GetLastError());
        data.remove_prefix(written);
    }
    return {};
}

} // namespace

Result<void> start_installer(std::string_view package) {
    HANDLE file = INVALID_HANDLE_VALUE;
    auto path = create_package_file(&file);
    if (!path.ok()) return error(path.error());
    auto written = write_all(file, package);
    // A failed close is reported only when writing succeeded, so the first error is the one
    // returned.
    if (!CloseHandle(file) && written.ok()) written = install_error(GetLastError());
    if (!written.ok()) {
        DeleteFileW(path.value().c_str());
        return written;
    }

    // The installer is a GUI program of its own: no pipes, no console, nothing inherited.
    std::wstring command_line = L"\"" + path.value() + L"\" " + kPassiveFlag;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // Handles are not inherited. Both of the new process's handles are closed right after the
    // call, which does not stop the installer.
    if (!CreateProcessW(path.value().c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        DWORD code = GetLastError();
        DeleteFileW(path.value().c_str());
        return install_error(code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

} // namespace qvn::update
