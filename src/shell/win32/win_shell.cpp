#include "shell/win32/win_shell.h"

#include <windows.h>
#include <objbase.h>

#include <iostream>

#include "shell/assets.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/main_queue_win32.h"
#include "shell/http/served_ui.h"
#include "shell/win32/instance.h"
#include "shell/win32/launcher.h"
#include "shell/win32/tray.h"
#include "shell/win32/tray_image.h"
#include "shell/win32/wide.h"
#include "sys/files.h"

namespace qvn::win32 {
namespace {

// A launch that has not connected its page yet is not launched again within this time, so that
// quick clicks while Edge starts do not open several windows.
constexpr ULONGLONG kLaunchGraceMs = 15000;
constexpr const wchar_t* kInstanceName = L"com.quorvane.remote";
// The frame class of Edge's top-level windows; the app window is the one with the page's title.
constexpr const wchar_t* kBrowserFrameClass = L"Chrome_WidgetWin_1";

Error no_window() { return error("no existe la ventana"); }

struct FoundWindow {
    std::wstring title;
    HWND window = nullptr;
};

BOOL CALLBACK match_window(HWND window, LPARAM data) {
    auto* found = reinterpret_cast<FoundWindow*>(data);
    wchar_t name[64];
    if (!GetClassNameW(window, name, static_cast<int>(std::size(name))) || wcscmp(name, kBrowserFrameClass) != 0)
        return TRUE;
    wchar_t title[256];
    const int n = GetWindowTextW(window, title, static_cast<int>(std::size(title)));
    if (n <= 0 || found->title != std::wstring(title, static_cast<std::size_t>(n))) return TRUE;
    found->window = window;
    return FALSE;
}

class WinShell final : public desktop::DesktopShell {
public:
    WinShell(std::optional<http::Endpoint> serve, std::vector<std::string> args)
        : DesktopShell(args), m_serve(std::move(serve)), m_args(std::move(args)) {}

    ~WinShell() override { tear_down(); }

    Result<int> run(StartupHook hook) override {
        enter_ui_thread();
        // The shell's own calls (opening the default browser, decoding the tray image) want COM
        // on this thread, single-threaded as a window's thread is.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
        if (!m_serve) {
            m_instance = Instance::claim(kInstanceName, [this] { bring_forward(); });
            if (!m_instance) return 0; // the running instance shows its window instead
        }
        if (!desktop::start_main_queue())
            return error("no se pudo iniciar el bucle de mensajes: " + os_error(GetLastError()));
        if (auto started = start_page(); !started) {
            tear_down();
            return Error{started.error()};
        }
        if (hook) {
            if (auto done = hook(); !done) {
                tear_down();
                return error(done.error());
            }
        }
        if (!m_exit_requested) {
            // The one line on standard output: whoever started us reads the address from it.
            if (m_serve) std::cout << "quorvane ui: " << m_ui->url() << std::endl;
            MSG message;
            while (GetMessageW(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        tear_down();
        if (SUCCEEDED(com)) CoUninitialize();
        return m_exit_code;
    }

    Result<void> load_tray_image(const std::string& png) override {
        auto icon = icon_from_png(png, GetSystemMetrics(SM_CXSMICON));
        if (!icon) return Error{icon.error()};
        if (m_icon) DestroyIcon(m_icon);
        m_icon = icon.value();
        return {};
    }

    Result<void> create_window(const WindowConfig& config) override {
        if (!m_ui) return error("la página no está servida");
        m_init_script = config.init_script;
        m_ui->set_init_script(m_init_script);
        if (m_serve) return {};
        m_label = config.label;
        m_title = widen(config.title);
        return launch();
    }

    Result<void> create_tray(TrayConfig config) override {
        // A served page lives in someone else's browser; it gets neither window nor tray.
        if (m_serve) return {};
        m_tray_config = config; // to put the icon back should a restart fail
        auto tray = Tray::create(std::move(config), m_icon);
        if (!tray) return Error{tray.error()};
        m_tray = std::move(tray).value();
        return {};
    }

    Result<void> tray_set_checked(const std::string& item_id, bool checked) override {
        if (!m_tray) return error("no hay bandeja");
        for (auto& item : m_tray_config.items)
            if (item.id == item_id) item.checked = checked;
        return m_tray->set_checked(item_id, checked);
    }

    bool has_window(const std::string& label) override { return !m_serve && !m_label.empty() && label == m_label; }

    // The window is followed through its page's connection: Edge hands a second launch to its
    // running instance, so the process started says nothing about the window.
    Result<bool> window_is_visible(const std::string& label) override {
        if (!has_window(label)) return no_window();
        return m_pages > 0 && !m_hidden;
    }

    Result<void> window_show(const std::string& label) override {
        if (!has_window(label)) return no_window();
        if (m_pages == 0) {
            if (m_launched_at && GetTickCount64() - m_launched_at < kLaunchGraceMs) return {};
            return launch();
        }
        HWND window = browser_window();
        if (!window) return error("no se encontró la ventana");
        ShowWindow(window, SW_SHOW);
        m_hidden = false;
        return {};
    }

    Result<void> window_hide(const std::string& label) override {
        if (!has_window(label)) return no_window();
        HWND window = browser_window();
        if (!window) return error("no se encontró la ventana");
        ShowWindow(window, SW_HIDE);
        m_hidden = true;
        return {};
    }

    Result<void> window_unminimize(const std::string& label) override {
        if (!has_window(label)) return no_window();
        HWND window = browser_window();
        if (!window) return error("no se encontró la ventana");
        if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
        return {};
    }

    Result<void> window_focus(const std::string& label) override {
        if (!has_window(label)) return no_window();
        HWND window = browser_window();
        if (!window) return error("no se encontró la ventana");
        if (!SetForegroundWindow(window)) return error("no se pudo dar el foco a la ventana");
        return {};
    }

    void restart() override {
        if (GetCurrentThreadId() != m_ui_thread_id) {
            post([this] { restart(); });
            return;
        }
        // The new instance must find neither the instance claimed nor the served port taken, and
        // the icon goes now: the process ends without running destructors.
        const bool had_tray = m_tray != nullptr;
        close_browser_window();
        m_tray.reset();
        m_instance.reset();
        m_ui.reset();
        (void)desktop::restart_executable(m_args);
        // Still here: the new instance could not start, so this one carries on as it was.
        if (!m_serve) m_instance = Instance::claim(kInstanceName, [this] { bring_forward(); });
        if (had_tray) {
            if (auto tray = Tray::create(m_tray_config, m_icon)) m_tray = std::move(tray).value();
        }
        if (start_page() && !m_serve) {
            m_pages = 0;
            m_launched_at = 0;
            (void)launch();
        }
    }

protected:
    void deliver_events(std::shared_ptr<const std::string> batch) override {
        if (m_ui) m_ui->deliver(std::move(batch));
    }

    void quit_main_loop() override { PostQuitMessage(0); }

private:
    Result<void> start_page() {
        m_ui_thread_id = GetCurrentThreadId();
        http::ServedUiSettings settings;
        settings.endpoint = m_serve ? *m_serve : http::Endpoint{"127.0.0.1", 0, false};
        settings.find_asset = [](const std::string& path) { return assets::find(path); };
        settings.info = page_info();
        settings.on_invoke = m_handler;
        settings.on_page_count = [this](std::size_t pages) {
            m_pages = pages;
            if (pages > 0) m_launched_at = 0;
        };
        auto ui = http::ServedUi::start(std::move(settings));
        if (!ui) return Error{ui.error()};
        m_ui = std::move(ui).value();
        if (!m_init_script.empty()) m_ui->set_init_script(m_init_script);
        return {};
    }

    Result<void> launch() {
        if (!m_ui) return error("la página no está servida");
        const std::string profile = sys::join_path(sys::user_data_dir(), "edge");
        auto opened = open_page(m_ui->url(), profile);
        if (!opened) return Error{opened.error()};
        m_launched_at = GetTickCount64();
        m_hidden = false;
        return {};
    }

    // "Mostrar" for a second start of the program.
    void bring_forward() {
        if (m_label.empty()) return;
        (void)window_unminimize(m_label);
        (void)window_show(m_label);
        (void)window_focus(m_label);
    }

    HWND browser_window() const {
        if (m_title.empty()) return nullptr;
        FoundWindow found{m_title};
        EnumWindows(match_window, reinterpret_cast<LPARAM>(&found));
        return found.window;
    }

    // The app window shows this instance's page, which is of no use once it ends: it goes too.
    void close_browser_window() {
        if (HWND window = browser_window()) PostMessageW(window, WM_CLOSE, 0, 0);
    }

    void tear_down() {
        if (m_ui && !m_serve) close_browser_window();
        close_events();
        m_tray.reset();
        m_ui.reset();
        m_instance.reset();
        desktop::stop_main_queue();
        if (m_icon) {
            DestroyIcon(m_icon);
            m_icon = nullptr;
        }
    }

    std::optional<http::Endpoint> m_serve;
    std::vector<std::string> m_args;
    DWORD m_ui_thread_id = GetCurrentThreadId();
    std::unique_ptr<Instance> m_instance;
    std::unique_ptr<http::ServedUi> m_ui;
    std::unique_ptr<Tray> m_tray;
    TrayConfig m_tray_config;
    HICON m_icon = nullptr;
    std::string m_label;
    std::wstring m_title;
    std::string m_init_script;
    std::size_t m_pages = 0;
    bool m_hidden = false;
    ULONGLONG m_launched_at = 0;
};

} // namespace

Result<std::unique_ptr<Shell>> make_win32_shell(const std::optional<std::string>& serve_ui,
                                                const std::vector<std::string>& argv) {
    std::optional<http::Endpoint> serve;
    if (serve_ui) {
        auto endpoint = http::parse_endpoint(*serve_ui);
        if (!endpoint) return Error{endpoint.error()};
        serve = std::move(endpoint).value();
    }
    return std::unique_ptr<Shell>(std::make_unique<WinShell>(std::move(serve), argv));
}

} // namespace qvn::win32
