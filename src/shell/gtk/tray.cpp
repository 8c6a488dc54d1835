#include "tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <string>
#include <utility>

namespace qvn::gtk {

// GtkStatusIcon is the toolkit's XEmbed tray icon; it is deprecated in GTK 3 only in favour of
// desktop-specific replacements, and it is the one that reports clicks on such trays.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace {

// The toolkit's PNG loader hands back whatever rows arrived, so a cut-off file would still give
// an image; the chunk list must run whole to IEND first.
bool png_is_complete(const std::string& bytes) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < sizeof signature || bytes.compare(0, 8, reinterpret_cast<const char*>(signature), 8) != 0) {
        return false;
    }
    size_t at = sizeof signature;
    while (bytes.size() - at >= 12) {
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
        const size_t length = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3];
        if (length > bytes.size() - at - 12) return false;
        if (std::memcmp(p + 4, "IEND", 4) == 0) return true;
        at += 12 + length;
    }
    return false;
}

}  // namespace

GdkPixbuf* decode_png(const std::string& bytes) {
    if (!png_is_complete(bytes)) return nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* image = nullptr;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
        image = gdk_pixbuf_loader_get_pixbuf(loader);
        if (image) g_object_ref(image);
    }
    g_object_unref(loader);
    return image;
}

namespace {

bool xembed_tray_present() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    Display* x = GDK_DISPLAY_XDISPLAY(display);
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

bool status_notifier_watcher_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
        nullptr, nullptr);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned;
}

// StatusNotifier hosts load icons by name from a theme directory, so the decoded image is
// written once into the user's cache.
std::string write_indicator_icon(GdkPixbuf* image) {
    char* dir = g_build_filename(g_get_user_cache_dir(), "quorvane", "icons", nullptr);
    std::string result;
    if (g_mkdir_with_parents(dir, 0700) == 0) {
        char* file = g_build_filename(dir, "quorvane-tray.png", nullptr);
        if (gdk_pixbuf_save(image, file, "png", nullptr, nullptr)) result = dir;
        g_free(file);
    }
    g_free(dir);
    return result;
}

}  // namespace

struct Tray::Impl {
    TraySettings settings;
    GtkStatusIcon* icon = nullptr;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::pair<std::string, GtkWidget*>> items;

    ~Impl() {
        for (auto& [id, item] : items) g_signal_handlers_disconnect_by_data(item, this);
        if (icon) {
            g_signal_handlers_disconnect_by_data(icon, this);
            g_object_unref(icon);
        }
        if (indicator) g_object_unref(indicator);
        if (menu) gtk_widget_destroy(menu);
        if (settings.image) g_object_unref(settings.image);
    }

    void activated(GtkWidget* widget) {
        for (auto& [id, item] : items) {
            if (item == widget && settings.on_menu) settings.on_menu(id);
        }
    }
};

std::unique_ptr<Tray> Tray::create(TraySettings settings, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->settings = std::move(settings);
    if (!impl->settings.image) {
        if (error) *error = "icono PNG inválido";
        return nullptr;
    }
    g_object_ref(impl->settings.image);
    Impl* const owner = impl.get();

    impl->menu = gtk_menu_new();
    g_object_ref_sink(impl->menu);
    for (const auto& spec : impl->settings.items) {
        GtkWidget* item = spec.check ? gtk_check_menu_item_new_with_label(spec.text.c_str())
                                     : gtk_menu_item_new_with_label(spec.text.c_str());
        if (!item) {
            if (error) *error = "no se pudo crear el menú de la bandeja";
            return nullptr;
        }
        gtk_widget_set_name(item, spec.id.c_str());
        if (spec.check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), spec.checked);
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), item);
        impl->items.emplace_back(spec.id, item);
        g_signal_connect(item, "activate",
                         G_CALLBACK(+[](GtkWidget* w, gpointer data) { static_cast<Impl*>(data)->activated(w); }),
                         owner);
    }
    gtk_widget_show_all(impl->menu);

    // Where an XEmbed tray runs, its icon reports clicks, so the left-click toggle works; a
    // desktop that only hosts StatusNotifier items gets one, where the menu is all there is.
    if (!xembed_tray_present() && status_notifier_watcher_present()) {
        const std::string icon_dir = write_indicator_icon(impl->settings.image);
        if (icon_dir.empty()) {
            if (error) *error = "no se pudo crear el ícono de la bandeja";
            return nullptr;
        }
        impl->indicator = app_indicator_new(impl->settings.id.c_str(), "quorvane-tray",
                                            APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        app_indicator_set_icon_theme_path(impl->indicator, icon_dir.c_str());
        app_indicator_set_icon_full(impl->indicator, "quorvane-tray", impl->settings.tooltip.c_str());
        app_indicator_set_title(impl->indicator, impl->settings.tooltip.c_str());
        app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
        app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
        return std::unique_ptr<Tray>(new Tray(std::move(impl)));
    }

    impl->icon = gtk_status_icon_new_from_pixbuf(impl->settings.image);
    if (!impl->icon) {
        if (error) *error = "no se pudo crear el ícono de la bandeja";
        return nullptr;
    }
    gtk_status_icon_set_name(impl->icon, impl->settings.id.c_str());
    gtk_status_icon_set_title(impl->icon, impl->settings.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(impl->icon, impl->settings.tooltip.c_str());
    g_signal_connect(impl->icon, "popup-menu",
                     G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         gtk_menu_popup(GTK_MENU(self->menu), nullptr, nullptr, gtk_status_icon_position_menu,
                                        icon, button, time);
                     }),
                     owner);
    // Only the release of the left button toggles: a double click is two releases and so two
    // toggles, and the press, the double-click press and the other buttons do nothing here.
    g_signal_connect(impl->icon, "button-release-event",
                     G_CALLBACK(+[](GtkStatusIcon*, GdkEventButton* event, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         if (event->type == GDK_BUTTON_RELEASE && event->button == 1 &&
                             self->settings.on_left_release) {
                             self->settings.on_left_release();
                         }
                         return FALSE;
                     }),
                     owner);
    gtk_status_icon_set_visible(impl->icon, TRUE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Tray::~Tray() = default;

void Tray::set_checked(const std::string& id, bool checked) {
    for (auto& [item_id, item] : m_impl->items) {
        if (item_id == id && GTK_IS_CHECK_MENU_ITEM(item)) {
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
        }
    }
}

GtkMenu* Tray::menu() const { return GTK_MENU(m_impl->menu); }

G_GNUC_END_IGNORE_DEPRECATIONS

}  // namespace qvn::gtk
