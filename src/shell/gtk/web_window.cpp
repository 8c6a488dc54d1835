#include "shell/gtk/web_window.h"

#include <webkit2/webkit2.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <utility>

#include "shell/desktop/answer_once.h"
#include "shell/desktop/glib_ptr.h"
#include "shell/desktop/json_depth.h"
#include "shell/desktop/main_queue.h"
#include "shell/desktop/page_token.h"
#include "shell/gtk/bridge_js.h"

namespace qvn::gtk {

namespace {

using desktop::GChars;
using desktop::GObjectPtr;
using desktop::Owned;

constexpr const char* k_scheme = "quorvane";
const std::string k_origin = "quorvane://app";
constexpr const char* k_channel = "qvnHost";
constexpr const char* k_test_channel = "qvnTest";

using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;

// The page is the application's own: it plays no media, uses no camera, WebGL or peer
// connections, and never navigates back, so none of that machinery is set up or kept.
// Web audio stays: the page's notification beep is made with it, and it costs nothing unused.
void leave_out_unused_features(WebKitSettings* settings) {
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_webrtc(settings, FALSE);
    // Compositing stays on even without a GPU: the web process sets up its (software) GL either
    // way, so turning it off saves no memory, and painting would then run on the page's own
    // thread, where a long chat's scrolling and a burst of node lines compete for it.
}

bool has_prefix(const char* s, const char* prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

bool is_app_uri(const char* uri) {
    if (!has_prefix(uri, k_origin.c_str())) return false;
    const char next = uri[k_origin.size()];
    return next == '\0' || next == '/' || next == '?' || next == '#';
}

bool is_web_link(const char* uri) { return has_prefix(uri, "https://") || has_prefix(uri, "http://"); }

// Where one script message's answer goes. WebKit's objects belong to the UI thread, so the last
// holder, whatever thread it is on, hands them back there.
struct ReplyTarget {
    ReplyTarget(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~ReplyTarget() {
        desktop::post_to_main([reply = reply, context = context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    ReplyTarget(const ReplyTarget&) = delete;
    ReplyTarget& operator=(const ReplyTarget&) = delete;

    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

// Answers the page with a JSON text envelope the bridge script unpacks, so results and error
// texts reach the page as data whatever they contain.
Reply script_reply(WebKitScriptMessageReply* raw_reply, JSCContext* context) {
    auto target = std::make_shared<ReplyTarget>(raw_reply, context);
    return desktop::AnswerOnce::reply([target](Result<Json> result) {
        const Json envelope = result ? Json{{"result", std::move(result).value()}} : Json{{"error", result.error()}};
        std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
        desktop::post_to_main([target, text = std::move(text)] {
            GObjectPtr<JSCValue> value(jsc_value_new_string(target->context, text.c_str()));
            webkit_script_message_reply_return_value(target->reply, value.get());
        });
    });
}

std::string property_string(JSCValue* object, const char* name, bool* present) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    *present = value && jsc_value_is_string(value.get());
    if (!*present) return {};
    GChars text(jsc_value_to_string(value.get()));
    return text ? std::string(text.get()) : std::string();
}

} // namespace

struct WebWindow::Impl {
    WebWindowSettings settings;
    std::string token;
    GtkWidget* window = nullptr; // owned by GTK's toplevel list until destroyed
    WebKitWebView* view = nullptr;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> content;

    gint64 crash_window_start = 0;
    int crashes = 0;
    guint trim_source = 0;
    gint64 last_delivery = 0;
    static constexpr guint k_quiet_seconds = 2;

    ~Impl() {
        if (trim_source) g_source_remove(trim_source);
        if (content) g_signal_handlers_disconnect_by_data(content.get(), this);
        if (context) g_signal_handlers_disconnect_by_data(context.get(), this);
        if (window) {
            g_signal_handlers_disconnect_by_data(window, this);
            if (view) g_signal_handlers_disconnect_by_data(view, this);
            gtk_widget_destroy(window);
        }
    }

    void serve(WebKitURISchemeRequest* request) {
        if (const char* uri = webkit_uri_scheme_request_get_uri(request); !is_app_uri(uri)) {
            not_found(request);
            return;
        }
        std::string path = webkit_uri_scheme_request_get_path(request);
        if (path.empty() || path == "/") path = "/index.html";
        std::optional<PageAsset> asset;
        try {
            asset = settings.find_asset(path);
        } catch (...) {
            asset.reset();
        }
        if (!asset) {
            not_found(request);
            return;
        }
        desktop::GBytesPtr bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
        GObjectPtr<WebKitURISchemeResponse> response(
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
        webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
        webkit_uri_scheme_response_set_content_type(response.get(), asset->mime.c_str());
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    static void not_found(WebKitURISchemeRequest* request) {
        static const char body[] = "no encontrado";
        GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_data(body, sizeof body - 1, nullptr));
        GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), sizeof body - 1));
        webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
        webkit_uri_scheme_response_set_content_type(response.get(), "text/plain; charset=utf-8");
        webkit_uri_scheme_request_finish_with_response(request, response.get());
    }

    void request(JSCValue* message, WebKitScriptMessageReply* raw_reply) {
        Reply reply = script_reply(raw_reply, jsc_value_get_context(message));
        if (!jsc_value_is_object(message)) {
            reply(error("solicitud inválida"));
            return;
        }
        bool present = false;
        const std::string sent_token = property_string(message, "token", &present);
        // Only the main frame's bridge script holds the token; a frame posting on its own lacks it.
        if (!present || !desktop::token_matches(sent_token, token)) {
            reply(error("solicitud rechazada: no viene del marco principal"));
            return;
        }
        const std::string command = property_string(message, "command", &present);
        if (!present) {
            reply(error("solicitud inválida"));
            return;
        }
        const std::string args_text = property_string(message, "args", &present);
        if (!desktop::nesting_within(args_text)) {
            reply(error("argumentos inválidos para " + command + ": anidan demasiados niveles"));
            return;
        }
        nlohmann::json args = nlohmann::json::parse(desktop::replace_lone_surrogates(args_text), nullptr, false);
        if (!present || args.is_discarded()) {
            reply(error("argumentos inválidos para " + command));
            return;
        }
        if (!settings.on_invoke) {
            reply(error("comando desconocido: " + command));
            return;
        }
        try {
            settings.on_invoke(command, args, reply);
        } catch (const std::exception& e) {
            // The handler's own failure still reaches the page as its error (unless it already answered).
            reply(error(e.what()));
        } catch (...) {
            reply(error("la solicitud falló"));
        }
    }

    void test_message(JSCValue* message) {
        if (!settings.on_test_message) return;
        GChars json(jsc_value_to_json(message, 0));
        settings.on_test_message(json ? json.get() : "null");
    }

    bool decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return false;
        }
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const bool own =
            is_app_uri(uri) || has_prefix(uri, "about:") || has_prefix(uri, "data:") || has_prefix(uri, "blob:");
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return false;
        // The window only ever shows the app's own page: it carries the host bridge, so other
        // sites never load in it. Links the user opens go to the desktop's browser instead.
        if (is_web_link(uri) && webkit_navigation_action_is_user_gesture(action)) {
            gtk_show_uri_on_window(GTK_WINDOW(window), uri, GDK_CURRENT_TIME, nullptr);
        }
        webkit_policy_decision_ignore(decision);
        return true;
    }

    // One script call per batch; the batch travels as a string argument parsed by the bridge, so
    // no value from a node is ever part of script source. The string is the batch's own text,
    // lent to GLib rather than copied: the variant keeps the batch alive until WebKit lets go.
    void deliver(std::shared_ptr<const std::string> batch, std::function<void()> taken) {
        if (!view) {
            taken();
            return;
        }
        const char* text = batch->c_str();
        const gsize size = batch->size() + 1; // a serialised string variant ends with its NUL
        auto* keep = new std::shared_ptr<const std::string>(std::move(batch));
        GVariant* value = g_variant_new_from_data(
            G_VARIANT_TYPE_STRING, text, size, TRUE,
            [](gpointer data) { delete static_cast<std::shared_ptr<const std::string>*>(data); }, keep);
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&args, "{sv}", "batch", value);
        // Owned here: WebKit only borrows the arguments, and a floating one would never be freed.
        desktop::GVariantPtr arguments = desktop::own_variant(g_variant_builder_end(&args));
        webkit_web_view_call_async_javascript_function(
            view, "if (window.__QVN_HOST_DELIVER__) window.__QVN_HOST_DELIVER__(batch);", -1, arguments.get(), nullptr,
            nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
                GError* failure = nullptr;
                GObjectPtr<JSCValue> ignored(
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &failure));
                if (failure) g_error_free(failure);
                (*done)();
            },
            new std::function<void()>(std::move(taken)));
        trim_when_quiet();
    }

    // A flood of node lines passes through the reader threads' malloc arenas, which keep the
    // freed memory for reuse; the host would stay that much larger for the rest of its life.
    // Once deliveries have stopped for a couple of seconds the free memory goes back to the
    // system; a steady stream keeps postponing it and never pays for a trim.
    void trim_when_quiet() {
#ifdef __GLIBC__
        last_delivery = g_get_monotonic_time();
        if (trim_source) return;
        trim_source = g_timeout_add_seconds(
            k_quiet_seconds,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                if (g_get_monotonic_time() - self->last_delivery < k_quiet_seconds * G_TIME_SPAN_SECOND)
                    return G_SOURCE_CONTINUE;
                self->trim_source = 0;
                malloc_trim(0);
                return G_SOURCE_REMOVE;
            },
            this);
#endif
    }
};

Result<std::unique_ptr<WebWindow>> WebWindow::create(WebWindowSettings settings) {
    auto impl = std::make_shared<Impl>();
    impl->settings = std::move(settings);
    auto token = desktop::make_page_token();
    if (!token) return Error{token.error()};
    impl->token = std::move(token).value();
    Impl* const owner = impl.get();

    const char* data_home = g_get_user_data_dir();
    const char* cache_home = g_get_user_cache_dir();
    GChars data_dir(g_build_filename(data_home, "quorvane", "webview", nullptr));
    GChars cache_dir(g_build_filename(cache_home, "quorvane", "webview", nullptr));
    GObjectPtr<WebKitWebsiteDataManager> data_manager(webkit_website_data_manager_new(
        "base-data-directory", data_dir.get(), "base-cache-directory", cache_dir.get(), nullptr));
    impl->context.reset(webkit_web_context_new_with_website_data_manager(data_manager.get()));
    if (!impl->context) return error("no se pudo crear el contexto web");
    // One local page with no back-forward history to keep: the smallest caches are enough.
    webkit_web_context_set_cache_model(impl->context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, k_scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, k_scheme);
    webkit_web_context_register_uri_scheme(
        impl->context.get(), k_scheme,
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Impl*>(data)->serve(request); }, owner,
        nullptr);

    impl->content.reset(webkit_user_content_manager_new());
    WebKitUserContentManager* content = impl->content.get();
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, k_channel, nullptr))
        return error("no se pudo registrar el puente con el host");
    g_signal_connect(content, "script-message-with-reply-received::qvnHost",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                         static_cast<Impl*>(data)->request(value, reply);
                         return TRUE;
                     }),
                     owner);
    if (impl->settings.on_test_message) {
        webkit_user_content_manager_register_script_message_handler(content, k_test_channel);
        g_signal_connect(content, "script-message-received::qvnTest",
                         G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                             static_cast<Impl*>(data)->test_message(webkit_javascript_result_get_js_value(result));
                         }),
                         owner);
    }

    nlohmann::json bridge_settings = impl->settings.info;
    bridge_settings["token"] = impl->token;
    std::vector<std::string> sources;
    // The settings object is JSON written by the JSON library, which is also a valid script
    // expression; none of it comes from the page or from nodes.
    sources.push_back(std::string(reinterpret_cast<const char*>(kGtkBridgeJs)) + "(" +
                      bridge_settings.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + ");");
    for (const auto& script : impl->settings.init_scripts) sources.push_back(script);
    for (const auto& source : sources) {
        UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(content, script.get());
    }

    impl->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context.get(),
                                              "user-content-manager", content, nullptr));
    WebKitSettings* view_settings = webkit_web_view_get_settings(impl->view);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(view_settings, FALSE);
    leave_out_unused_features(view_settings);
    g_signal_connect(
        impl->view, "decide-policy",
        G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer data) -> gboolean { return static_cast<Impl*>(data)->decide(decision, type); }),
        owner);
    // A crashed web process leaves a blank window; loading the page again brings the app back.
    // A page that keeps crashing at once is not reloaded forever: three in a minute is the end.
    g_signal_connect(impl->view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         const gint64 now = g_get_monotonic_time();
                         if (now - self->crash_window_start > G_TIME_SPAN_MINUTE) {
                             self->crash_window_start = now;
                             self->crashes = 0;
                         }
                         if (++self->crashes > 3) return;
                         webkit_web_view_load_uri(view, (k_origin + self->settings.entry).c_str());
                     }),
                     owner);

    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(impl->window);
    gtk_window_set_title(window, impl->settings.title.c_str());
    gtk_window_set_default_size(window, impl->settings.width, impl->settings.height);
    GdkGeometry hints{};
    hints.min_width = impl->settings.min_width;
    hints.min_height = impl->settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(impl->view));
    g_signal_connect(impl->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         self->window = nullptr;
                         self->view = nullptr;
                         if (self->settings.on_closed) self->settings.on_closed();
                     }),
                     owner);

    webkit_web_view_load_uri(impl->view, (k_origin + impl->settings.entry).c_str());
    gtk_widget_show_all(impl->window);
    return std::unique_ptr<WebWindow>(new WebWindow(std::move(impl)));
}

WebWindow::WebWindow(std::shared_ptr<Impl> impl) : m_impl(std::move(impl)) {}
WebWindow::~WebWindow() = default;

GtkWindow* WebWindow::window() const { return m_impl->window ? GTK_WINDOW(m_impl->window) : nullptr; }

void WebWindow::deliver(std::shared_ptr<const std::string> batch, std::function<void()> taken) {
    m_impl->deliver(std::move(batch), std::move(taken));
}

} // namespace qvn::gtk
