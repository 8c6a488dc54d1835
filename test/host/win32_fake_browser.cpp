// Stands in for a browser (msedge.exe, or the program the http protocol opens): writes the
// arguments it was started with, as Windows split them, into the JSON file named by
// QVN_FAKE_BROWSER_LOG, whole or not at all, and ends.
#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/win32/wide.h"

int main() {
    wchar_t target[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"QVN_FAKE_BROWSER_LOG", target, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return 2;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 3;
    nlohmann::json args = nlohmann::json::array();
    for (int i = 0; i < argc; ++i) args.push_back(qvn::win32::narrow(argv[i]));
    LocalFree(argv);
    const std::wstring partial = std::wstring(target) + L".part";
    {
        std::ofstream out(std::filesystem::path(partial), std::ios::binary);
        out << args.dump();
        if (!out) return 4;
    }
    return MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING) ? 0 : 5;
}
