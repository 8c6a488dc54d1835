// The page served over loopback HTTP with the host bridge over a WebSocket, for a browser instead of
// an embedded web view. Every request must carry the process's random token as its first path
// segment. One portable server for every system: it runs on its own I/O thread, and only the
// command handler and the page count callback run on the UI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/assets.h"
#include "shell/http/endpoint.h"
#include "shell/shell.h"

namespace qvn::http {

struct ServedUiSettings {
    Endpoint endpoint;
    // Looks up a page asset by its path below the token ("/index.html"); nothing when there is none.
    // Runs on the I/O thread.
    std::function<std::optional<assets::Asset>(const std::string& path)> find_asset;
    // Handed to the page as window.__QVN_HOST__.info.
    nlohmann::json info;
    // Runs on the UI thread for every request; it refuses names it does not know. The reply may be
    // called from any thread; dropping it unanswered answers with a generic error.
    CommandHandler on_invoke;
    // Runs on the UI thread each time the number of open bridge sockets changes (a page loaded,
    // closed or dropped), with the new number.
    std::function<void(std::size_t pages)> on_page_count;
};

// Below the token's folder, like the page's own assets.
inline constexpr const char* kBridgePath = "/__qvn/bridge.js";
inline constexpr const char* kInitPath = "/__qvn/init.js";
inline constexpr const char* kSocketPath = "/__qvn/ws";

class ServedUi {
public:
    // Listens on the endpoint and starts the I/O thread; call from the UI thread.
    [[nodiscard]] static Result<std::unique_ptr<ServedUi>> start(ServedUiSettings settings);
    // Closes every connection and joins the I/O thread.
    ~ServedUi();
    ServedUi(const ServedUi&) = delete;
    ServedUi& operator=(const ServedUi&) = delete;

    // The page's address with the token, e.g. "http://127.0.0.1:41234/<token>/index.html".
    std::string url() const;
    uint16_t port() const;

    // A script run in every page load after the bridge and before the page's own scripts. Any thread.
    void set_init_script(std::string script);

    // Sends every connected page one JSON array text of [event, payload] pairs, each still delivered
    // separately and in order; batches that wait behind a write go out joined in one message. The
    // text is shared by every page socket, never copied or serialised per socket. Any thread;
    // batches keep the order they were handed in.
    void deliver(std::shared_ptr<const std::string> batch_text);

    struct Impl;

private:
    explicit ServedUi(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace qvn::http
