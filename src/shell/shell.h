// The platform boundary of the host: window and web view, page assets, command bridge, events to
// the page, tray, notifications, start at login, updater, exit and restart. Everything above it
// (src/app, src/bridge) is platform-neutral; one backend per platform implements it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sys/error.h"

namespace qvn {

using Json = nlohmann::json;

// What the page learns about the host: window.__QVN_HOST__.info = {version, nodeScript, platform}.
struct HostInfo {
    std::string version;
    std::string node_script; // absolute path of the node agent script written at start ("" if none)
    std::string platform;    // "linux", ...
};

struct WindowConfig {
    std::string label = "main";
    std::string title;
    std::string entry = "index.html"; // page asset the window opens
    int width = 1280, height = 800;
    int min_width = 360, min_height = 640;
    // Runs in the main frame only, at document start, after the bridge globals and before the
    // page's own scripts, on every load.
    std::string init_script;
};

struct TrayItem {
    std::string id;
    std::string text;
    bool is_check = false;
    bool checked = false;
};

struct TrayConfig {
    std::string id = "tray";
    std::string tooltip;
    std::vector<TrayItem> items;                             // in menu order, no separators
    std::function<void(const std::string& item_id)> on_menu; // UI thread
    std::function<void()> on_left_click;                     // UI thread; left button released only
};

// One button of a notification. The id "default" is the click on the notification itself, which
// desktops do not draw as a button.
struct NotifyAction {
    std::string id;
    std::string label;
};

// A notification that may carry buttons and a tag.
struct NotifyRequest {
    std::string title;
    std::string body;
    // Names the notification: another one with the same tag replaces it, and notify_close(tag)
    // withdraws it. Empty: the notification has no name.
    std::string tag;
    std::vector<NotifyAction> actions; // in the order shown
    // Called on the UI thread with the pressed action's id, at most once per press and only while
    // the notification is still shown (neither closed, withdrawn nor replaced).
    std::function<void(const std::string& action_id)> on_action;
};

// The reply to one page call: a JSON result or one error text. May be called once, on the UI
// thread (the application posts it there).
using Reply = std::function<void(Result<Json>)>;
// Runs on the UI thread for every page invoke(command, args). The backend does not filter names:
// unknown commands are refused by the handler.
using CommandHandler = std::function<void(const std::string& command, const Json& args, Reply reply)>;
// The start-up hook: runs once on the UI thread when the loop starts, before any window exists.
using StartupHook = std::function<Result<void>()>;

// Release updates. Both calls block and run off the UI thread.
class Updater {
public:
    virtual ~Updater() = default;
    // The newer version's text, nothing when the running one is current, or the error text.
    [[nodiscard]] virtual Result<std::optional<std::string>> check() = 0;
    // Checks, downloads, verifies and installs; "ya está al día" when nothing is newer. Returns
    // when the installation returned (the page then offers a restart).
    [[nodiscard]] virtual Result<void> install() = 0;
};

class Shell {
public:
    virtual ~Shell() = default;

    // --- set-up, before run()
    virtual void set_command_handler(CommandHandler handler) = 0;
    virtual void set_host_info(HostInfo info) = 0;

    // Runs the event loop: the hook first, then until exit(), restart() or the main window
    // closes. Yields the exit code, or an error when the loop cannot run or the hook failed
    // (the hook's text is passed through unchanged).
    [[nodiscard]] virtual Result<int> run(StartupHook hook) = 0;

    // --- any thread
    // Queues `task` to run on the UI thread, in order; cheap enough for one call per node line
    // (queue plus one wake-up).
    virtual void post(std::function<void()> task) = 0;
    // Shows a native notification; blocks until shown or failed; the facility's error text.
    [[nodiscard]] virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
    // The same with a tag and buttons. A backend whose notifications have no buttons (or whose
    // desktop offers none) shows it plain: title and body only, nothing is ever pressed.
    [[nodiscard]] virtual Result<void> notify(const NotifyRequest& request) {
        return notify(request.title, request.body);
    }
    // Withdraws the notification shown under `tag`; nothing to do when none is shown.
    [[nodiscard]] virtual Result<void> notify_close(const std::string& tag) {
        (void)tag;
        return {};
    }
    // Sends an event to every page of the application, after every event sent before it from the
    // same thread; delivery failures are ignored. Never blocks.
    virtual void emit(const std::string& event, Json&& payload) = 0;
    // The same for events already written as JSON text: `items` holds `count` [event, payload]
    // arrays separated by commas (a node's lines, framed by its reader thread). May block while
    // the page is behind, so only a thread whose pause is wanted (a node's reader) calls it.
    virtual void emit_framed(std::string&& items, std::size_t count) = 0;

    // --- UI thread only

    // Decodes the built-in tray image, kept for create_tray; an error when it is not a valid PNG.
    [[nodiscard]] virtual Result<void> load_tray_image(const std::string& png) = 0;
    [[nodiscard]] virtual Result<void> create_window(const WindowConfig& config) = 0;
    [[nodiscard]] virtual Result<void> create_tray(TrayConfig config) = 0;
    [[nodiscard]] virtual Result<void> tray_set_checked(const std::string& item_id, bool checked) = 0;

    // Window operations on the window labelled `label`; false / error when it does not exist.
    [[nodiscard]] virtual bool has_window(const std::string& label) = 0;
    // A minimized window counts as visible.
    [[nodiscard]] virtual Result<bool> window_is_visible(const std::string& label) = 0;
    [[nodiscard]] virtual Result<void> window_show(const std::string& label) = 0;
    [[nodiscard]] virtual Result<void> window_hide(const std::string& label) = 0;
    [[nodiscard]] virtual Result<void> window_unminimize(const std::string& label) = 0;
    [[nodiscard]] virtual Result<void> window_focus(const std::string& label) = 0;

    // Start at login for the current user, no extra arguments.
    [[nodiscard]] virtual Result<bool> autostart_is_enabled() = 0;
    [[nodiscard]] virtual Result<void> autostart_enable() = 0;
    [[nodiscard]] virtual Result<void> autostart_disable() = 0;

    // Ends the event loop; run() then yields `code`.
    virtual void exit(int code) = 0;
    // Starts a new instance of the same executable with the same arguments and ends this one;
    // does not return on success.
    virtual void restart() = 0;
};

// The release updater, provided by the update library when it is built (see src/main.cpp).
std::unique_ptr<Updater> make_updater();

} // namespace qvn
