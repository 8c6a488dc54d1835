// Application assembly: the shared state, the command dispatcher, the start-up hook and the
// start-up order, against the Shell boundary.
#pragma once

#include <chrono>
#include <memory>

#include "app/commands.h"
#include "app/page_link.h"
#include "app/tray_menu.h"
#include "bridge/node_pool.h"
#include "shell/shell.h"

namespace qvn::app {

class App {
public:
    // Registers the pool and the dispatcher with the shell. `updater` may be null.
    App(Shell& shell, std::unique_ptr<Updater> updater);
    // Detaches from the shell; open node connections are closed, not terminated.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The start-up hook: tray image, main window with the notification script, tray, update
    // check loop. Errors: "icono PNG inválido", or the shell's own text.
    [[nodiscard]] Result<void> startup();

    // For tests: the pause between two update checks.
    void set_update_interval(std::chrono::milliseconds interval) { m_update_interval = interval; }

    bridge::NodePool& pool() { return *m_pool; }
    Dispatcher& dispatcher() { return m_dispatcher; }
    TrayMenu& tray() { return m_tray; }

private:
    struct UpdateLoop;

    Shell& m_shell;
    std::shared_ptr<PageLink> m_link;
    std::shared_ptr<bridge::NodePool> m_pool;
    std::shared_ptr<Updater> m_updater;
    Dispatcher m_dispatcher;
    TrayMenu m_tray;
    std::chrono::milliseconds m_update_interval;
    std::shared_ptr<UpdateLoop> m_update_loop;
};

// Writes the built-in node agent script to the user's data directory (atomically) and yields its
// path, so the page can start a local node with `node "<path>"`; "" when there is none.
std::string install_node_script();

// The whole start-up order: application state, host info, command handler, then the shell's
// event loop with the start-up hook. Yields the process exit code; a failure to run is reported
// on standard error as "error al correr quorvane: " + its description.
int run(Shell& shell, std::unique_ptr<Updater> updater);

} // namespace qvn::app
