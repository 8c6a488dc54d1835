#include "shell/http/http_shell.h"

#include <glib.h>

#include <iostream>
#include <mutex>

#include "shell/assets.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/glib_ptr.h"
#include "shell/desktop/png.h"
#include "shell/http/served_ui.h"

namespace qvn::http {
namespace {

Error no_window() { return error("la interfaz servida no tiene ventana"); }

class HttpShell final : public desktop::DesktopShell {
public:
    HttpShell(Endpoint endpoint, std::vector<std::string> args)
        : DesktopShell(std::move(args), Intake::at_delivery, Delivery::any_thread), m_endpoint(std::move(endpoint)) {}

    ~HttpShell() override {
        close_events();
        std::lock_guard lock(m_ui_mutex);
        m_ui.reset();
    }

    Result<int> run(StartupHook hook) override {
        enter_ui_thread();
        m_loop.reset(g_main_loop_new(nullptr, FALSE));
        ServedUiSettings settings;
        settings.endpoint = m_endpoint;
        settings.find_asset = [](const std::string& path) { return assets::find(path); };
        settings.info = page_info();
        settings.on_invoke = m_handler;
        auto ui = ServedUi::start(std::move(settings));
        if (!ui) return Error{ui.error()};
        {
            std::lock_guard lock(m_ui_mutex);
            m_ui = std::move(ui).value();
        }

        if (hook) {
            auto started = hook();
            if (!started.ok()) return error(started.error());
        }
        if (m_exit_requested) return m_exit_code;
        // The one line on standard output: whoever started us reads the address from it.
        std::cout << "quorvane ui: " << m_ui->url() << std::endl;
        g_main_loop_run(m_loop.get());
        close_events();
        return m_exit_code;
    }

    Result<void> load_tray_image(const std::string& png) override {
        // No tray here, but a broken built-in image must stop start-up as in the window.
        auto image = desktop::decode_png(png);
        if (!image) return Error{image.error()};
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

protected:
    // On the node readers' threads too: the batch goes straight to the server's I/O thread, with
    // no stop on the UI thread on the way.
    void deliver_events(std::shared_ptr<const std::string> batch) override {
        std::lock_guard lock(m_ui_mutex);
        if (m_ui) m_ui->deliver(std::move(batch));
    }
    void quit_main_loop() override {
        if (m_loop) g_main_loop_quit(m_loop.get());
    }

private:
    Endpoint m_endpoint;
    desktop::Owned<GMainLoop, g_main_loop_unref> m_loop;
    // Guards m_ui against deliveries from node readers while it is set or torn down.
    std::mutex m_ui_mutex;
    std::unique_ptr<ServedUi> m_ui;
};

} // namespace

Result<std::unique_ptr<Shell>> make_http_shell(const std::string& listen, const std::vector<std::string>& argv) {
    auto endpoint = parse_endpoint(listen);
    if (!endpoint) return Error{endpoint.error()};
    return std::unique_ptr<Shell>(std::make_unique<HttpShell>(std::move(endpoint).value(), argv));
}

} // namespace qvn::http
