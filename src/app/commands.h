// The host commands the page may call, their argument checking and where each one runs.
#pragma once

#include <memory>
#include <string>

#include "app/page_link.h"
#include "app/task_queue.h"
#include "bridge/node_pool.h"
#include "shell/shell.h"

namespace qvn::app {

struct CommandContext {
    std::shared_ptr<PageLink> link;
    std::shared_ptr<bridge::NodePool> pool;
    std::shared_ptr<Updater> updater; // may be null: update_install then fails
};

// Decodes the named arguments on the calling (UI) thread; a missing or wrongly typed argument or
// an unknown command is answered with an error at once, before anything runs. Then the command
// runs off the UI thread: node_send and node_disconnect one after the other in call order,
// the long ones (node_connect, node_provision, notify, notify_close, update_install) each on a
// thread of its own, app_restart on the UI thread. Replies reach the page through the link, on the
// UI thread.
class Dispatcher {
public:
    explicit Dispatcher(CommandContext context);

    void dispatch(const std::string& command, const Json& args, Reply reply);

private:
    CommandContext m_context;
    TaskQueue m_ordered;
};

} // namespace qvn::app
