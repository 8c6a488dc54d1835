#include "shell/http/http_shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <iostream>
#include <thread>

#include "shell/assets.h"
#include "shell/desktop/autostart.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/notifications.h"
#include "shell/http/served_ui.h"

namespace qvn::http {
namespace {

Error no_window() { return error("la interfaz servida no tiene ventana"); }

class HttpShell final : public Shell {
public:
    HttpShell(Endpoint endpoint, std::vector<std::string> args)
        : m_endpoint(std::move(endpoint)), m_args(std::move(args)), m_ui_thread(std::this_thread::get_id()) {}

    ~HttpShell() override {
        m_ui.reset();
        if (m_loop) g_main_loop_unref(m_loop);
    }

    void set_command_handler(CommandHandler handler) override { m_handler = std::move(handler); }
    void set_host_info(HostInfo info) override { m_info = std::move(info); }

    Result<int> run(StartupHook hook) override {
        m_ui_thread = std::this_thread::get_id();
        m_loop = g_main_loop_new(nullptr, FALSE);
        ServedUiSettings settings;
        settings.endpoint = m_endpoint;
        settings.find_asset = [](const std::string& path) { return assets::find(path); };
        settings.info = Json{{"version", m_info.version}, {"nodeScript", m_info.node_script},
                             {"platform", m_info.platform}};
        settings.on_invoke = m_handler;
        std::string why;
        m_ui = ServedUi::start(std::move(settings), &why);
        if (!m_ui) return error(why);

        if (hook) {
            auto started = hook();
            if (!started.ok()) return error(started.error());
        }
        if (m_exit_requested) return m_exit_code;
        // The one line on standard output: whoever started us reads the address from it.
        std::cout << "quorvane ui: " << m_ui->url() << std::endl;
        g_main_loop_run(m_loop);
        return m_exit_code;
    }

    void post(std::function<void()> task) override { desktop::post_to_main(std::move(task)); }

    Result<void> notify(const std::string& title, const std::string& body) override {
        return desktop::show_notification(title, body);
    }

    void emit(const std::string& event, const Json& payload) override {
        if (m_ui) m_ui->emit(event, payload);
    }

    Result<void> load_tray_image(const std::string& png) override {
        // No tray here, but a broken built-in image must stop start-up as in the window.
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        bool ok = loader &&
                  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
        ok = loader && gdk_pixbuf_loader_close(loader, nullptr) && ok && gdk_pixbuf_loader_get_pixbuf(loader);
        if (loader) g_object_unref(loader);
        if (!ok) return error("icono PNG inválido");
        return {};
    }

    Result<void> create_window(const WindowConfig& config) override {
        // The browser is the window: what is left of the configuration is the script every load runs first.
        if (m_ui) m_ui->set_init_script(config.init_script);
        return {};
    }

    // A served UI has no tray: the desktop it would live on may not exist.
    Result<void> create_tray(TrayConfig) override { return {}; }
    Result<void> tray_set_checked(const std::string&, bool) override { return {}; }

    bool has_window(const std::string&) override { return false; }
    Result<bool> window_is_visible(const std::string&) override { return no_window(); }
    Result<void> window_show(const std::string&) override { return no_window(); }
    Result<void> window_hide(const std::string&) override { return no_window(); }
    Result<void> window_unminimize(const std::string&) override { return no_window(); }
    Result<void> window_focus(const std::string&) override { return no_window(); }

    Result<bool> autostart_is_enabled() override {
        return desktop::autostart_is_enabled();
    }
    Result<void> autostart_enable() override {
        return desktop::autostart_enable();
    }
    Result<void> autostart_disable() override {
        return desktop::autostart_disable();
    }

    void exit(int code) override {
        if (std::this_thread::get_id() != m_ui_thread) {
            post([this, code] { exit(code); });
            return;
        }
        m_exit_code = code;
        m_exit_requested = true;
        if (m_loop) g_main_loop_quit(m_loop);
    }

    void restart() override {
        if (std::this_thread::get_id() != m_ui_thread) {
            post([this] { restart(); });
            return;
        }
        // Descriptors are close-on-exec: the listening socket is free again for the new instance,
        // which prints its own address and token. Returning means it could not start; this one goes on.
        (void)desktop::restart_executable(m_args);
    }

private:
    Endpoint m_endpoint;
    std::vector<std::string> m_args;
    std::thread::id m_ui_thread;
    CommandHandler m_handler;
    HostInfo m_info;
    GMainLoop* m_loop = nullptr;
    std::unique_ptr<ServedUi> m_ui;
    int m_exit_code = 0;
    bool m_exit_requested = false;
};

}  // namespace

Result<std::unique_ptr<Shell>> make_http_shell(const std::string& listen, const std::vector<std::string>& argv) {
    std::string why;
    auto endpoint = parse_endpoint(listen, &why);
    if (!endpoint) return error(why);
    return std::unique_ptr<Shell>(std::make_unique<HttpShell>(std::move(*endpoint), argv));
}

}  // namespace qvn::http
