/*
 * Builds the argument vectors for ssh from fixed pieces in a set order. Each builder starts from
 * the same fixed options, adds "-i key" only for a non-empty key, and ends with the destination.
 * The builders do not check the destination; callers run bad_destination on it first.
 */
#include "bridge/ssh_command.h"

namespace qvn::bridge {

namespace {

void append_key(std::vector<std::string>& args, const std::string& key) {
    // An empty key adds nothing, so ssh falls back to its own default identities instead of
    // receiving "-i" with an empty path.
    if (!key.empty()) {
        args.emplace_back("-i");
        args.push_back(key);
    }
}

} // namespace

std::vector<std::string> ssh_fixed_options() {
    return {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new"};
}

std::vector<std::string> ssh_liveness_options() {
    return {"-o", "ServerAliveInterval=15", "-o", "ServerAliveCountMax=3"};
}

std::optional<std::string> bad_destination(const std::string& destination) {
    // Only the first character is tested; an empty destination passes and is left to ssh.
    if (!destination.empty() && destination.front() == '-') {
        return "destino ssh inválido: " + destination;
    }
    return std::nullopt;
}

std::vector<std::string> ssh_node_args(const std::string& destination, const std::string& key,
                                       const std::vector<std::string>& extra, const std::string& remote_command) {
    std::vector<std::string> args = ssh_fixed_options();
    append_key(args, key);
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& option : ssh_liveness_options()) args.push_back(std::move(option));
    args.push_back(destination);
    args.push_back(remote_command);
    return args;
}

std::string tunnel_forward_text(std::uint16_t local_port, std::uint16_t remote_port) {
    return "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(remote_port);
}

std::vector<std::string> ssh_tunnel_args(const std::string& destination, std::uint16_t local_port,
                                         std::uint16_t remote_port, const std::string& key,
                                         const std::vector<std::string>& extra) {
    // "-N" keeps ssh running with no remote command, holding only the forward.
    // ExitOnForwardFailure makes ssh exit when the local port cannot be bound.
    std::vector<std::string> args{"-N"};
    for (auto& option : ssh_fixed_options()) args.push_back(std::move(option));
    args.insert(args.end(), {"-o", "ExitOnForwardFailure=yes", "-L", tunnel_forward_text(local_port, remote_port)});
    append_key(args, key);
    args.insert(args.end(), extra.begin(), extra.end());
    for (auto& option : ssh_liveness_options()) args.push_back(std::move(option));
    args.push_back(destination);
    return args;
}

std::vector<std::string> ssh_remote_command_args(const std::string& destination, const std::string& key,
                                                 const std::string& remote_command) {
    std::vector<std::string> args = ssh_fixed_options();
    append_key(args, key);
    // Unlike the two long-lived kinds, this one adds no extra arguments and no liveness options.
    // Everything after the destination is the remote command.
    args.push_back(destination);
    args.push_back(remote_command);
    return args;
}

} // namespace qvn::bridge
