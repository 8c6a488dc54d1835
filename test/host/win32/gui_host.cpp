// A GUI-subsystem stand-in for the host, which has no console of its own: it starts the stand-in
// child in "console" mode through the OS layer and exits with 0 when the child reports no console
// window, 3 when it had one, 4 when it could not be asked. A console program started without the
// no-window flag from such a host gets a console window of its own.
#include <windows.h>

#include <filesystem>
#include <string>

#include "sys/process.h"
#include "sys/self.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    namespace fs = std::filesystem;
    qvn::sys::SpawnOptions options;
    options.program = (fs::u8path(qvn::sys::own_executable()).parent_path() / "win_stand_in.exe").u8string();
    options.args = {"console"};
    options.in = qvn::sys::Stdio::null;
    options.err = qvn::sys::Stdio::null;
    auto child = qvn::sys::ChildProcess::spawn(options);
    if (!child) return 4;
    auto out = child.value()->take_stdout();
    std::string text;
    char buf[64];
    for (;;) {
        auto n = out->read(buf, sizeof buf);
        if (!n || n.value() == 0) break;
        text.append(buf, n.value());
    }
    (void)child.value()->wait();
    if (text.rfind("none", 0) == 0) return 0;
    return text.rfind("window", 0) == 0 ? 3 : 4;
}
