// Drives the Windows updater from a test: `update_probe check|install ENDPOINT PUBKEY CA_FILE VERSION`.
// check prints "newer <version>" or "current"; install ends the process with 0 once the installer
// runs (the updater's own exit), otherwise prints the error. Failures print "error: <text>" and
// exit 1.
#include <cstdio>
#include <string>

#include "update/win32/system_updater.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: update_probe check|install ENDPOINT PUBKEY CA_FILE VERSION\n");
        return 2;
    }
    qvn::update::Settings settings;
    settings.endpoint = argv[2];
    settings.public_key = argv[3];
    settings.ca_file = argv[4];
    settings.current_version = argv[5];
    settings.target = "windows-x86_64";
    auto updater = qvn::update::make_windows_updater(settings);
    const std::string action = argv[1];
    if (action == "check") {
        auto found = updater->check();
        if (!found.ok()) {
            std::printf("error: %s\n", found.error().c_str());
            return 1;
        }
        std::printf(found.value() ? "newer %s\n" : "current\n", found.value() ? found.value()->c_str() : "");
        return 0;
    }
    if (action == "install") {
        auto installed = updater->install();
        // Reached only when nothing was started.
        std::printf("error: %s\n", installed.ok() ? "install returned" : installed.error().c_str());
        return 1;
    }
    return 2;
}
