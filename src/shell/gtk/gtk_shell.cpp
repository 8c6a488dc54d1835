#include "shell/gtk/gtk_shell.h"

#include "shell/assets.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/glib_ptr.h"
#include "shell/desktop/notifications.h"
#include "shell/desktop/png.h"
#include "shell/gtk/tray.h"
#include "shell/gtk/web_window.h"
#include "sys/platform.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace qvn::gtk {

namespace {

#ifdef QVN_TEST_HOOKS
// Test builds only: QVN_TEST_PAGE_SCRIPT names a script injected into the main frame after the
// notification script, and what it posts to the "qvnTest" handler is printed as
// "qvn-test: <json>" lines on standard output, so a test can drive and observe the real window.
std::string test_page_script() {
    const char* path = std::getenv("QVN_TEST_PAGE_SCRIPT");
    if (!path || !*path) return {};
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
#endif

class GtkShell final : public desktop::DesktopShell {
public:
    // The window's page reports each batch it ran: WebKit queues script calls without limit, so
    // node readers pause once the page is far enough behind.
    GtkShell(int argc, char** argv) : DesktopShell(std::vector<std::string>(argv, argv + argc), Intake::page_reports) {}

    ~GtkShell() override {
        m_tray.reset();
        m_window.reset();
    }

    Result<int> run(StartupHook hook) override {
        enter_ui_thread();
        // WebKit draws through DMA-BUF buffers by default; with no GPU render node (virtual
        // machines, Xvfb) those never appear and the window stays blank, so use the shared
        // memory path there. Set before any thread or web process exists to read it.
        if (!sys::has_gpu_render_node()) {
            sys::set_env_default("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
            // The window then only ever shows shared-memory buffers drawn with cairo, so this
            // process has no use for GL: without these, GTK and WebKit each start the software
            // GL driver (and the compiler it loads, over 20 MB) just to ask what it supports. A
            // render device named here spares WebKit asking GL for one; none exists to open.
            sys::set_env_default("GDK_GL", "disable");
            sys::set_env_default("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/dri/no-render-node");
        }
        if (!gtk_init_check(nullptr, nullptr)) return error("no se pudo abrir la pantalla (DISPLAY)");
        if (hook) {
            Result<void> started = hook();
            if (!started) return error(started.error());
        }
        if (!m_exit_requested) gtk_main();
        close_events();
        m_tray.reset();
        m_window.reset();
        return m_exit_code;
    }

    Result<void> load_tray_image(const std::string& png) override {
        auto image = desktop::decode_png(png);
        if (!image) return Error{image.error()};
        m_tray_image = std::move(image).value();
        // The tray image is also the window icon, as everywhere else the application shows up.
        gtk_window_set_default_icon(m_tray_image.get());
        return {};
    }

    Result<void> create_window(const WindowConfig& config) override {
        WebWindowSettings settings;
        settings.title = config.title;
        settings.width = config.width;
        settings.height = config.height;
        settings.min_width = config.min_width;
        settings.min_height = config.min_height;
        settings.entry = "/" + config.entry;
        settings.find_asset = [](const std::string& path) -> std::optional<PageAsset> {
            auto asset = assets::find(path);
            if (!asset) return std::nullopt;
            return PageAsset{std::move(asset->mime), std::move(asset->bytes)};
        };
        if (!config.init_script.empty()) settings.init_scripts.push_back(config.init_script);
        settings.info = page_info();
        settings.on_invoke = m_handler;
        settings.on_closed = [this] { exit(0); };
#ifdef QVN_TEST_HOOKS
        if (std::string script = test_page_script(); !script.empty()) {
            settings.init_scripts.push_back(std::move(script));
            settings.on_test_message = [](const std::string& json) {
                std::printf("qvn-test: %s\n", json.c_str());
                std::fflush(stdout);
            };
        }
#endif
        auto window = WebWindow::create(std::move(settings));
        if (!window) return Error{window.error()};
        m_window = std::move(window).value();
        m_label = config.label;
        return {};
    }

    Result<void> create_tray(TrayConfig config) override {
        TraySettings settings;
        settings.id = config.id;
        settings.tooltip = config.tooltip;
        settings.image = m_tray_image.get();
        for (const auto& item : config.items) {
            settings.items.push_back(TrayItem{item.id, item.text, item.is_check, item.checked});
        }
        settings.on_menu = std::move(config.on_menu);
        settings.on_left_release = std::move(config.on_left_click);
        auto tray = Tray::create(std::move(settings));
        if (!tray) return Error{tray.error()};
        m_tray = std::move(tray).value();
        return {};
    }

    Result<void> tray_set_checked(const std::string& item_id, bool checked) override {
        if (!m_tray) return error("no hay ícono en la bandeja");
        m_tray->set_checked(item_id, checked);
        return {};
    }

    bool has_window(const std::string& label) override { return find(label) != nullptr; }

    Result<bool> window_is_visible(const std::string& label) override {
        GtkWindow* window = find(label);
        if (!window) return missing(label);
        // Like the platform the application was first made for, an iconified window is still
        // visible: it is mapped-or-minimized, not hidden.
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window)));
    }

    Result<void> window_show(const std::string& label) override {
        GtkWindow* window = find(label);
        if (!window) return missing(label);
        gtk_widget_show(GTK_WIDGET(window));
        return {};
    }

    Result<void> window_hide(const std::string& label) override {
        GtkWindow* window = find(label);
        if (!window) return missing(label);
        gtk_widget_hide(GTK_WIDGET(window));
        return {};
    }

    Result<void> window_unminimize(const std::string& label) override {
        GtkWindow* window = find(label);
        if (!window) return missing(label);
        gtk_window_deiconify(window);
        return {};
    }

    Result<void> window_focus(const std::string& label) override {
        GtkWindow* window = find(label);
        if (!window) return missing(label);
        gtk_window_present(window);
        return {};
    }

    // Notifications with buttons come from libnotify; the served UI keeps the plain ones, since it
    // is also built where there is no libnotify.
    using DesktopShell::notify;
    Result<void> notify(const NotifyRequest& request) override { return desktop::show_notification(request); }
    Result<void> notify_close(const std::string& tag) override { return desktop::close_notification(tag); }

protected:
    void deliver_events(std::shared_ptr<const std::string> batch) override {
        auto taken = batch_taken(batch);
        if (m_window)
            m_window->deliver(std::move(batch), std::move(taken));
        else
            taken();
    }
    void quit_main_loop() override {
        if (gtk_main_level() > 0) gtk_main_quit();
    }

private:
    GtkWindow* find(const std::string& label) const {
        if (!m_window || label != m_label) return nullptr;
        return m_window->window();
    }
    static Error missing(const std::string& label) { return error("no existe la ventana " + label); }

    desktop::GObjectPtr<GdkPixbuf> m_tray_image;
    std::unique_ptr<WebWindow> m_window;
    std::string m_label;
    std::unique_ptr<Tray> m_tray;
};

} // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv) { return std::make_unique<GtkShell>(argc, argv); }

} // namespace qvn::gtk
