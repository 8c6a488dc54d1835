/*
 * Assembles the application around a shell and starts it. The constructor wires the objects in a
 * chain: a PageLink wraps the shell, the node pool emits into that link, the dispatcher gets the
 * link, pool and updater, and the tray menu gets the shell and pool. run() sets host info and the
 * command handler before the shell's loop starts, then passes startup() as the hook that builds
 * the tray image, window and tray inside that loop. The optional update loop runs on a detached
 * thread that holds shared pointers, so it can outlive App; the destructor only stops it and
 * detaches the link.
 */
#include "app/app.h"

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>

#include "app/identity.h"
#include "shell/assets.h"
#include "sys/files.h"
#include "sys/platform.h"

namespace qvn::app {

// Runs on a thread of its own for the life of the application; stopping only wakes it early.
struct App::UpdateLoop {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;

    // Checks first, then waits. A failed check, or one that finds no version, is skipped silently.
    // wait_for returns true only when stopped is set, which ends the thread; a timeout goes round
    // again, so checks repeat every interval (1800 s by default).
    void run(std::shared_ptr<Updater> updater, std::shared_ptr<PageLink> link, std::chrono::milliseconds interval) {
        for (;;) {
            auto found = updater->check();
            if (found.ok() && found.value()) link->emit("update-available", Json{{"version", *found.value()}});
            std::unique_lock lock(mutex);
            if (wake.wait_for(lock, interval, [&] { return stopped; })) return;
        }
    }
    void stop() {
        std::lock_guard lock(mutex);
        stopped = true;
        wake.notify_all();
    }
};

// Members are built in declaration order, and that order matters: m_pool needs m_link, and the
// dispatcher and tray take copies of both, so reordering the declarations in the header would hand
// them null pointers.
App::App(Shell& shell, std::unique_ptr<Updater> updater)
    : m_shell(shell),
      m_link(std::make_shared<PageLink>(shell)),
      m_pool(std::make_shared<bridge::NodePool>(m_link)),
      m_updater(std::move(updater)),
      m_dispatcher(CommandContext{m_link, m_pool, m_updater}),
      m_tray(shell, m_pool),
      m_update_interval(std::chrono::seconds(update_check_seconds)) {}

// stop() only wakes the loop. A thread in the middle of check() finishes it with its own copies of
// updater and link, and the detached link then drops the emit.
App::~App() {
    if (m_update_loop) m_update_loop->stop();
    m_link->detach();
}

Result<void> App::startup() {
    if (auto image = m_shell.load_tray_image(assets::tray_png()); !image) return error("icono PNG inválido");

    WindowConfig window;
    window.label = main_window;
    window.title = product_name;
    window.width = window_width;
    window.height = window_height;
    window.min_width = window_min_width;
    window.min_height = window_min_height;
    if (auto preload = assets::find("/preload.js")) window.init_script = std::move(preload->bytes);
    if (auto made = m_shell.create_window(window); !made) return made;

    if (auto tray = m_shell.create_tray(m_tray.config()); !tray) return tray;

    if (m_updater) {
        m_update_loop = std::make_shared<UpdateLoop>();
        try {
            // The thread captures shared_ptr copies, not `this`, so it stays valid after App is
            // destroyed. A failure to create the thread becomes a start-up error.
            std::thread([loop = m_update_loop, updater = m_updater, link = m_link, interval = m_update_interval] {
                try {
                    loop->run(updater, link, interval);
                } catch (...) {
                    // Thread boundary: the application simply stops announcing updates.
                }
            }).detach();
        } catch (const std::exception& e) {
            return error(e.what());
        }
    }
    return {};
}

std::string install_node_script() {
    const std::string& script = assets::node_script();
    // With no built-in script, or when the write fails, the result is "" and the page gets no
    // local node path.
    if (script.empty()) return {};
    const std::string path = sys::join_path(sys::user_data_dir(), "qvn-node.cjs");
    if (!sys::write_file_atomic(path, script, true)) return {};
    return path;
}

int run(Shell& shell, std::unique_ptr<Updater> updater) {
    App app(shell, std::move(updater));
    shell.set_host_info(HostInfo{version, install_node_script(), sys::platform_name()});
    shell.set_command_handler([&app](const std::string& command, const Json& args, Reply reply) {
        app.dispatcher().dispatch(command, args, std::move(reply));
    });
    // startup() runs as the shell's hook inside its loop. A failed run prints the error and gives
    // exit code 1; otherwise the loop's own exit code is returned.
    auto ended = shell.run([&app] { return app.startup(); });
    if (!ended) {
        std::cerr << "error al correr " << product_name << ": " << ended.error() << std::endl;
        return 1;
    }
    return ended.value();
}

} // namespace qvn::app
