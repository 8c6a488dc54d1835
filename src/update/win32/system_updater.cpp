// The application's updater on Windows: the build's settings, WinHTTP for the network and the NSIS
// installer to install.
#include "update/win32/system_updater.h"

#include <windows.h>

#include "app/identity.h"
#include "update/build_settings.h"
#include "update/win32/installer.h"
#include "update/win32/winhttp_fetcher.h"

namespace qvn {
namespace update {
namespace {

class WindowsUpdater final : public Updater {
public:
    explicit WindowsUpdater(Settings settings) : m_settings(std::move(settings)) {}

    Result<std::optional<std::string>> check() override {
        WinHttpFetcher fetcher(m_settings.ca_file);
        auto found = check_for_update(m_settings, fetcher);
        if (!found.ok()) return error(found.error());
        if (!found.value()) return std::optional<std::string>();
        return std::optional<std::string>(found.value()->version);
    }

    Result<void> install() override {
        WinHttpFetcher fetcher(m_settings.ca_file);
        auto package = download_update(m_settings, fetcher);
        if (!package.ok()) return error(package.error());
        auto started = start_installer(package.value().bytes);
        if (!started.ok()) return started;
        // The installer replaces this executable, which Windows keeps locked while it runs: end now,
        // from this worker thread, without unwinding the UI thread or waiting for the page.
        ExitProcess(0);
    }

private:
    Settings m_settings;
};

} // namespace

std::unique_ptr<Updater> make_windows_updater(Settings settings) {
    return std::make_unique<WindowsUpdater>(std::move(settings));
}

} // namespace update

std::unique_ptr<Updater> make_updater() {
    // The installer, not the updater, writes the program: no install path.
    return update::make_windows_updater(update::build_settings(app::version, std::string()));
}

} // namespace qvn
