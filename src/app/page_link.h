// The way back to the page from worker and reader threads: replies and events are posted to the
// UI thread. Detached when the application goes away, after which everything is dropped.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "bridge/node_pool.h"
#include "shell/shell.h"

namespace qvn::app {

class PageLink final : public bridge::EventSink {
public:
    explicit PageLink(Shell& shell) : m_shell(&shell) {}

    // Any thread.
    void emit(const std::string& event, nlohmann::json&& payload) override;
    void emit_lines(bridge::FramedLines&& lines) override;
    void reply(const Reply& reply, Result<Json> result);
    // Runs `task` on the UI thread with the shell, unless detached.
    void post(std::function<void(Shell&)> task);
    // The shell's notification, from any thread.
    [[nodiscard]] Result<void> notify(const std::string& title, const std::string& body);
    [[nodiscard]] Result<void> notify(const NotifyRequest& request);
    [[nodiscard]] Result<void> notify_close(const std::string& tag);
    // Waits for calls in progress; every later call is a no-op (notify fails).
    void detach();

private:
    std::shared_mutex m_mutex;
    Shell* m_shell;
};

} // namespace qvn::app
