#include "shell/desktop/notifications.h"

#include <libnotify/notify.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "shell/desktop/glib_ptr.h"
#include "shell/desktop/main_queue.h"
#include "shell/shell.h"

namespace qvn::desktop {

namespace {

// libnotify is not thread-safe, and its bus proxy delivers the service's signals (a press, a
// close) on the main context that was the default one of the thread that first used it. So every
// libnotify call runs on one thread of its own that runs a main loop: calls are serialised,
// signals arrive there in the order the service sent them, and the UI thread never waits on the
// bus (a service that is being activated can take the bus's whole timeout).
class NoticeThread {
public:
    // Started on first use and left running until the process ends, so that nothing is torn
    // down under a call in progress at exit.
    static NoticeThread& get() {
        static NoticeThread* thread = new NoticeThread();
        return *thread;
    }

    // Runs `job` on the notification thread and waits for its result.
    Result<void> run(std::function<Result<void>()> job) {
        if (!m_context) return error("no se pudo iniciar el servicio de notificaciones");
        auto* call = new Call{std::move(job), {}};
        auto done = call->result.get_future();
        g_main_context_invoke_full(m_context, G_PRIORITY_DEFAULT, &NoticeThread::run_call, call,
                                   &NoticeThread::drop_call);
        return done.get();
    }

private:
    struct Call {
        std::function<Result<void>()> job;
        std::promise<Result<void>> result;
        bool answered = false;
    };

    NoticeThread() {
        GMainContext* context = g_main_context_new();
        std::promise<void> ready;
        auto started = ready.get_future();
        try {
            std::thread([context, &ready] {
                g_main_context_push_thread_default(context);
                GMainLoop* loop = g_main_loop_new(context, FALSE);
                ready.set_value();
                g_main_loop_run(loop); // never quit: the thread ends with the process
            }).detach();
        } catch (const std::exception&) {
            g_main_context_unref(context);
            return;
        }
        started.wait();
        m_context = context;
    }

    static gboolean run_call(gpointer data) {
        auto* call = static_cast<Call*>(data);
        Result<void> outcome;
        try {
            outcome = call->job();
        } catch (const std::exception& e) {
            outcome = error(std::string("error interno: ") + e.what());
        }
        call->answered = true;
        call->result.set_value(std::move(outcome));
        return G_SOURCE_REMOVE;
    }

    static void drop_call(gpointer data) {
        auto* call = static_cast<Call*>(data);
        if (!call->answered) call->result.set_value(error("la notificación no llegó a mostrarse"));
        delete call;
    }

    GMainContext* m_context = nullptr;
};

// --- everything below runs on the notification thread only

// A notification that may still be pressed or withdrawn. Its signal handlers hold it weakly: the
// notification object owns the handlers, so a strong hold would keep both alive for ever.
struct Shown {
    GObjectPtr<NotifyNotification> note;
    std::string key; // the tag, or a name of its own for an untagged one
    std::uint64_t serial = 0;
    bool open = true;    // false once pressed, closed or withdrawn: presses then answer nothing
    bool closed = false; // the service said it is gone
    std::function<void(const std::string&)> on_action;
};
using WeakShown = std::weak_ptr<Shown>;

// Notifications that can still be pressed, replaced or withdrawn, by key. Never destroyed: at exit
// the notification thread may still be handling a signal with it.
std::map<std::string, std::shared_ptr<Shown>>& g_shown = *new std::map<std::string, std::shared_ptr<Shown>>();
std::uint64_t g_serial = 0;
// A service that never reports closing (it crashed, or keeps everything) must not make the table
// grow for ever; the oldest are forgotten first, and then answer nothing.
constexpr std::size_t k_max_shown = 256;

void forget(const std::shared_ptr<Shown>& shown) {
    shown->open = false;
    const auto it = g_shown.find(shown->key);
    if (it != g_shown.end() && it->second == shown) g_shown.erase(it);
}

void keep(const std::shared_ptr<Shown>& shown) {
    g_shown[shown->key] = shown;
    while (g_shown.size() > k_max_shown) {
        auto oldest = g_shown.begin();
        for (auto it = g_shown.begin(); it != g_shown.end(); ++it)
            if (it->second->serial < oldest->second->serial) oldest = it;
        oldest->second->open = false;
        g_shown.erase(oldest);
    }
}

// Runs `task` on this thread's loop after the signal being handled, so that libnotify never sees
// its notification go away in the middle of its own handler.
void later(std::function<void()> task) {
    auto* held = new std::function<void()>(std::move(task));
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            try {
                (*static_cast<std::function<void()>*>(data))();
            } catch (...) {
                // A GLib callback boundary: the loop must keep running.
            }
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
}

void on_closed(NotifyNotification*, gpointer data) {
    if (auto shown = static_cast<WeakShown*>(data)->lock()) {
        shown->closed = true;
        forget(shown);
    }
}

void on_pressed(NotifyNotification*, char* action, gpointer data) {
    auto shown = static_cast<WeakShown*>(data)->lock();
    if (!shown || !shown->open || !action) return;
    shown->open = false; // one press per notification: a second one is stale
    if (shown->on_action) {
        post_to_main([report = shown->on_action, id = std::string(action)] { report(id); });
    }
    later([shown] {
        forget(shown);
        // Services close a notification once an action is pressed unless it is resident; one that
        // stayed would go on showing buttons that no longer answer anything.
        if (!shown->closed) {
            GErrorSlot ignored;
            (void)notify_notification_close(shown->note.get(), ignored.out());
        }
    });
}

Result<void> ensure_init() {
    if (!notify_is_initted() && !notify_init("quorvane")) {
        return error("no se pudo iniciar el servicio de notificaciones");
    }
    return {};
}

// Whether the service draws buttons: "actions" among its capabilities.
bool service_offers_actions() {
    GList* caps = notify_get_server_caps();
    bool found = false;
    for (GList* cap = caps; cap; cap = cap->next) {
        if (g_strcmp0(static_cast<const char*>(cap->data), "actions") == 0) found = true;
    }
    g_list_free_full(caps, g_free);
    return found;
}

Result<void> show_here(const NotifyRequest& request) {
    if (auto ready = ensure_init(); !ready) return ready;

    bool buttons = false;
    for (const auto& action : request.actions) buttons = buttons || action.id != "default";
    const bool offered = buttons && service_offers_actions();
    std::vector<const NotifyAction*> actions;
    for (const auto& action : request.actions) {
        if (offered || action.id == "default") actions.push_back(&action);
    }

    std::shared_ptr<Shown> shown;
    if (!request.tag.empty()) {
        const auto it = g_shown.find(request.tag);
        if (it != g_shown.end() && it->second->open) shown = it->second;
    }
    const bool replacing = shown != nullptr;
    if (replacing) {
        // The same object keeps the service's id, so the service replaces the notification in
        // place instead of stacking a second one.
        notify_notification_update(shown->note.get(), request.title.c_str(), request.body.c_str(), nullptr);
        notify_notification_clear_actions(shown->note.get());
    } else {
        shown = std::make_shared<Shown>();
        shown->note.reset(notify_notification_new(request.title.c_str(), request.body.c_str(), nullptr));
        shown->serial = ++g_serial;
        shown->key = request.tag.empty() ? "\n" + std::to_string(shown->serial) : request.tag;
        g_signal_connect_data(
            shown->note.get(), "closed", G_CALLBACK(on_closed), new WeakShown(shown),
            [](gpointer data, GClosure*) { delete static_cast<WeakShown*>(data); }, GConnectFlags(0));
        // Lets the desktop attribute the notification to the installed launcher entry.
        notify_notification_set_hint_string(shown->note.get(), "desktop-entry", "quorvane");
    }
    shown->on_action = request.on_action;
    for (const NotifyAction* action : actions) {
        notify_notification_add_action(shown->note.get(), action->id.c_str(), action->label.c_str(), on_pressed,
                                       new WeakShown(shown),
                                       [](gpointer data) { delete static_cast<WeakShown*>(data); });
    }

    GErrorSlot failure;
    if (!notify_notification_show(shown->note.get(), failure.out()))
        return qvn::error(failure ? failure.message() : "no se pudo mostrar la notificación");
    // An untagged notification without buttons is never touched again: nothing to keep.
    if (!replacing && (!actions.empty() || !request.tag.empty())) keep(shown);
    return {};
}

Result<void> close_here(const std::string& tag) {
    const auto it = tag.empty() ? g_shown.end() : g_shown.find(tag);
    if (it == g_shown.end()) return {};
    const auto shown = it->second;
    forget(shown);
    GErrorSlot failure;
    if (!notify_notification_close(shown->note.get(), failure.out()))
        return qvn::error(failure ? failure.message() : "no se pudo retirar la notificación");
    return {};
}

} // namespace

Result<void> show_notification(const std::string& title, const std::string& body) {
    NotifyRequest request;
    request.title = title;
    request.body = body;
    return show_notification(request);
}

Result<void> show_notification(const NotifyRequest& request) {
    return NoticeThread::get().run([&request] { return show_here(request); });
}

Result<void> close_notification(const std::string& tag) {
    return NoticeThread::get().run([&tag] { return close_here(tag); });
}

} // namespace qvn::desktop
