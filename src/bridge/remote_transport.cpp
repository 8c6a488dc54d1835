#include "bridge/remote_transport.h"

#include "bridge/key_files.h"
#include "bridge/readiness.h"
#include "bridge/ssh_command.h"
#include "sys/process_probe.h"
#include "sys/tcp.h"

namespace qvn::bridge {

namespace {

// The destination test shared by both ssh kinds; `missing` is the kind's own text.
Result<std::string> destination_of(const NodeSpec& spec, const char* missing) {
    if (!spec.ssh) return error(missing);
    if (auto bad = bad_destination(*spec.ssh)) return error(*bad);
    return *spec.ssh;
}

// A connected socket as writer plus a second handle for the output reader.
Result<OpenedConnection> socket_connection(std::unique_ptr<sys::TcpSocket> socket) {
    // Lines are small and interactive; coalescing would only add latency. Failure changes nothing
    // that matters, so it is ignored.
    (void)socket->set_nodelay();
    auto reader = socket->reader();
    if (!reader) return error(reader.error());
    OpenedConnection conn;
    conn.output = std::move(reader.value());
    conn.writer = sys::TcpSocket::into_writer(std::move(socket));
    return conn;
}

} // namespace

Result<OpenedConnection> open_ssh_node(const NodeSpec& spec) {
    auto destination = destination_of(spec, "nodo ssh sin destino (user@host)");
    if (!destination) return error(destination.error());
    sys::SpawnOptions options;
    options.program = "ssh";
    // This kind takes `key` as given; `keyData` is only for the tunnel and provisioning.
    options.args = ssh_node_args(destination.value(), spec.key.value_or(""),
                                 spec.args.value_or(std::vector<std::string>{}), spec.command());
    return open_process_connection(options);
}

Result<OpenedConnection> open_tcp_node(const NodeSpec& spec) {
    const std::string host = spec.tcp_host();
    const std::uint16_t port = spec.effective_port();
    auto socket = sys::TcpSocket::connect(host, port);
    if (!socket) {
        return error("no se pudo conectar al daemon " + host + ":" + std::to_string(port) + ": " + socket.error());
    }
    return socket_connection(std::move(socket.value()));
}

Result<OpenedConnection> open_sshfwd_node(const NodeSpec& spec) {
    auto destination = destination_of(spec, "nodo sshfwd sin destino (user@host)");
    if (!destination) return error(destination.error());
    const std::uint16_t remote_port = spec.effective_port();
    auto local_port = sys::free_loopback_port();
    if (!local_port) return error(local_port.error());
    auto key = resolve_key(spec);
    if (!key) return error(key.error());

    sys::SpawnOptions options;
    options.program = "ssh";
    // The key file written for this tunnel goes when this returns: ssh has read it by the time the
    // tunnel answers (forwarding starts only after authentication), or the tunnel has failed.
    options.args = ssh_tunnel_args(destination.value(), local_port.value(), remote_port,
                                   key.value().path().value_or(""), spec.args.value_or(std::vector<std::string>{}));
    options.in = sys::Stdio::null;
    options.out = sys::Stdio::null;
    options.err = sys::Stdio::pipe;
    options.outlives_host = true;
    auto spawned = sys::ChildProcess::spawn(options);
    if (!spawned) return error("no se pudo abrir el túnel ssh: " + spawned.error());
    std::unique_ptr<sys::ChildProcess> tunnel = std::move(spawned.value());

    const int pid = tunnel->pid();
    auto socket = wait_for_tunnel(local_port.value(), [pid] { return sys::child_has_ended(pid); });
    if (!socket) {
        (void)tunnel->terminate();
        (void)tunnel->wait();
        return error("el túnel ssh no respondió: " + socket.error());
    }
    // On failure here the tunnel is left running, its handles closed by the destructor.
    auto conn = socket_connection(std::move(socket.value()));
    if (!conn) return conn;
    conn.value().errors = tunnel->take_stderr();
    conn.value().process = std::move(tunnel);
    return conn;
}

} // namespace qvn::bridge
