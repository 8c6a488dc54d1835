/*
 * Implements the backend-independent parts of the desktop shells on top of an EventBatcher.
 * Emitted events go into the batcher, whose callback hands each batch to the backend's
 * deliver_events and, with Intake::at_delivery, credits its bytes back at once. exit and restart
 * re-post themselves to the UI thread recorded at construction or by enter_ui_thread, so they can
 * be called from any thread. Notifications and start at login forward to the desktop helpers.
 */
#include "shell/desktop/desktop_shell.h"

#include "shell/desktop/autostart.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/notifications.h"

namespace qvn::desktop {

DesktopShell::DesktopShell(std::vector<std::string> args, Intake intake, Delivery delivery)
    : m_args(std::move(args)), m_ui_thread(std::this_thread::get_id()) {
    m_events = EventBatcher::create(
        [this, intake](std::shared_ptr<const std::string> batch) {
            // The size is read first because the batch is moved into deliver_events.
            const std::size_t bytes = batch->size();
            deliver_events(std::move(batch));
            // With page_reports the bytes are credited later, through the function from
            // batch_taken.
            if (intake == Intake::at_delivery) m_events->taken(bytes);
        },
        EventBatcher::Limits{},
        delivery == Delivery::any_thread ? EventBatcher::Flush::pushing_thread : EventBatcher::Flush::ui_thread);
}

DesktopShell::~DesktopShell() { m_events->close(); }

void DesktopShell::emit(const std::string& event, Json&& payload) { m_events->push(event, payload); }

void DesktopShell::emit_framed(std::string&& items, std::size_t count) {
    m_events->push_framed(std::move(items), count);
}

std::function<void()> DesktopShell::batch_taken(const std::shared_ptr<const std::string>& batch) const {
    // Holds the batcher weakly and captures only the size, so a report arriving after the shell is
    // gone does nothing and the batch need not be kept alive.
    return [events = std::weak_ptr<EventBatcher>(m_events), bytes = batch->size()] {
        if (auto alive = events.lock()) alive->taken(bytes);
    };
}

void DesktopShell::set_command_handler(CommandHandler handler) { m_handler = std::move(handler); }
void DesktopShell::set_host_info(HostInfo info) { m_info = std::move(info); }
void DesktopShell::post(std::function<void()> task) { post_to_main(std::move(task)); }

Result<void> DesktopShell::notify(const std::string& title, const std::string& body) {
    return show_notification(title, body);
}

Result<bool> DesktopShell::autostart_is_enabled() { return desktop::autostart_is_enabled(); }
Result<void> DesktopShell::autostart_enable() { return desktop::autostart_enable(); }
Result<void> DesktopShell::autostart_disable() { return desktop::autostart_disable(); }

void DesktopShell::exit(int code) {
    if (std::this_thread::get_id() != m_ui_thread) {
        // The task captures this, so the shell must still exist when the main loop runs it.
        post([this, code] { exit(code); });
        return;
    }
    // The code and flag are set before the loop is asked to stop, so they are in place once it
    // returns.
    m_exit_code = code;
    m_exit_requested = true;
    quit_main_loop();
}

void DesktopShell::restart() {
    if (std::this_thread::get_id() != m_ui_thread) {
        post([this] { restart(); });
        return;
    }
    // Descriptors are close-on-exec, so a listening socket is free again for the new instance. On
    // success this does not return; on failure this instance simply keeps running.
    (void)restart_executable(m_args);
}

Json DesktopShell::page_info() const {
    return Json{{"version", m_info.version}, {"nodeScript", m_info.node_script}, {"platform", m_info.platform}};
}

} // namespace qvn::desktop
