/*
 * Builds the tray icon and its menu. Tray::create first makes one sunk GtkMenu of plain and check
 * items. It uses a StatusNotifier indicator when no XEmbed tray owns the screen's selection but a
 * watcher is on the session bus; otherwise it uses a GtkStatusIcon. Impl owns the image, the icon
 * or indicator, and the menu. Every signal handler gets the raw Impl pointer as its data, so the
 * destructor disconnects them before anything is released. set_checked and menu work on the same
 * items and menu after creation.
 */
#include "shell/gtk/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>

#include "shell/desktop/glib_ptr.h"

namespace qvn::gtk {

// GtkStatusIcon is the toolkit's XEmbed tray icon; it is deprecated in GTK 3 only in favour of
// desktop-specific replacements, and it is the one that reports clicks on such trays.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

using desktop::GChars;
using desktop::GObjectPtr;

namespace {

// A running XEmbed tray owns the selection named after the screen number, e.g.
// "_NET_SYSTEM_TRAY_S0" on screen 0; a display that is not X11 never counts as having one.
bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

// Asks the session bus whether the watcher name has an owner, waiting at most 2000 ms; no bus or
// no reply reads as absent.
bool status_notifier_watcher_present() {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus) return false;
    desktop::GVariantPtr reply(
        g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
    gboolean owned = FALSE;
    if (reply) g_variant_get(reply.get(), "(b)", &owned);
    return owned;
}

// StatusNotifier hosts load icons by name from a theme directory, so the decoded image is
// written once into the user's cache.
std::string write_indicator_icon(GdkPixbuf* image) {
    // Writes <cache>/quorvane/icons/quorvane-tray.png and returns the directory as the theme path;
    // the file's base name is the icon name create passes to the indicator. An empty result means
    // failure.
    GChars dir(g_build_filename(g_get_user_cache_dir(), "quorvane", "icons", nullptr));
    if (g_mkdir_with_parents(dir.get(), 0700) != 0) return {};
    GChars file(g_build_filename(dir.get(), "quorvane-tray.png", nullptr));
    if (!gdk_pixbuf_save(image, file.get(), "png", nullptr, nullptr)) return {};
    return dir.get();
}

} // namespace

struct Tray::Impl {
    TraySettings settings;
    GObjectPtr<GdkPixbuf> image;
    GObjectPtr<GtkStatusIcon> icon;
    GObjectPtr<AppIndicator> indicator;
    GObjectPtr<GtkWidget> menu;                            // sunk: the tray holds it, not a container
    std::vector<std::pair<std::string, GtkWidget*>> items; // owned by the menu

    // Handlers are disconnected first so no late signal reaches a half-destroyed Impl. The menu is
    // destroyed explicitly, and its GObjectPtr then drops the reference taken by the sink.
    ~Impl() {
        for (auto& [id, item] : items) g_signal_handlers_disconnect_by_data(item, this);
        if (icon) g_signal_handlers_disconnect_by_data(icon.get(), this);
        indicator.reset();
        if (menu) gtk_widget_destroy(menu.get());
    }

    // Item widgets are distinct, so at most one entry matches and on_menu runs once per
    // activation.
    void activated(GtkWidget* widget) {
        for (auto& [id, item] : items) {
            if (item == widget && settings.on_menu) settings.on_menu(id);
        }
    }
};

Result<std::unique_ptr<Tray>> Tray::create(TraySettings settings) {
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    // The tray keeps its own reference and clears the borrowed pointer so the stored settings hold
    // nothing it does not own; with no image, create fails.
    impl->image = desktop::ref_object(impl->settings.image);
    impl->settings.image = nullptr;
    if (!impl->image) return error("icono PNG inválido");
    Impl* const owner = impl.get();

    // gtk_menu_new returns a floating reference; sinking it makes Impl the menu's sole owner, as
    // no container will take it.
    impl->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    GtkWidget* const menu = impl->menu.get();
    for (const auto& spec : impl->settings.items) {
        GtkWidget* item = spec.check ? gtk_check_menu_item_new_with_label(spec.text.c_str())
                                     : gtk_menu_item_new_with_label(spec.text.c_str());
        // Returning here drops impl, whose destructor disconnects and destroys the items already
        // appended.
        if (!item) return error("no se pudo crear el menú de la bandeja");
        gtk_widget_set_name(item, spec.id.c_str());
        if (spec.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), spec.checked);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        impl->items.emplace_back(spec.id, item);
        // owner stays valid for as long as the signal can fire, because Tray keeps the Impl until
        // its destructor disconnects this handler.
        g_signal_connect(item, "activate",
                         G_CALLBACK(+[](GtkWidget* w, gpointer data) { static_cast<Impl*>(data)->activated(w); }),
                         owner);
    }
    // Items are shown once here; the indicator and the status icon only pop the menu up.
    gtk_widget_show_all(menu);

    // Where an XEmbed tray runs, its icon reports clicks, so the left-click toggle works; a
    // desktop that only hosts StatusNotifier items gets one, where the menu is all there is.
    if (!xembed_tray_present() && status_notifier_watcher_present()) {
        // An empty directory means the icon file could not be written, and the indicator would
        // have nothing to load.
        const std::string icon_dir = write_indicator_icon(impl->image.get());
        if (icon_dir.empty()) return error("no se pudo crear el ícono de la bandeja");
        impl->indicator.reset(
            app_indicator_new(impl->settings.id.c_str(), "quorvane-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
        AppIndicator* const indicator = impl->indicator.get();
        app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
        app_indicator_set_icon_full(indicator, "quorvane-tray", impl->settings.tooltip.c_str());
        app_indicator_set_title(indicator, impl->settings.tooltip.c_str());
        app_indicator_set_menu(indicator, GTK_MENU(menu));
        app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
        return std::unique_ptr<Tray>(new Tray(std::move(impl)));
    }

    impl->icon.reset(gtk_status_icon_new_from_pixbuf(impl->image.get()));
    GtkStatusIcon* const icon = impl->icon.get();
    if (!icon) return error("no se pudo crear el ícono de la bandeja");
    gtk_status_icon_set_name(icon, impl->settings.id.c_str());
    gtk_status_icon_set_title(icon, impl->settings.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(icon, impl->settings.tooltip.c_str());
    g_signal_connect(icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* clicked, guint button, guint time, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         // The clicked icon is passed to gtk_status_icon_position_menu so the menu
                         // opens next to it.
                         gtk_menu_popup(GTK_MENU(self->menu.get()), nullptr, nullptr, gtk_status_icon_position_menu,
                                        clicked, button, time);
                     }),
                     owner);
    // Only the release of the left button toggles: a double click is two releases and so two
    // toggles, and the press, the double-click press and the other buttons do nothing here.
    g_signal_connect(
        icon, "button-release-event", G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
            auto* self = static_cast<Impl*>(data);
            if (event->type == GDK_BUTTON_RELEASE && event->button == 1 && self->settings.on_left_release) {
                self->settings.on_left_release();
            }
            // FALSE lets GTK's own handling of the event continue.
            return FALSE;
        }),
        owner);
    gtk_status_icon_set_visible(icon, TRUE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tray::~Tray() = default;

void Tray::set_checked(const std::string& id, bool checked) {
    for (auto& [item_id, item] : m_impl->items) {
        // The type check means a plain item that shares the id is left alone, and every check item
        // with that id is set.
        if (item_id == id && GTK_IS_CHECK_MENU_ITEM(item)) {
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
        }
    }
}

GtkMenu* Tray::menu() const { return GTK_MENU(m_impl->menu.get()); }

G_GNUC_END_IGNORE_DEPRECATIONS

} // namespace qvn::gtk
