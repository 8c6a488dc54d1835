/*
 * Dispatches the page's commands through a table. Each entry names its arguments with their types
 * and picks a lane. dispatch() finds the entry by name and decodes the JSON arguments into Args:
 * strings in declared order, at most one node spec, and an action list. It then either posts a
 * restart, queues the job on the single ordered worker, or starts a detached thread. Every run
 * function answers through a Finish that hands the result to PageLink::reply, so replies reach the
 * page on the UI thread; an exception thrown by a run function becomes "error interno: …".
 */
#include "app/commands.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "app/identity.h"
#include "bridge/node_spec.h"
#include "bridge/provision.h"
#include "shell/assets.h"

namespace qvn::app {

namespace {

enum class ArgType { string, node_spec, notify_actions };
enum class Lane { ordered, own_thread, ui };

struct ArgDecl {
    const char* name;
    ArgType type;
    bool optional = false; // a missing optional string reads as ""
};

struct Args {
    // Run functions read these by position, such as notify's [0] title, [1] body and [2] tag. That
    // is why a missing optional string still takes its slot.
    std::vector<std::string> strings; // string arguments, in declared order
    bridge::NodeSpec spec;
    std::vector<NotifyAction> actions;
};

// More buttons than any desktop draws; the page offers at most three and the click.
constexpr std::size_t k_max_notify_actions = 8;

using Finish = std::function<void(Result<Json>)>;

// run is null only for the ui-lane entry (app_restart). dispatch() handles that lane before it
// would call run.
struct CommandDef {
    const char* name;
    std::vector<ArgDecl> args;
    Lane lane;
    void (*run)(const CommandContext&, Args&, const Finish&);
};

// Turns success into a JSON null reply and passes the error text through unchanged.
Result<Json> done_null(Result<void> outcome) {
    if (!outcome) return Error{outcome.error()};
    return Json(nullptr);
}

void run_node_connect(const CommandContext& ctx, Args& args, const Finish& finish) {
    auto id = ctx.pool->connect(args.spec);
    if (!id) return finish(Error{id.error()});
    finish(Json(id.value()));
}

// The pool calls the completion callback later, so finish is copied into it: the job's local
// Finish is gone by the time the callback runs.
void run_node_send(const CommandContext& ctx, Args& args, const Finish& finish) {
    ctx.pool->send(args.strings[0], std::move(args.strings[1]),
                   [finish](Result<void> r) { finish(done_null(std::move(r))); });
}

void run_node_disconnect(const CommandContext& ctx, Args& args, const Finish& finish) {
    ctx.pool->disconnect(args.strings[0], [finish](Result<void> r) { finish(done_null(std::move(r))); });
}

// Replies with the provisioned node's port and pid as an object with ok set to true.
void run_node_provision(const CommandContext&, Args& args, const Finish& finish) {
    auto result = bridge::provision_node(args.spec, assets::node_script());
    if (!result) return finish(Error{result.error()});
    finish(Json{{"ok", true}, {"port", result.value().port}, {"pid", result.value().pid}});
}

void run_notify(const CommandContext& ctx, Args& args, const Finish& finish) {
    NotifyRequest request;
    request.title = std::move(args.strings[0]);
    request.body = std::move(args.strings[1]);
    request.tag = std::move(args.strings[2]);
    request.actions = std::move(args.actions);
    // on_action is set only when buttons were given. It copies the link and tag, so it does not
    // depend on the request living on.
    if (!request.actions.empty()) {
        request.on_action = [link = ctx.link, tag = request.tag](const std::string& action) {
            // A click on the notification itself means "take me there"; a button is answered by
            // the page while the window stays where it is.
            if (action == "default") {
                link->post([](Shell& shell) {
                    (void)shell.window_unminimize(main_window);
                    (void)shell.window_show(main_window);
                    (void)shell.window_focus(main_window);
                });
            }
            // Sent for every action, "default" included, after the window has been posted to come
            // forward.
            link->emit("notify-action", Json{{"tag", tag}, {"action", action}});
        };
    }
    finish(done_null(ctx.link->notify(request)));
}

void run_notify_close(const CommandContext& ctx, Args& args, const Finish& finish) {
    finish(done_null(ctx.link->notify_close(args.strings[0])));
}

void run_update_install(const CommandContext& ctx, Args&, const Finish& finish) {
    if (!ctx.updater) return finish(error("las actualizaciones no están disponibles en esta versión"));
    finish(done_null(ctx.updater->install()));
}

const std::vector<CommandDef>& command_table() {
    static const std::vector<CommandDef> table = {
        {"notify",
         {{"title", ArgType::string},
          {"body", ArgType::string},
          {"tag", ArgType::string, true},
          {"actions", ArgType::notify_actions, true}},
         Lane::own_thread,
         run_notify},
        {"notify_close", {{"tag", ArgType::string}}, Lane::own_thread, run_notify_close},
        {"node_connect", {{"nodeSpec", ArgType::node_spec}}, Lane::own_thread, run_node_connect},
        {"node_send", {{"nodeId", ArgType::string}, {"line", ArgType::string}}, Lane::ordered, run_node_send},
        {"node_disconnect", {{"nodeId", ArgType::string}}, Lane::ordered, run_node_disconnect},
        {"node_provision", {{"nodeSpec", ArgType::node_spec}}, Lane::own_thread, run_node_provision},
        {"app_restart", {}, Lane::ui, nullptr},
        {"update_install", {}, Lane::own_thread, run_update_install},
    };
    return table;
}

// [{"id", "label"}, ...]: both texts, the id not empty.
Result<std::vector<NotifyAction>> read_notify_actions(const Json& value) {
    const Error bad{"debe ser una lista de {id, label} con textos"};
    if (!value.is_array()) return bad;
    // The limit is inclusive: 8 actions pass and 9 fail before any item is read.
    if (value.size() > k_max_notify_actions)
        return Error{"admite a lo sumo " + std::to_string(k_max_notify_actions) + " acciones"};
    std::vector<NotifyAction> actions;
    for (const Json& item : value) {
        if (!item.is_object()) return bad;
        const auto id = item.find("id");
        const auto label = item.find("label");
        if (id == item.end() || label == item.end() || !id->is_string() || !label->is_string()) return bad;
        // An empty id is rejected, but an empty label is accepted.
        if (id->get_ref<const std::string&>().empty()) return bad;
        actions.push_back({id->get<std::string>(), label->get<std::string>()});
    }
    return actions;
}

// If args is not an object, every argument counts as missing, and a JSON null counts as missing
// too. For example, notify with {"title":"a","body":"b"} decodes to strings ["a","b",""] and no
// actions.
Result<Args> decode_args(const CommandDef& def, const Json& args) {
    const auto fail = [&](const std::string& why) {
        return Error{std::string("argumento inválido para `") + def.name + "`: " + why};
    };
    Args out;
    for (const ArgDecl& decl : def.args) {
        const Json* value = nullptr;
        if (args.is_object()) {
            const auto it = args.find(decl.name);
            if (it != args.end() && !it->is_null()) value = &*it;
        }
        if (!value && decl.optional) {
            // Only strings get a placeholder. A missing actions list leaves the vector empty, and
            // a later optional string would still follow in order.
            if (decl.type == ArgType::string) out.strings.emplace_back();
            continue;
        }
        if (!value) return fail(std::string("falta `") + decl.name + "`");
        if (decl.type == ArgType::notify_actions) {
            auto actions = read_notify_actions(*value);
            if (!actions) return fail(std::string("`") + decl.name + "` " + actions.error());
            out.actions = std::move(actions.value());
        } else if (decl.type == ArgType::string) {
            if (!value->is_string()) return fail(std::string("`") + decl.name + "` debe ser un texto");
            out.strings.push_back(value->get<std::string>());
        } else {
            auto spec = bridge::read_node_spec(*value);
            if (!spec) return fail(std::string("`") + decl.name + "`: " + spec.error());
            out.spec = std::move(spec.value());
        }
    }
    return out;
}

} // namespace

Dispatcher::Dispatcher(CommandContext context) : m_context(std::move(context)) {}

void Dispatcher::dispatch(const std::string& command, const Json& args, Reply reply) {
    const auto& table = command_table();
    // Linear search by exact name; the table has eight entries.
    const auto def = std::find_if(table.begin(), table.end(), [&](const CommandDef& d) { return command == d.name; });
    if (def == table.end()) return reply(error("comando desconocido: `" + command + "`"));

    auto decoded = decode_args(*def, args);
    if (!decoded) return reply(Error{decoded.error()});

    // app_restart is posted to the UI thread and never answered, because the process is replaced.
    if (def->lane == Lane::ui) {
        // Never replies: the application is replaced by a new instance.
        m_context.link->post([](Shell& shell) { shell.restart(); });
        return;
    }

    // The job copies the context and takes the decoded args. `def` points into the static table,
    // which lives for the whole process, so the pointer stays valid on any thread.
    auto job = [ctx = m_context, def = &*def, args = std::move(decoded.value()), reply]() mutable {
        const Finish finish = [link = ctx.link, reply](Result<Json> result) { link->reply(reply, std::move(result)); };
        try {
            def->run(ctx, args, finish);
        } catch (const std::exception& e) {
            finish(error(std::string("error interno: ") + e.what()));
        }
    };
    // Ordered commands share one worker, so a node_send queued before a node_disconnect runs
    // first. If the other lanes cannot start a thread, the error is answered directly on the
    // calling thread instead of through the link.
    if (def->lane == Lane::ordered) {
        m_ordered.push(std::move(job));
    } else {
        try {
            std::thread(std::move(job)).detach();
        } catch (const std::exception& e) {
            reply(error(std::string("error interno: ") + e.what()));
        }
    }
}

} // namespace qvn::app
