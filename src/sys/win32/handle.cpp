/*
 * Windows error texts, UTF-8/UTF-16 conversion, environment lookup, and the handle-backed streams
 * and pipes. Error texts come from the system message table with the numeric code appended. The
 * read and write streams wrap a UniqueHandle and split large requests into chunks a DWORD can
 * hold. make_pipe pairs the two streams over an anonymous pipe.
 */
#include "sys/win32/handle.h"

#include <algorithm>
#include <climits>

namespace qvn::sys {

std::string os_error_text(int code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text;
    if (n > 0 && buffer) {
        text = win::narrow(std::wstring_view(buffer, n));
        // The system's messages end with a line break.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    }
    if (buffer) ::LocalFree(buffer);
    // A code with no system message still gives text: code N yields error N (os error N).
    if (text.empty()) text = "error " + std::to_string(static_cast<unsigned long>(code));
    return text + " (os error " + std::to_string(code) + ")";
}

int last_os_error() { return static_cast<int>(::GetLastError()); }

std::string last_os_error_text() { return os_error_text(last_os_error()); }

namespace win {

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    // The first call only measures the output; a conversion failure returns 0 and so gives an
    // empty string.
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring env_value(const wchar_t* name) {
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return {};
    std::wstring value(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
    // On success the second call returns the length without the terminating null, which is less
    // than n. If the value grew between the calls, it returns a larger size and the result is then
    // empty.
    value.resize(got < n ? got : 0);
    return value;
}

Result<std::size_t> HandleReadStream::read(char* buf, std::size_t size) {
    DWORD got = 0;
    // At most 1 GiB per call, so the count fits a DWORD; a caller asking for more gets fewer bytes
    // and reads again.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (::ReadFile(m_handle.get(), buf, want, &got, nullptr)) return static_cast<std::size_t>(got);
    const DWORD code = ::GetLastError();
    // A pipe whose writing end has closed reports ERROR_BROKEN_PIPE, which becomes the end of the
    // stream rather than an error.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return error(os_error_text(static_cast<int>(code)));
}

std::size_t HandleReadStream::ready() {
    DWORD available = 0;
    // Fails for a handle that is not a pipe, which then simply never reports anything waiting.
    if (!::PeekNamedPipe(m_handle.get(), nullptr, 0, nullptr, &available, nullptr)) return 0;
    return available;
}

Result<void> HandleWriteStream::write_all(const char* data, std::size_t size) {
    while (size > 0) {
        DWORD put = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(m_handle.get(), data, chunk, &put, nullptr)) return error(last_os_error_text());
        // WriteFile may write fewer bytes than asked; the loop continues from where it stopped.
        data += put;
        size -= put;
    }
    return {};
}

Result<void> create_pipe(UniqueHandle& read_end, UniqueHandle& write_end, DWORD size) {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    // No security attributes: neither end is inheritable until one is handed to a child.
    if (!::CreatePipe(&r, &w, nullptr, size)) return error(last_os_error_text());
    // The caller's handles are replaced only after the pipe exists, so on failure they stay as
    // they were.
    read_end.reset(r);
    write_end.reset(w);
    return {};
}

} // namespace win

Result<PipePair> make_pipe() {
    win::UniqueHandle r, w;
    // A 64 KiB buffer, the same size spawn asks for its standard-stream pipes.
    if (auto made = win::create_pipe(r, w, 64 * 1024); !made) return Error{made.error()};
    return PipePair{std::make_unique<win::HandleReadStream>(std::move(r)),
                    std::make_unique<win::HandleWriteStream>(std::move(w))};
}

} // namespace qvn::sys
