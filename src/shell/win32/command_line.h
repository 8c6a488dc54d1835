// Building a command line that the started program's C runtime (CommandLineToArgvW rules) splits
// back into exactly the arguments given.
#pragma once

#include <string>
#include <vector>

namespace qvn::win32 {

// One argument, quoted only when it needs to be: backslashes are doubled only where they precede
// a quote, so paths keep their single separators.
inline std::wstring quote_argument(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            out.append(backslashes * 2 + 1, L'\\');
        else
            out.append(backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

inline std::wstring join_command_line(const std::vector<std::wstring>& args) {
    std::wstring line;
    for (const auto& arg : args) {
        if (!line.empty()) line.push_back(L' ');
        line += quote_argument(arg);
    }
    return line;
}

} // namespace qvn::win32
