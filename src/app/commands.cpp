#include "app/commands.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "bridge/node_spec.h"
#include "bridge/provision.h"
#include "shell/assets.h"

namespace qvn::app {

namespace {

enum class ArgType { string, node_spec };
enum class Lane { ordered, own_thread, ui };

struct ArgDecl {
    const char* name;
    ArgType type;
};

struct Args {
    std::vector<std::string> strings; // string arguments, in declared order
    bridge::NodeSpec spec;
};

using Finish = std::function<void(Result<Json>)>;

struct CommandDef {
    const char* name;
    std::vector<ArgDecl> args;
    Lane lane;
    void (*run)(const CommandContext&, Args&, const Finish&);
};

Result<Json> done_null(Result<void> outcome) {
    if (!outcome) return Error{outcome.error()};
    return Json(nullptr);
}

void run_node_connect(const CommandContext& ctx, Args& args, const Finish& finish) {
    auto id = ctx.pool->connect(args.spec);
    if (!id) return finish(Error{id.error()});
    finish(Json(id.value()));
}

void run_node_send(const CommandContext& ctx, Args& args, const Finish& finish) {
    ctx.pool->send(args.strings[0], std::move(args.strings[1]),
                   [finish](Result<void> r) { finish(done_null(std::move(r))); });
}

void run_node_disconnect(const CommandContext& ctx, Args& args, const Finish& finish) {
    ctx.pool->disconnect(args.strings[0], [finish](Result<void> r) { finish(done_null(std::move(r))); });
}

void run_node_provision(const CommandContext&, Args& args, const Finish& finish) {
    auto result = bridge::provision_node(args.spec, assets::node_script());
    if (!result) return finish(Error{result.error()});
    finish(Json{{"ok", true}, {"port", result.value().port}, {"pid", result.value().pid}});
}

void run_notify(const CommandContext& ctx, Args& args, const Finish& finish) {
    finish(done_null(ctx.link->notify(args.strings[0], args.strings[1])));
}

void run_update_install(const CommandContext& ctx, Args&, const Finish& finish) {
    if (!ctx.updater) return finish(error("las actualizaciones no están disponibles en esta versión"));
    finish(done_null(ctx.updater->install()));
}

const std::vector<CommandDef>& command_table() {
    static const std::vector<CommandDef> table = {
        {"notify", {{"title", ArgType::string}, {"body", ArgType::string}}, Lane::own_thread, run_notify},
        {"node_connect", {{"nodeSpec", ArgType::node_spec}}, Lane::own_thread, run_node_connect},
        {"node_send", {{"nodeId", ArgType::string}, {"line", ArgType::string}}, Lane::ordered, run_node_send},
        {"node_disconnect", {{"nodeId", ArgType::string}}, Lane::ordered, run_node_disconnect},
        {"node_provision", {{"nodeSpec", ArgType::node_spec}}, Lane::own_thread, run_node_provision},
        {"app_restart", {}, Lane::ui, nullptr},
        {"update_install", {}, Lane::own_thread, run_update_install},
    };
    return table;
}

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
        if (!value) return fail(std::string("falta `") + decl.name + "`");
        if (decl.type == ArgType::string) {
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
    const auto def = std::find_if(table.begin(), table.end(), [&](const CommandDef& d) { return command == d.name; });
    if (def == table.end()) return reply(error("comando desconocido: `" + command + "`"));

    auto decoded = decode_args(*def, args);
    if (!decoded) return reply(Error{decoded.error()});

    if (def->lane == Lane::ui) {
        // Never replies: the application is replaced by a new instance.
        m_context.link->post([](Shell& shell) { shell.restart(); });
        return;
    }

    auto job = [ctx = m_context, def = &*def, args = std::move(decoded.value()), reply]() mutable {
        const Finish finish = [link = ctx.link, reply](Result<Json> result) { link->reply(reply, std::move(result)); };
        try {
            def->run(ctx, args, finish);
        } catch (const std::exception& e) {
            finish(error(std::string("error interno: ") + e.what()));
        }
    };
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
