#include "bridge/remote_install.h"

namespace qvn::bridge {

// Two deliberate details in this text:
// - systemd is chosen only when it is actually running ([ -d /run/systemd/system ], the same test
//   sd_booted() makes): containers and minimal hosts often ship systemctl without systemd as PID 1,
//   and there `systemctl enable --now` fails and no daemon would ever start.
// - pkill/pgrep look for a command line whose first word is a node executable and whose next word
//   is a qvn-node.cjs path. The remote shell running this text has the whole text as its own
//   command line, so a bare 'qvn-node.cjs' pattern makes pkill kill the installing shell before it
//   starts the daemon, and pgrep report that shell's pid instead of the daemon's. pgrep also looks
//   only at the user's own processes: the first match among every user's could be anyone's agent.
std::string daemon_install_command(std::uint16_t port) {
    const std::string p = std::to_string(port);
    std::string text;
    text +=
        R"SH(NODE=$(command -v node); if systemctl --version >/dev/null 2>&1 && [ -d /run/systemd/system ] && [ "$(id -u)" = "0" ]; then printf '[Unit]\nDescription=qvn-node daemon\nAfter=network.target\n[Service]\nExecStart=%s /root/.qvn-node/qvn-node.cjs --serve 127.0.0.1:)SH";
    text += p;
    text +=
        R"SH(\nRestart=always\nRestartSec=3\n[Install]\nWantedBy=multi-user.target\n' "$NODE" > /etc/systemd/system/qvn-node.service && systemctl daemon-reload && systemctl enable --now qvn-node >/dev/null 2>&1 && sleep 1 && echo "systemd:$(pgrep -u "$(id -u)" -f '^[^ ]*node[^ ]* [^ ]*qvn-node[.]cjs' | head -1)"; else pkill -f '^[^ ]*node[^ ]* [^ ]*qvn-node[.]cjs' 2>/dev/null; nohup "$NODE" ~/.qvn-node/qvn-node.cjs --serve 127.0.0.1:)SH";
    text += p;
    text +=
        R"SH( >> ~/.qvn-node/node.log 2>&1 < /dev/null & sleep 1; echo "nohup:$(pgrep -u "$(id -u)" -f '^[^ ]*node[^ ]* [^ ]*qvn-node[.]cjs' | head -1)"; fi)SH";
    return text;
}

} // namespace qvn::bridge
