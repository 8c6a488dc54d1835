// The application's updater: the build's settings, this executable as the file to replace, libsoup
// for the network.
#include <filesystem>

#include "app/identity.h"
#include "shell/shell.h"
#include "update/build_settings.h"
#include "update/soup/soup_fetcher.h"

namespace qvn {
namespace {

class SystemUpdater final : public Updater {
public:
    explicit SystemUpdater(update::Settings settings) : m_settings(std::move(settings)) {}

    Result<std::optional<std::string>> check() override {
        update::SoupFetcher fetcher(m_settings.ca_file);
        auto found = update::check_for_update(m_settings, fetcher);
        if (!found.ok()) return error(found.error());
        if (!found.value()) return std::optional<std::string>();
        return std::optional<std::string>(found.value()->version);
    }

    Result<void> install() override {
        update::SoupFetcher fetcher(m_settings.ca_file);
        return update::install_update(m_settings, fetcher);
    }

private:
    update::Settings m_settings;
};

} // namespace

std::unique_ptr<Updater> make_updater() {
    std::error_code ec;
    // Resolved once at start: the path stays right even if the file is replaced while running.
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return std::make_unique<SystemUpdater>(update::build_settings(app::version, ec ? std::string() : exe.string()));
}

} // namespace qvn
