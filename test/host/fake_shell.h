// A recording Shell for tests: no display. Posted tasks run in order on a UI thread of its own;
// everything the application asks of the shell is recorded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace qvn::test {

class FakeShell final : public Shell {
public:
    FakeShell();
    ~FakeShell() override;

    // --- knobs
    bool tray_image_ok = true;
    std::optional<std::string> window_error; // create_window fails with this text
    Result<bool> autostart_state = false;    // what the query answers (an Error: the query fails)
    std::optional<std::string> notify_error;

    // --- recordings (read them after sync())
    struct Call {
        std::string name;
        Json args;
        std::optional<Result<Json>> reply; // set when replied
        bool replied_on_ui = false;
    };
    struct Emitted {
        std::string event;
        Json payload;
    };
    std::vector<std::string> log; // window, tray and autostart operations in order
    std::optional<WindowConfig> window;
    std::optional<TrayConfig> tray;
    std::optional<HostInfo> host_info;
    bool window_visible = false;
    std::vector<std::pair<std::string, std::string>> notifications;
    std::vector<NotifyRequest> notify_requests; // every notification, with its tag and buttons
    std::vector<std::string> closed_tags;
    std::optional<int> exit_code;
    int restarts = 0;

    // Calls the registered command handler on the UI thread, as a page invoke would; the
    // call's index in calls().
    std::size_t invoke(const std::string& command, Json args);
    // Waits (bounded) until call `index` has its reply; the reply.
    std::optional<Result<Json>> wait_reply(std::size_t index,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::vector<Call> calls();
    std::vector<Emitted> emitted();
    bool wait_emitted(const std::function<bool(const std::vector<Emitted>&)>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Runs `task` on the UI thread and waits for it.
    void on_ui(const std::function<void()>& task);
    // Waits until every task posted so far has run.
    void sync() {
        on_ui([] {});
    }

    // --- Shell
    void set_command_handler(CommandHandler handler) override;
    void set_host_info(HostInfo info) override;
    Result<int> run(StartupHook hook) override;
    void post(std::function<void()> task) override;
    Result<void> notify(const std::string& title, const std::string& body) override;
    Result<void> notify(const NotifyRequest& request) override;
    Result<void> notify_close(const std::string& tag) override;
    void emit(const std::string& event, Json&& payload) override;
    void emit_framed(std::string&& items, std::size_t count) override;
    Result<void> load_tray_image(const std::string& png) override;
    Result<void> create_window(const WindowConfig& config) override;
    Result<void> create_tray(TrayConfig config) override;
    Result<void> tray_set_checked(const std::string& item_id, bool checked) override;
    bool has_window(const std::string& label) override;
    Result<bool> window_is_visible(const std::string& label) override;
    Result<void> window_show(const std::string& label) override;
    Result<void> window_hide(const std::string& label) override;
    Result<void> window_unminimize(const std::string& label) override;
    Result<void> window_focus(const std::string& label) override;
    Result<bool> autostart_is_enabled() override;
    Result<void> autostart_enable() override;
    Result<void> autostart_disable() override;
    void exit(int code) override;
    void restart() override;

private:
    bool on_ui_thread() const { return std::this_thread::get_id() == m_ui.get_id(); }
    void require_ui(const char* what);

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::vector<Call> m_calls;
    std::vector<Emitted> m_emitted;
    CommandHandler m_handler;
    std::thread m_ui;
};

} // namespace qvn::test
