#pragma once
// The main window: a GTK window holding one WebKit web view that shows the page from the
// built-in assets on the application's own origin, with the host bridge in the main frame.
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace qvn::gtk {

struct PageAsset {
    std::string mime;
    std::string bytes;
};

struct WebWindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // The asset path the window opens.
    std::string entry = "/index.html";
    // Looks up a page asset by its absolute path ("/index.html"); nothing when there is none.
    std::function<std::optional<PageAsset>(const std::string& path)> find_asset;
    // Main-frame scripts injected at document start after the bridge, in this order.
    std::vector<std::string> init_scripts;
    // Handed to the page as window.__QVN_HOST__.info.
    nlohmann::json info;
    // Runs on the UI thread for every request from the main frame; it refuses unknown names. The
    // reply may be called from any thread, once; dropped unanswered it answers a generic error.
    CommandHandler on_invoke;
    // Runs on the UI thread once the user has closed the window.
    std::function<void()> on_closed;
    // Test builds only: messages the page posts to the "qvnTest" handler, as JSON text.
    std::function<void(const std::string& json)> on_test_message;
};

class WebWindow {
public:
    // Builds the window and starts loading the page. UI thread only.
    [[nodiscard]] static Result<std::unique_ptr<WebWindow>> create(WebWindowSettings settings);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    GtkWindow* window() const;

    // Hands the page a JSON text, an array of [event, payload] pairs, in one script call; each
    // event is still delivered separately and in order. `taken` runs on the UI thread once the
    // page has run the call, or the call failed (no page, a crashed or reloaded one). UI thread only.
    void deliver(std::shared_ptr<const std::string> batch, std::function<void()> taken);

private:
    struct Impl;
    explicit WebWindow(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace qvn::gtk
