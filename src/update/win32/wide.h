// UTF-8 (the host's text) to and from UTF-16 (the Windows API's text).
#pragma once

#include <windows.h>

#include <string>

namespace qvn::update {

// Calls the converter twice: first with no buffer to learn the UTF-16 length, then to fill the
// string. If the measuring call fails, n is 0 and the result is empty.
inline std::wstring widen(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Uses the same two-call pattern toward UTF-8. A failed measurement likewise yields an empty
// string.
inline std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace qvn::update
