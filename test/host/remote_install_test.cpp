// Runs the generated daemon installation text in a real shell, the way sshd hands it over
// (`sh -c TEXT`), with stub systemctl/id/pkill so the branch choice can be driven, and in a private
// mount namespace so a "running systemd" (/run/systemd/system) can be shown without touching the
// machine.
#include "bridge/remote_install.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support.h"

namespace fs = std::filesystem;
using qvn::test::read_file;

namespace {

// Single-quotes text for one more level of `sh -c`.
std::string sh_quote(const std::string& text) {
    std::string quoted = "'";
    for (char ch : text) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return quoted + "'";
}

std::string node_path() {
    std::string path;
    if (FILE* p = ::popen("command -v node", "r")) {
        char buf[512] = {0};
        if (std::fgets(buf, sizeof buf, p)) path = buf;
        ::pclose(p);
    }
    if (!path.empty() && path.back() == '\n') path.pop_back();
    return path;
}

bool have_private_mounts() { return std::system("unshare -m --propagation private true >/dev/null 2>&1") == 0; }

} // namespace

// Each case: whether systemd runs (/run/systemd/system exists), whether systemctl works, the uid
// `id -u` reports, and the branch the text must take.
struct BranchCase {
    const char* name;
    bool systemd_running;
    bool systemctl_works;
    const char* uid;
    bool expect_systemd;
};

void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

class DaemonInstallBranch : public ::testing::TestWithParam<BranchCase> {};

TEST_P(DaemonInstallBranch, PicksTheBranchFromRunningSystemdAndRoot) {
    const BranchCase& c = GetParam();
    if (!have_private_mounts()) GTEST_SKIP() << "no private mount namespace (unshare -m) here";

    qvn::test::TempDir dir;
    const std::string root = dir.path();
    const std::string home = root + "/home";
    const std::string units = root + "/units";
    const std::string calls = root + "/calls";
    fs::create_directories(root + "/stubs");
    fs::create_directories(home + "/.qvn-node");
    fs::create_directories(units);
    dir.write("stubs/systemctl",
              "#!/bin/sh\necho \"systemctl $*\" >> '" + calls + "'\nexit " + (c.systemctl_works ? "0" : "1") + "\n",
              true);
    dir.write("stubs/id", std::string("#!/bin/sh\necho ") + c.uid + "\n", true);
    dir.write("stubs/pkill", "#!/bin/sh\necho \"pkill $*\" >> '" + calls + "'\n", true);
    // The "agent script" the background branch starts: records its arguments and pid, then
    // lingers a little so the report's pgrep can see it, and exits on its own.
    dir.write("home/.qvn-node/qvn-node.cjs",
              "const fs = require('fs'); fs.writeFileSync(process.env.HOME + '/pid', String(process.pid));"
              "fs.writeFileSync(process.env.HOME + '/argv', process.argv.slice(2).join(' '));"
              "setTimeout(() => {}, 2000);\n");
    dir.write("install.sh", qvn::bridge::daemon_install_command(7999));

    std::string setup = "mount -t tmpfs none /run && mount --bind '" + units + "' /etc/systemd/system";
    if (c.systemd_running) setup += " && mkdir -p /run/systemd/system";
    const std::string inner = setup + " && cd '" + root + "' && HOME='" + home + "' PATH='" + root +
                              "/stubs:" + std::getenv("PATH") + "' sh -c \"$(cat install.sh)\" > report 2> errors";
    const std::string command = "unshare -m --propagation private sh -c " + sh_quote(inner);
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(root + "/errors");

    const std::string report = read_file(root + "/report");
    const std::string recorded = read_file(calls);
    if (c.expect_systemd) {
        EXPECT_EQ(report.rfind("systemd:", 0), 0u) << report;
        EXPECT_EQ(read_file(units + "/qvn-node.service"),
                  "[Unit]\nDescription=qvn-node daemon\nAfter=network.target\n[Service]\n"
                  "ExecStart=" +
                      node_path() +
                      " /root/.qvn-node/qvn-node.cjs --serve 127.0.0.1:7999\n"
                      "Restart=always\nRestartSec=3\n[Install]\nWantedBy=multi-user.target\n");
        EXPECT_NE(recorded.find("systemctl daemon-reload\nsystemctl enable --now qvn-node\n"), std::string::npos)
            << recorded;
        EXPECT_EQ(recorded.find("pkill"), std::string::npos) << recorded;
    } else {
        EXPECT_EQ(report.rfind("nohup:", 0), 0u) << report;
        EXPECT_FALSE(fs::exists(units + "/qvn-node.service"));
        EXPECT_NE(recorded.find("pkill -f ^[^ ]*node[^ ]* [^ ]*qvn-node[.]cjs"), std::string::npos) << recorded;
        EXPECT_EQ(read_file(home + "/argv"), "--serve 127.0.0.1:7999");
        EXPECT_TRUE(fs::exists(home + "/.qvn-node/node.log"));
        // Stop the stand-in daemon now rather than let it linger, if it is still the same process.
        const int pid = std::atoi(read_file(home + "/pid").c_str());
        if (pid > 0 && read_file("/proc/" + std::to_string(pid) + "/cmdline").find(home) != std::string::npos) {
            ::kill(pid, SIGKILL);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DaemonInstallBranch,
                         ::testing::Values(BranchCase{"RootWithRunningSystemd", true, true, "0", true},
                                           BranchCase{"RootWithSystemctlButNoRunningSystemd", false, true, "0", false},
                                           BranchCase{"NonRootWithRunningSystemd", true, true, "1000", false},
                                           BranchCase{"RootWithoutSystemctl", true, false, "0", false}),
                         [](const auto& tested) { return std::string(tested.param.name); });
