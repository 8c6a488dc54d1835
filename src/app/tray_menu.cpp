/*
 * Builds the tray's configuration and handles its clicks against the shell's main window and
 * autostart setting. The callbacks in the config capture `this`, so the TrayMenu must outlive the
 * tray it describes. "Salir" stops every node before the shell exits.
 */
#include "app/tray_menu.h"

#include "app/identity.h"

namespace qvn::app {

TrayMenu::TrayMenu(Shell& shell, std::shared_ptr<bridge::NodePool> pool) : m_shell(shell), m_pool(std::move(pool)) {}

TrayConfig TrayMenu::config() {
    // The autostart mark is read when the config is built; if the query fails, the item starts
    // unchecked.
    const auto enabled = m_shell.autostart_is_enabled();
    TrayConfig tray;
    tray.id = "tray";
    tray.tooltip = product_name;
    tray.items = {
        {"show", "Mostrar", false, false},
        {"autostart", "Iniciar con Windows", true, enabled.ok() && enabled.value()},
        {"quit", "Salir", false, false},
    };
    tray.on_menu = [this](const std::string& id) { on_menu(id); };
    tray.on_left_click = [this] { on_left_click(); };
    return tray;
}

// Window operations are separate requests whose failures are ignored: the next one still goes.
void TrayMenu::show_main() {
    (void)m_shell.window_unminimize(main_window);
    (void)m_shell.window_show(main_window);
    (void)m_shell.window_focus(main_window);
}

void TrayMenu::on_left_click() {
    // Without a main window, a left click does nothing.
    if (!m_shell.has_window(main_window)) return;
    const auto visible = m_shell.window_is_visible(main_window);
    // A failed visibility query counts as hidden, so the click shows the window.
    if (visible.ok() && visible.value()) {
        (void)m_shell.window_hide(main_window);
    } else {
        show_main();
    }
}

void TrayMenu::on_menu(const std::string& item_id) {
    if (item_id == "show") {
        if (m_shell.has_window(main_window)) show_main();
    } else if (item_id == "autostart") {
        const auto enabled = m_shell.autostart_is_enabled();
        // A failed query counts as off, so this click asks to turn autostart on.
        const bool now_on = !(enabled.ok() && enabled.value());
        // The mark shows what was asked for, even when the change itself failed.
        (void)(now_on ? m_shell.autostart_enable() : m_shell.autostart_disable());
        (void)m_shell.tray_set_checked("autostart", now_on);
    } else if (item_id == "quit") {
        // Nodes are stopped before exit(0), while the pool is still reachable.
        m_pool->stop_all();
        m_shell.exit(0);
    }
}

} // namespace qvn::app
