// The updater on the GLib main loop: network work runs on GLib's worker pool, results and timers come
// back to the thread-default main context of the caller (the UI thread).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "update/updater.h"

namespace qvn::update {

struct CheckLoopState;

// Stops the loop when destroyed: no pass starts and no announcement is made after that.
class CheckLoop {
public:
    explicit CheckLoop(std::shared_ptr<CheckLoopState> state) : m_state(std::move(state)) {}
    CheckLoop(CheckLoop&&) = default;
    CheckLoop& operator=(CheckLoop&&) = default;
    ~CheckLoop();

private:
    std::shared_ptr<CheckLoopState> m_state;
};

// Checks at once and then `interval_s` seconds after each pass ends, calling `announce` on the main
// context with every newer version found (again on every pass while it stays published). Failed
// passes are silent. Keep the handle for as long as the loop should run.
[[nodiscard]] CheckLoop start_check_loop(Settings settings, std::function<void(const std::string& version)> announce,
                                         unsigned interval_s = 1800);

// `update_install` off the UI thread; `done` runs on the main context with null-or-error.
void install_update_async(Settings settings, std::function<void(const Result<Unit>&)> done);

}  // namespace qvn::update
