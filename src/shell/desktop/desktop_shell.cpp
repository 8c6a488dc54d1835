#include "shell/desktop/desktop_shell.h"

#include "shell/desktop/autostart.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/notifications.h"

namespace qvn::desktop {

DesktopShell::DesktopShell(std::vector<std::string> args)
    : m_args(std::move(args)),
      m_ui_thread(std::this_thread::get_id()),
      m_events(EventBatcher::create([this](Json batch) { deliver_events(std::move(batch)); })) {}

DesktopShell::~DesktopShell() { m_events->close(); }

void DesktopShell::emit(const std::string& event, Json payload) { m_events->push(event, std::move(payload)); }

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
        post([this, code] { exit(code); });
        return;
    }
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
