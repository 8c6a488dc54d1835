/*
 * Turns a JSON node record into a NodeSpec and answers what callers ask of a parsed spec: its
 * kind, its usable id, and whether two specs describe one connection. read_node_spec reads the
 * eight string fields through one table, then `args` and `port` with their own checks. The first
 * field with a wrong type ends the read with that field's error.
 */
#include "bridge/node_spec.h"

#include <nlohmann/json.hpp>

namespace qvn::bridge {

NodeKind NodeSpec::node_kind() const {
    if (!kind) return NodeKind::local;
    if (*kind == "ssh") return NodeKind::ssh;
    if (*kind == "tcp") return NodeKind::tcp;
    if (*kind == "sshfwd") return NodeKind::sshfwd;
    return NodeKind::local;
}

std::optional<std::string> NodeSpec::given_id() const {
    // An empty id counts as absent, so a spec with "" and one with no id compare equal in
    // same_connection.
    if (id && !id->empty()) return id;
    return std::nullopt;
}

bool same_connection(const NodeSpec& a, const NodeSpec& b) {
    // Only `name` is left out, so a node renamed on the page still matches its open connection.
    return a.given_id() == b.given_id() && a.kind == b.kind && a.cmd == b.cmd && a.ssh == b.ssh && a.key == b.key &&
           a.cwd == b.cwd && a.args == b.args && a.port == b.port && a.key_data == b.key_data;
}

namespace {

using nlohmann::json;

const json* field(const json& obj, const char* name) {
    const auto it = obj.find(name);
    // Null reads as missing, so {"cmd": null} leaves `cmd` unset instead of failing the type
    // check.
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<void> read_string(const json& obj, const char* name, std::optional<std::string>& out) {
    const json* v = field(obj, name);
    if (!v) return {};
    if (!v->is_string()) return error(std::string("`") + name + "` debe ser un texto");
    out = v->get<std::string>();
    return {};
}

} // namespace

Result<NodeSpec> read_node_spec(const json& value) {
    if (!value.is_object()) return error("la especificación del nodo debe ser un objeto");
    NodeSpec spec;
    // Wire key and destination field, in pairs; "keyData" fills key_data.
    const std::pair<const char*, std::optional<std::string>*> strings[] = {
        {"id", &spec.id},   {"name", &spec.name}, {"kind", &spec.kind}, {"cmd", &spec.cmd},
        {"ssh", &spec.ssh}, {"key", &spec.key},   {"cwd", &spec.cwd},   {"keyData", &spec.key_data},
    };
    for (const auto& [name, out] : strings) {
        if (auto read = read_string(value, name, *out); !read) return Error{read.error()};
    }

    if (const json* args = field(value, "args")) {
        if (!args->is_array()) return error("`args` debe ser una lista de textos");
        std::vector<std::string> list;
        for (const auto& item : *args) {
            // A single non-string item rejects the whole record; no partial list is kept.
            if (!item.is_string()) return error("`args` debe ser una lista de textos");
            list.push_back(item.get<std::string>());
        }
        spec.args = std::move(list);
    }

    if (const json* port = field(value, "port")) {
        // Integers only: 7901.0 and "7901" are as wrong as 70000.
        const bool in_range =
            (port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535) ||
            (port->is_number_integer() && port->get<std::int64_t>() >= 0 && port->get<std::int64_t>() <= 65535);
        if (!in_range) return error("`port` debe ser un entero de 0 a 65535");
        // The range test leaves 0..65535 in either JSON representation, so reading as int64 and
        // narrowing is exact: 7901 stays 7901.
        spec.port = static_cast<std::uint16_t>(port->get<std::int64_t>());
    }
    return spec;
}

} // namespace qvn::bridge
