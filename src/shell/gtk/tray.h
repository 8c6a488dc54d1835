#pragma once
// The tray icon with its menu: an XEmbed icon where such a tray runs (clicks reach the program;
// the menu opens on the right button only), otherwise a StatusNotifier item when the desktop
// hosts those (the menu only).
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sys/error.h"

namespace qvn::gtk {

struct TrayItem {
    std::string id;
    std::string text;
    bool check = false;   // a check item rather than a plain one
    bool checked = false; // initial check mark
};

struct TraySettings {
    std::string id;
    std::string tooltip;
    GdkPixbuf* image = nullptr;  // borrowed; the tray takes its own reference
    std::vector<TrayItem> items; // menu entries in this order, no separators
    std::function<void(const std::string& id)> on_menu;
    std::function<void()> on_left_release;
};

class Tray {
public:
    // UI thread only. An error when the icon or its menu cannot be built.
    [[nodiscard]] static Result<std::unique_ptr<Tray>> create(TraySettings settings);
    ~Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;

    // Sets the check mark of a check item; unknown ids are ignored. UI thread only.
    void set_checked(const std::string& id, bool checked);

    GtkMenu* menu() const;

private:
    struct Impl;
    explicit Tray(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace qvn::gtk
