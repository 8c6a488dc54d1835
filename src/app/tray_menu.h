// The tray's behaviour: left click toggles the main window, and the menu "Mostrar",
// "Iniciar con Windows" (start at login) and "Salir".
#pragma once

#include <memory>
#include <string>

#include "bridge/node_pool.h"
#include "shell/shell.h"

namespace qvn::app {

class TrayMenu {
public:
    TrayMenu(Shell& shell, std::shared_ptr<bridge::NodePool> pool);

    // The tray icon with its three items; the check item starts as start-at-login reports (off
    // when the query fails). Callbacks refer to this object, which must outlive the tray.
    TrayConfig config();

    // UI thread, for a left-button release on the icon.
    void on_left_click();
    // UI thread, for a chosen item; unknown ids are ignored.
    void on_menu(const std::string& item_id);

private:
    void show_main();

    Shell& m_shell;
    std::shared_ptr<bridge::NodePool> m_pool;
};

} // namespace qvn::app
