// A stand-in child program for the Windows host tests; what it does is chosen by its first
// argument:
//   echo           "ready <pid>" on stdout, then "got <line>" for every stdin line; exits 0 at EOF
//   args           its arguments after "args", as one JSON array of strings on stdout
//   exit N         exits with code N
//   out HEX        writes the bytes HEX to stdout (err HEX: to stderr), then exits 0
//   tree           starts "sleep" as a child of its own, prints "grandchild <pid>", then sleeps
//   sleep          sleeps two minutes (a bound, not a wait the tests rely on)
//   console        "window" when it has a console window, else "none"
//   cwd            its working directory
// Arguments are read from the wide command line, so they are checked exactly as Windows split
// them, and written as UTF-8.
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string narrow(const std::wstring& text) {
    if (text.empty()) return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

void write_all(HANDLE handle, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD put = 0;
        if (!::WriteFile(handle, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put, nullptr)) return;
        done += put;
    }
}

void say(const std::string& line) { write_all(::GetStdHandle(STD_OUTPUT_HANDLE), line + "\n"); }

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

int echo() {
    say("ready " + std::to_string(::GetCurrentProcessId()));
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    std::string pending;
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
        pending.append(buf, got);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            say("got " + pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
    return 0;
}

int tree(const std::wstring& self) {
    std::wstring line = L"\"" + self + L"\" sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi))
        return 3;
    say("grandchild " + std::to_string(pi.dwProcessId));
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::Sleep(120000);
    return 0;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
    std::vector<std::wstring> args(wargv, wargv + argc);
    ::LocalFree(wargv);
    if (args.size() < 2) return 2;
    const std::string mode = narrow(args[1]);
    if (mode == "echo") return echo();
    if (mode == "args") {
        std::string out = "[";
        for (std::size_t i = 2; i < args.size(); ++i) out += (i > 2 ? "," : "") + json_string(narrow(args[i]));
        say(out + "]");
        return 0;
    }
    if (mode == "exit" && args.size() > 2) return static_cast<int>(std::stoul(narrow(args[2])));
    if (mode == "out" && args.size() > 2) {
        write_all(::GetStdHandle(STD_OUTPUT_HANDLE), unhex(narrow(args[2])));
        return 0;
    }
    if (mode == "err" && args.size() > 2) {
        write_all(::GetStdHandle(STD_ERROR_HANDLE), unhex(narrow(args[2])));
        return 0;
    }
    if (mode == "tree") {
        wchar_t self[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        return tree(std::wstring(self, n));
    }
    if (mode == "sleep") {
        ::Sleep(120000);
        return 0;
    }
    if (mode == "console") {
        say(::GetConsoleWindow() ? "window" : "none");
        return 0;
    }
    if (mode == "cwd") {
        wchar_t dir[MAX_PATH];
        const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, dir);
        say(narrow(std::wstring(dir, n)));
        return 0;
    }
    return 2;
}
