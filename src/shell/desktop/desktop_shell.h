// What both Linux shells (the desktop window and the served UI) do alike: keep the command handler
// and host info, hand tasks to the main loop, notify, start at login, and exit or restart from any
// thread. A backend adds its page, window and tray, and says how its main loop stops.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "shell/desktop/event_batcher.h"
#include "shell/shell.h"

namespace qvn::desktop {

class DesktopShell : public Shell {
public:
    // How the page's intake of event batches is known. `at_delivery`: a batch counts as taken once
    // deliver_events returned (the backend bounds its own queues). `page_reports`: the backend calls
    // the function from batch_taken once the page has run the batch, and until then its bytes
    // count against the cap that pauses node readers.
    enum class Intake { at_delivery, page_reports };
    // Where deliver_events runs: on the UI thread, or on any thread (one at a time, batches in
    // order) for a backend whose delivery only hands the text to a thread of its own.
    enum class Delivery { ui_thread, any_thread };

    explicit DesktopShell(std::vector<std::string> args, Intake intake = Intake::at_delivery,
                          Delivery delivery = Delivery::ui_thread);
    ~DesktopShell() override;

    void set_command_handler(CommandHandler handler) override;
    void set_host_info(HostInfo info) override;
    void post(std::function<void()> task) override;
    // Any thread: events are batched onto the UI thread and handed to deliver_events.
    void emit(const std::string& event, Json&& payload) final;
    void emit_framed(std::string&& items, std::size_t count) final;
    [[nodiscard]] Result<void> notify(const std::string& title, const std::string& body) override;
    [[nodiscard]] Result<bool> autostart_is_enabled() override;
    [[nodiscard]] Result<void> autostart_enable() override;
    [[nodiscard]] Result<void> autostart_disable() override;
    void exit(int code) override;
    void restart() override;

protected:
    // Stops the backend's main loop; called on the UI thread once exit was asked for.
    virtual void quit_main_loop() = 0;
    // Hands the page a JSON text, an array of [event, payload] pairs, oldest first; UI thread
    // unless the backend asked for Delivery::any_thread.
    virtual void deliver_events(std::shared_ptr<const std::string> batch) = 0;
    // With Intake::page_reports: what to call (on any thread, once) when the page has run `batch`
    // or can no longer run it.
    [[nodiscard]] std::function<void()> batch_taken(const std::shared_ptr<const std::string>& batch) const;
    // Drops queued events and delivers no more; the backend calls it before its page goes away.
    void close_events() { m_events->close(); }
    // The `info` object the page's bridge exposes.
    [[nodiscard]] Json page_info() const;
    // Marks the calling thread as the UI thread; run() calls it before the loop starts.
    void enter_ui_thread() { m_ui_thread = std::this_thread::get_id(); }

    CommandHandler m_handler;
    int m_exit_code = 0;
    bool m_exit_requested = false;

private:
    std::vector<std::string> m_args;
    std::thread::id m_ui_thread;
    HostInfo m_info;
    std::shared_ptr<EventBatcher> m_events;
};

} // namespace qvn::desktop
