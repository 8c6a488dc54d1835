// The Windows backend's own parts, run under wine: the browser launcher (a stand-in msedge.exe
// and a stand-in default browser receive exactly the expected arguments), the Run key, the hand-off
// to the UI thread, one instance per session, the tray image and the command line quoting.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/desktop/autostart.h"
#include "shell/desktop/autostart_win32.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/main_queue_win32.h"
#include "shell/desktop/notifications.h"
#include "shell/win32/command_line.h"
#include "shell/win32/instance.h"
#include "shell/win32/launcher.h"
#include "shell/win32/tray_image.h"
#include "shell/win32/wide.h"

namespace {

using namespace qvn;
namespace fs = std::filesystem;

// Registry key that find_edge is tested against; SetUp, TearDown and each case delete it under
// both HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE, so only the registration a case makes is seen.
constexpr const wchar_t* kAppPath = L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// What Windows runs for http links. Set for the machine, which wine reads (it does not merge the
// user's classes in); never left to the prefix's own, which would open a browser on the desktop.
constexpr const wchar_t* kHttpCommand = L"Software\\Classes\\http\\shell\\open\\command";
// Run key under HKEY_CURRENT_USER; the RunKey tests read and delete the value named "quorvane" in
// it.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Reads a whole file as raw bytes; a file that cannot be opened yields an empty string, which
// callers catch by checking the size.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The source tree as this Windows program sees it (wine maps the Linux root to Z:).
fs::path source_path(const std::string& relative) {
    // QVN_SOURCE_DIR comes from the build; an absolute POSIX path such as "/src/qvn" becomes
    // "Z:/src/qvn" before the relative part is appended.
    std::string root = QVN_SOURCE_DIR;
    if (!root.empty() && root[0] == '/') root = "Z:" + root;
    return fs::path(win32::widen(root)) / win32::widen(relative);
}

fs::path own_dir() {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    return fs::path(std::wstring(path, n)).parent_path();
}

// Waits (bounded) for `done`, pumping this thread's messages meanwhile.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The deadline is checked only between rounds, so a round already started finishes before
    // false is returned.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG message;
        // Dispatching every queued message is what runs work posted to this thread (main queue
        // tasks, the instance's show callback), so callers must wait here rather than sleep.
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // With no handles this waits up to 10 ms or until a message arrives, so the loop neither
        // spins nor misses input.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// A private folder, an empty registry for the launcher and the stand-in browser's log. Whatever
// the prefix had registered for Edge and for http is put back afterwards.
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id in the name keeps separate test processes from sharing a folder;
        // remove_all first clears what an earlier run left.
        m_dir = fs::path(temp) / (L"qvn launcher " + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        m_log = m_dir / L"args.json";
        SetEnvironmentVariableW(L"QVN_FAKE_BROWSER_LOG", m_log.c_str());
        m_fake = own_dir() / L"win32_fake_browser.exe";
        ASSERT_TRUE(fs::exists(m_fake)) << m_fake.string();
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) RegDeleteTreeW(root, kAppPath);
        // Saved before it is overwritten so TearDown can write it back.
        m_saved_http = read_string(HKEY_LOCAL_MACHINE, kHttpCommand);
        // Should anything still reach the default browser, it is the stand-in.
        set_string(HKEY_LOCAL_MACHINE, kHttpCommand, L"\"" + m_fake.wstring() + L"\" \"%1\"");
        // Each variable is pointed at an empty folder under m_dir named after the variable, so a
        // case can place Edge at m_dir / L"LOCALAPPDATA" / ... and have it found there. An unset
        // variable is saved as an empty string.
        for (const wchar_t* variable : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
            wchar_t value[MAX_PATH];
            const DWORD n = GetEnvironmentVariableW(variable, value, MAX_PATH);
            m_saved_env.emplace_back(variable, n ? std::wstring(value, n) : std::wstring());
            // Folders where no Edge is, unless a case puts one there.
            const fs::path empty = m_dir / variable;
            fs::create_directories(empty);
            SetEnvironmentVariableW(variable, empty.c_str());
        }
    }

    void TearDown() override {
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) RegDeleteTreeW(root, kAppPath);
        if (m_saved_http) set_string(HKEY_LOCAL_MACHINE, kHttpCommand, *m_saved_http);
        // An empty saved value is passed as nullptr, which deletes the variable rather than
        // setting it to "".
        for (auto& [variable, value] : m_saved_env)
            SetEnvironmentVariableW(variable.c_str(), value.empty() ? nullptr : value.c_str());
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A copy of the stand-in browser named msedge.exe in `folder`.
    fs::path place_edge(const fs::path& folder) {
        fs::create_directories(folder);
        const fs::path edge = folder / L"msedge.exe";
        // Overwriting lets a later case reuse a folder an earlier one filled.
        fs::copy_file(m_fake, edge, fs::copy_options::overwrite_existing);
        return edge;
    }

    static std::optional<std::wstring> read_string(HKEY root, const wchar_t* key) {
        wchar_t data[2048];
        DWORD size = sizeof data;
        // size is in bytes, so the buffer holds 2047 characters plus the terminator; a missing
        // value, a non-REG_SZ value or a failed read all give nullopt.
        if (RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return std::nullopt;
        return std::wstring(data);
    }

    static void set_string(HKEY root, const wchar_t* key, const std::wstring& value) {
        // The byte count includes the terminating null: a 10-character value is written as 22
        // bytes.
        ASSERT_EQ(RegSetKeyValueW(root, key, nullptr, REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }

    // What the stand-in received, once it has written it.
    nlohmann::json received() {
        const bool written = pump_until([&] { return fs::exists(m_log); });
        if (!written) return nullptr;
        auto args = nlohmann::json::parse(read_all(m_log));
        // Removing the log keeps the next case from reading this case's arguments. On timeout null
        // is returned, which the callers' is_array check rejects.
        fs::remove(m_log);
        return args;
    }

    fs::path m_dir, m_log, m_fake;
    std::vector<std::pair<std::wstring, std::wstring>> m_saved_env;
    std::optional<std::wstring> m_saved_http;
};

TEST_F(Launcher, EdgeFoundWhereWindowsWouldFindItGetsExactlyTheAppWindowArguments) {
    const std::string url = "http://127.0.0.1:41234/0123abcd/index.html";
    // A profile folder under a user name with a space and an accent, as real profiles have.
    const std::string profile = "C:\\Users\\Ana María\\AppData\\Local\\quorvane\\edge";
    struct Case {
        const char* name;
        std::function<fs::path()> install; // yields the Edge expected to start
    };
    const Case cases[] = {
        {"the user's App Paths registration",
         [&] {
             auto edge = place_edge(m_dir / L"user edge");
             set_string(HKEY_CURRENT_USER, kAppPath, edge.wstring());
             return edge;
         }},
        {"the machine's App Paths registration, quoted",
         [&] {
             auto edge = place_edge(m_dir / L"machine edge");
             set_string(HKEY_LOCAL_MACHINE, kAppPath, L"\"" + edge.wstring() + L"\"");
             return edge;
         }},
        {"the user's registration wins over the machine's",
         [&] {
             set_string(HKEY_LOCAL_MACHINE, kAppPath, place_edge(m_dir / L"machine edge").wstring());
             auto edge = place_edge(m_dir / L"user edge");
             set_string(HKEY_CURRENT_USER, kAppPath, edge.wstring());
             return edge;
         }},
        {"a registration naming a removed file is passed over for the install folder",
         [&] {
             // The registered file does not exist; the Edge placed under the redirected
             // ProgramFiles(x86) folder must be chosen instead.
             set_string(HKEY_CURRENT_USER, kAppPath, (m_dir / L"gone" / L"msedge.exe").wstring());
             return place_edge(m_dir / L"ProgramFiles(x86)" / L"Microsoft" / L"Edge" / L"Application");
         }},
        {"the per-user install folder",
         [&] { return place_edge(m_dir / L"LOCALAPPDATA" / L"Microsoft" / L"Edge" / L"Application"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Registrations from the previous case are cleared so each case tests only its own.
        for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) RegDeleteTreeW(root, kAppPath);
        const fs::path edge = c.install();
        auto found = win32::find_edge();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(fs::path(*found), edge);

        auto opened = win32::open_page(url, profile);
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(opened.value(), win32::Opener::edge);
        const auto args = received();
        ASSERT_TRUE(args.is_array()) << "the stand-in Edge was not started";
        // Element 0 is the program path as Windows split it; the three flags must follow in this
        // order and nothing else.
        EXPECT_EQ(args, (nlohmann::json{win32::narrow(edge.wstring()), "--app=" + url, "--user-data-dir=" + profile,
                                        "--no-first-run"}));
        // Removing this case's Edge keeps a later case from finding it.
        fs::remove_all(edge.parent_path());
    }
}

TEST_F(Launcher, WithoutEdgeTheDefaultBrowserOpensThePage) {
    // After SetUp there is no registration and the install folders are empty, so no Edge is found.
    EXPECT_FALSE(win32::find_edge().has_value());
    const std::string url = "http://127.0.0.1:41234/0123abcd/index.html";
    auto opened = win32::open_page(url, "C:\\unused");
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened.value(), win32::Opener::default_browser);
    const auto args = received();
    ASSERT_TRUE(args.is_array()) << "the default browser was not started";
    ASSERT_EQ(args.size(), 2u) << args.dump();
    EXPECT_EQ(args[1], url);
}

// The Run value is this user's, so the test puts back whatever the prefix had.
class RunKey : public ::testing::Test {
protected:
    // The value is deleted before and after each test, so every test starts with no autostart
    // entry and leaves none.
    void SetUp() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"quorvane"); }
    void TearDown() override { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, L"quorvane"); }

    static std::optional<std::wstring> run_value() {
        wchar_t data[1024];
        DWORD size = sizeof data;
        if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, L"quorvane", RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
            return std::nullopt;
        return std::wstring(data);
    }
};

TEST_F(RunKey, EnableWritesTheQuotedPathAndDisableRemovesIt) {
    auto before = desktop::autostart_is_enabled();
    ASSERT_TRUE(before.ok()) << before.error();
    EXPECT_FALSE(before.value());
    EXPECT_TRUE(desktop::autostart_disable().ok()) << "disabling what is not there is not an error";

    // Without a path it is this very program that starts with Windows.
    ASSERT_TRUE(desktop::autostart_enable().ok());
    wchar_t self[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
    // With no argument, the stored command is this executable's own path in quotes.
    EXPECT_EQ(run_value(), L"\"" + std::wstring(self, n) + L"\"");
    EXPECT_TRUE(desktop::autostart_is_enabled().value());

    // A path with spaces must start the program, not "C:\Program".
    const std::wstring spaced = L"C:\\Program Files\\quorvane\\quorvane.exe";
    ASSERT_TRUE(desktop::autostart_enable(fs::path(spaced)).ok());
    EXPECT_EQ(run_value(), L"\"C:\\Program Files\\quorvane\\quorvane.exe\"");
    int argc = 0;
    // Parsing the stored value must give one argument equal to the path; unquoted, it would split
    // at the space.
    wchar_t** argv = CommandLineToArgvW(run_value()->c_str(), &argc);
    ASSERT_EQ(argc, 1);
    EXPECT_EQ(std::wstring(argv[0]), spaced);
    LocalFree(argv);

    ASSERT_TRUE(desktop::autostart_disable().ok());
    EXPECT_FALSE(run_value().has_value());
    EXPECT_FALSE(desktop::autostart_is_enabled().value());
}

TEST(MainQueue, RunsTasksFromAnyThreadOnTheLoopThreadInOrder) {
    const DWORD ui = GetCurrentThreadId();
    std::vector<int> ran;
    std::atomic<bool> wrong_thread{false};
    // Posted before the queue's window exists: they wait for it.
    desktop::post_to_main([&] { ran.push_back(-1); });
    ASSERT_TRUE(desktop::start_main_queue());
    constexpr int kTasks = 5000;
    std::thread poster([&] {
        for (int i = 0; i < kTasks; ++i)
            desktop::post_to_main([&, i] {
                if (GetCurrentThreadId() != ui) wrong_thread = true;
                ran.push_back(i);
            });
    });
    // kTasks + 1 counts the early task plus the 5000 posted from the other thread.
    const bool all = pump_until([&] { return ran.size() == kTasks + 1; });
    poster.join();
    desktop::stop_main_queue();
    ASSERT_TRUE(all) << ran.size() << " of " << kTasks + 1 << " ran";
    EXPECT_FALSE(wrong_thread);
    // Order check: ran[0] is -1 from the early task and ran[i] is i - 1 after it, e.g. ran[1] is 0
    // and ran[5000] is 4999.
    for (int i = 0; i <= kTasks; ++i) ASSERT_EQ(ran[i], i - 1) << "out of order at " << i;
}

TEST(SingleInstance, ALaterStartTellsTheFirstToShowAndGetsNothing) {
    // The process id in the name keeps this test from clashing with another run in the same
    // session.
    const std::wstring name = L"qvn-test-" + std::to_wstring(GetCurrentProcessId());
    int shown = 0;
    auto first = win32::Instance::claim(name, [&] { ++shown; });
    ASSERT_TRUE(first);
    // The second claim gets nothing back and makes the first show; the callback arrives through
    // this thread's messages, hence the pump.
    EXPECT_FALSE(win32::Instance::claim(name, [] {}));
    EXPECT_TRUE(pump_until([&] { return shown == 1; }));
    // Once the first is gone the name is free again.
    first.reset();
    auto again = win32::Instance::claim(name, [] {});
    EXPECT_TRUE(again);
}

TEST(TrayImage, DecodesTheBuiltInPngAndRefusesAnythingElse) {
    // COM is initialised on this thread before icon_from_png is called.
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::string png = read_all(source_path("icons/256x256.png"));
    ASSERT_GT(png.size(), 8u);
    auto icon = win32::icon_from_png(png, 16);
    ASSERT_TRUE(icon.ok()) << icon.error();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon.value(), &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, 16);
    EXPECT_EQ(bitmap.bmBitsPixel, 32);
    // GetIconInfo makes new bitmaps that the caller must delete, besides destroying the icon.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon.value());

    std::string damaged = png;
    // XOR with 0x5a changes the middle byte while keeping the length, so the damaged copy differs
    // from the valid PNG only in content.
    damaged[png.size() / 2] = static_cast<char>(damaged[png.size() / 2] ^ 0x5a);
    // Empty input, plain text, a truncated PNG, a damaged PNG, an ICO and an SVG must all be
    // refused with the same message.
    const std::string broken[] = {"",
                                  "not a png at all",
                                  png.substr(0, png.size() / 2),
                                  damaged,
                                  read_all(source_path("icons/icon.ico")),
                                  read_all(source_path("web/icon.svg"))};
    for (const auto& bytes : broken) {
        auto refused = win32::icon_from_png(bytes, 16);
        ASSERT_FALSE(refused.ok()) << bytes.size() << " bytes";
        EXPECT_EQ(refused.error(), "icono PNG inválido");
    }
}

TEST(Notifications, WithoutATrayIconTheFailureIsReported) {
    // No tray icon was created in this process, so the notification cannot be shown and the error
    // says so.
    auto shown = desktop::show_notification("Permiso pedido", "sesión 1");
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "no hay ícono en la bandeja para mostrar la notificación");
}

TEST(CommandLine, AwkwardArgumentsArriveIntact) {
    const std::vector<std::wstring> args = {
        L"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
        L"--app=http://127.0.0.1:1/t/index.html?a=1&b=2",
        L"--user-data-dir=C:\\Users\\Ana María\\edge\\",
        L"",
        L"say \"hi\"",
        L"trailing\\\\",
        L"back\\\"slash",
        L"tab\there",
        L"\\\\server\\share\\",
        L"%PATH% ^& | <>",
        L"emoji 😀",
    };
    // Round trip: the joined line is split by CommandLineToArgvW and must give back the same count
    // and text; the empty string, embedded quotes and trailing backslashes are the cases that
    // change the count or text when quoting is wrong.
    const std::wstring line = win32::join_command_line(args);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, static_cast<int>(args.size())) << win32::narrow(line);
    for (int i = 0; i < argc; ++i) EXPECT_EQ(std::wstring(argv[i]), args[static_cast<std::size_t>(i)]) << i;
    LocalFree(argv);
    // Quoting applies only where the text needs it; an argument without blanks or quotes comes
    // back as given.
    EXPECT_EQ(win32::quote_argument(L"--no-first-run"), L"--no-first-run") << "plain arguments stay unquoted";
}

} // namespace
