// Stands in for the release installer in updater tests: writes its arguments, one per line in
// UTF-8, to the file named by QVN_STAND_IN_RECORD (whole or not at all: written beside it and
// renamed), then exits 0.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

} // namespace

int main() {
    wchar_t record[1024];
    DWORD n = GetEnvironmentVariableW(L"QVN_STAND_IN_RECORD", record, 1024);
    if (n == 0 || n >= 1024) return 3;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 4;
    std::string text;
    for (int i = 0; i < argc; ++i) text += utf8(argv[i]) + "\n";
    LocalFree(argv);

    std::wstring partial = std::wstring(record) + L".partial";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 5;
    DWORD written = 0;
    bool ok =
        WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    ok = CloseHandle(file) && ok;
    if (!ok || !MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING)) return 6;
    return 0;
}
