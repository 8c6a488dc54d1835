// Start-up, the tray menu and the update loop, against the recording shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "app/app.h"
#include "fake_shell.h"
#include "shell/assets.h"
#include "support.h"

namespace qvn::app {
namespace {

using namespace std::chrono_literals;
using test::FakeShell;
using test::TempDir;

// Updater stub that answers every check with the same fixed result and counts the checks; the
// mutex guards the count because the update loop calls check() from its own thread while the test
// reads checks() from the test thread.
class CountingUpdater final : public Updater {
public:
    explicit CountingUpdater(Result<std::optional<std::string>> answer) : m_answer(std::move(answer)) {}
    // Returns a copy of the stored answer each time, so every pass of the loop sees the same
    // version or the same error.
    Result<std::optional<std::string>> check() override {
        std::lock_guard lock(m_mutex);
        ++m_checks;
        return m_answer;
    }
    // Install always succeeds; these tests only drive check().
    Result<void> install() override { return {}; }
    int checks() {
        std::lock_guard lock(m_mutex);
        return m_checks;
    }

private:
    std::mutex m_mutex;
    Result<std::optional<std::string>> m_answer;
    int m_checks = 0;
};

// Runs App::startup on the shell's UI thread and hands back its result; dereferencing started
// relies on on_ui having run the callback before it returns, otherwise the optional would still be
// empty.
Result<void> start(FakeShell& shell, App& app) {
    std::optional<Result<void>> started;
    shell.on_ui([&] { started = app.startup(); });
    return *started;
}

// With autostart reported as enabled, start-up must load the tray image, create the window, query
// autostart and build the tray in exactly that order.
TEST(Startup, HookOrderWindowAndTray) {
    FakeShell shell;
    shell.autostart_state = true;
    App app(shell, nullptr);
    ASSERT_TRUE(start(shell, app).ok());
    // The autostart query sits between the window and the tray, and its answer (true here) is what
    // the autostart item's checked flag shows below.
    EXPECT_EQ(shell.log,
              (std::vector<std::string>{"load_tray_image", "create_window", "autostart_is_enabled", "create_tray"}));

    ASSERT_TRUE(shell.window);
    EXPECT_EQ(shell.window->label, "main");
    EXPECT_EQ(shell.window->title, "quorvane");
    EXPECT_EQ(shell.window->entry, "index.html");
    EXPECT_EQ(std::make_pair(shell.window->width, shell.window->height), std::make_pair(1280, 800));
    EXPECT_EQ(std::make_pair(shell.window->min_width, shell.window->min_height), std::make_pair(360, 640));
    // The window's init script must equal the built preload.js from the source tree, byte for
    // byte.
    EXPECT_EQ(shell.window->init_script, test::read_file(test::source_dir() + "/dist/web/preload.js"));

    ASSERT_TRUE(shell.tray);
    EXPECT_EQ(shell.tray->id, "tray");
    EXPECT_EQ(shell.tray->tooltip, "quorvane");
    ASSERT_EQ(shell.tray->items.size(), 3u);
    // Each TrayItem is {id, text, is_check, checked}; only the autostart entry is a check item,
    // and it is checked because autostart_state was set to true above.
    const TrayItem expected[] = {{"show", "Mostrar", false, false},
                                 {"autostart", "Iniciar con Windows", true, true},
                                 {"quit", "Salir", false, false}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(shell.tray->items[i].id, expected[i].id);
        EXPECT_EQ(shell.tray->items[i].text, expected[i].text);
        EXPECT_EQ(shell.tray->items[i].is_check, expected[i].is_check);
        // Streaming the id names the item whose checked flag differs.
        EXPECT_EQ(shell.tray->items[i].checked, expected[i].checked) << expected[i].id;
    }
}

// Each block uses a fresh shell so one failure does not affect the other; a failing step must end
// start-up with that step's error text and skip every step after it.
TEST(Startup, FailuresStopStartUp) {
    {
        FakeShell shell;
        shell.tray_image_ok = false;
        App app(shell, nullptr);
        auto ran = shell.run([&] { return app.startup(); });
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error(), "icono PNG inválido");
        // A bad tray image stops start-up before the window is created.
        EXPECT_FALSE(shell.window) << "the window must not be created after a bad tray image";
    }
    {
        FakeShell shell;
        // window_error makes window creation fail with this exact text, which startup must pass
        // through unchanged, and the tray must then not be built.
        shell.window_error = "no se pudo crear la vista web";
        App app(shell, nullptr);
        auto ran = shell.run([&] { return app.startup(); });
        ASSERT_FALSE(ran.ok());
        EXPECT_EQ(ran.error(), "no se pudo crear la vista web");
        EXPECT_FALSE(shell.tray);
    }
}

// run() writes the node agent script under the XDG data directory, publishes the version and the
// script path through host_info, and returns the exit code once the loop ends.
TEST(Startup, RunWritesTheNodeScriptAndExposesItsPath) {
    TempDir data;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    FakeShell shell;
    // Once the hook has built the tray, end the loop from it as a user would.
    std::thread user([&] {
        // Polls up to 2000 times 5 ms apart, about ten seconds in all; each check reads the
        // shell's tray on the UI thread, where shell state is touched.
        for (int i = 0; i < 2000; ++i) {
            bool ready = false;
            shell.on_ui([&] { ready = shell.tray.has_value(); });
            // Choosing "quit" ends the loop, so run() returns and this thread finishes right
            // after.
            if (ready) return shell.on_ui([&] { shell.tray->on_menu("quit"); });
            std::this_thread::sleep_for(5ms);
        }
    });
    // run() blocks on the test thread until the quit sent from the user thread ends the loop.
    const int code = run(shell, nullptr);
    user.join();
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(shell.host_info);
    // The one source of the application's version.
    const auto package = nlohmann::json::parse(test::read_file(QVN_SOURCE_DIR "/package.json"));
    // The version given to the page must match the "version" field of package.json.
    EXPECT_EQ(shell.host_info->version, package.at("version").get<std::string>());
    EXPECT_EQ(shell.host_info->node_script, data.path() + "/quorvane/qvn-node.cjs");
    // The written file must be identical to the node agent script in the source tree.
    EXPECT_EQ(test::read_file(shell.host_info->node_script), test::read_file(test::node_agent_script()));
}

// A left click toggles: the first hides the visible window, the second unminimizes, shows and
// focuses it; the "show" item repeats those three steps.
TEST(Tray, LeftClickTogglesAndShowBringsForward) {
    FakeShell shell;
    App app(shell, nullptr);
    ASSERT_TRUE(start(shell, app).ok());
    shell.on_ui([&] {
        shell.log.clear();
        shell.tray->on_left_click(); // visible (also when minimized) -> hidden
        shell.tray->on_left_click(); // hidden -> unminimized, shown, focused
        shell.tray->on_menu("show");
        // An unknown menu id must be ignored: it adds nothing to the log checked below.
        shell.tray->on_menu("unknown-item");
    });
    EXPECT_EQ(shell.log, (std::vector<std::string>{"window_hide", "window_unminimize", "window_show", "window_focus",
                                                   "window_unminimize", "window_show", "window_focus"}));
    // After hide, show and show again, the window ends visible.
    EXPECT_TRUE(shell.window_visible);
}

TEST(Tray, AutostartToggleFollowsTheQuery) {
    FakeShell shell;
    // A failing query makes the item start unchecked, and the first toggle treats the state as
    // disabled and enables it.
    shell.autostart_state = Error{"no se pudo leer"};
    App app(shell, nullptr);
    ASSERT_TRUE(start(shell, app).ok());
    EXPECT_FALSE(shell.tray->items[1].checked) << "a failed query starts unchecked";
    // Each toggle flips the stored state and sets the item's checked flag to match it.
    shell.on_ui([&] { shell.tray->on_menu("autostart"); });
    EXPECT_TRUE(shell.autostart_state.ok() && shell.autostart_state.value()) << "a failed query toggles to enabled";
    EXPECT_TRUE(shell.tray->items[1].checked);
    shell.on_ui([&] { shell.tray->on_menu("autostart"); });
    EXPECT_FALSE(shell.autostart_state.value());
    EXPECT_FALSE(shell.tray->items[1].checked);
}

// Quit must stop the connected node processes themselves, not just forget them, and then exit with
// code 0.
TEST(Tray, QuitStopsEveryNodeThenExits) {
    TempDir tmp;
    FakeShell shell;
    App app(shell, nullptr);
    ASSERT_TRUE(start(shell, app).ok());
    // The script prints its shell's pid and then execs sleep, so the printed pid is the sleeping
    // process that quit has to end.
    const std::string script = tmp.write("node.sh", "echo $$\nexec sleep 60\n");
    // Routes page invocations from the shell into the app's command dispatcher, as the page would.
    shell.set_command_handler(
        [&](const std::string& c, const Json& a, Reply r) { app.dispatcher().dispatch(c, a, std::move(r)); });
    for (const char* id : {"a", "b"}) {
        auto reply = shell.wait_reply(
            shell.invoke("node_connect", Json{{"nodeSpec", {{"id", id}, {"cmd", "/bin/sh " + script}}}}));
        ASSERT_TRUE(reply && reply->ok()) << id;
    }
    std::vector<int> pids;
    // Each node's first output line is its pid, emitted as an event; both must arrive before the
    // pids are read.
    ASSERT_TRUE(shell.wait_emitted([](const auto& all) { return all.size() >= 2; }));
    for (const auto& e : shell.emitted()) pids.push_back(std::stoi(e.payload["line"].get<std::string>()));

    // The checks follow the menu call directly, so quit must have stopped the nodes and set the
    // exit code by the time on_ui returns.
    shell.on_ui([&] { shell.tray->on_menu("quit"); });
    EXPECT_EQ(shell.exit_code, 0);
    EXPECT_FALSE(app.pool().is_connected("a"));
    EXPECT_FALSE(app.pool().is_connected("b"));
    // process_alive on each recorded pid confirms the processes are gone, not only marked
    // disconnected.
    for (int pid : pids) EXPECT_FALSE(test::process_alive(pid)) << pid;
}

// A 20 ms interval gives several passes quickly; two emitted events show the announcement repeats
// on each pass rather than firing once.
TEST(UpdateLoop, AnnouncesANewerVersionOnEveryPass) {
    FakeShell shell;
    auto* updater = new CountingUpdater(std::optional<std::string>("0.3.0"));
    App app(shell, std::unique_ptr<Updater>(updater));
    app.set_update_interval(20ms);
    ASSERT_TRUE(start(shell, app).ok());
    ASSERT_TRUE(shell.wait_emitted([](const auto& all) { return all.size() >= 2; }));
    // Every event, not only the first, must be the same announcement carrying the newer version.
    for (const auto& e : shell.emitted()) {
        EXPECT_EQ(e.event, "update-available");
        EXPECT_EQ(e.payload, (Json{{"version", "0.3.0"}}));
    }
}

// Both an empty optional (nothing newer) and an error must produce no events, while the loop keeps
// checking.
TEST(UpdateLoop, NothingNewerOrAFailedCheckAnnouncesNothing) {
    for (auto answer : {Result<std::optional<std::string>>(std::optional<std::string>()),
                        Result<std::optional<std::string>>(Error{"feed inalcanzable"})}) {
        FakeShell shell;
        // The raw pointer is kept to read the count; the App owns the updater through the
        // unique_ptr.
        auto* updater = new CountingUpdater(answer);
        App app(shell, std::unique_ptr<Updater>(updater));
        app.set_update_interval(10ms);
        ASSERT_TRUE(start(shell, app).ok());
        // Waits up to 500 times 10 ms, five seconds, for at least three checks.
        for (int i = 0; i < 500 && updater->checks() < 3; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(updater->checks(), 3) << "the loop did not keep checking";
        // sync lets any event already handed to the shell reach emitted() before the emptiness
        // check.
        shell.sync();
        EXPECT_TRUE(shell.emitted().empty());
    }
}

} // namespace
} // namespace qvn::app
