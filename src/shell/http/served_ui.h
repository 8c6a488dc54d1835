// The page served over loopback HTTP with the host bridge over a WebSocket, for a browser instead of
// the desktop window. Every request must carry the process's random token as its first path segment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "shell/assets.h"
#include "shell/http/endpoint.h"
#include "shell/shell.h"

namespace qvn::http {

struct ServedUiSettings {
    Endpoint endpoint;
    // Looks up a page asset by its path below the token ("/index.html"); nothing when there is none.
    std::function<std::optional<assets::Asset>(const std::string& path)> find_asset;
    // Handed to the page as window.__QVN_HOST__.info.
    nlohmann::json info;
    // Runs on the main loop's thread for every request; it refuses names it does not know. The reply may
    // be called from any thread; dropping it unanswered answers with a generic error.
    CommandHandler on_invoke;
};

// Below the token's folder, like the page's own assets.
inline constexpr const char* kBridgePath = "/__qvn/bridge.js";
inline constexpr const char* kInitPath = "/__qvn/init.js";
inline constexpr const char* kSocketPath = "/__qvn/ws";

class ServedUi {
public:
    // Listens on the endpoint; serves from the default main loop (the UI thread).
    [[nodiscard]] static Result<std::unique_ptr<ServedUi>> start(ServedUiSettings settings);
    ~ServedUi();
    ServedUi(const ServedUi&) = delete;
    ServedUi& operator=(const ServedUi&) = delete;

    // The page's address with the token, e.g. "http://127.0.0.1:41234/<token>/index.html".
    std::string url() const;
    uint16_t port() const;

    // A script run in every page load after the bridge and before the page's own scripts.
    // Main loop's thread only.
    void set_init_script(std::string script);

    // Sends every connected page a JSON array of [event, payload] pairs in one message, each still
    // delivered separately and in order. Main loop's thread only.
    void deliver(nlohmann::json batch);

    struct Impl; // shared with the replies in flight

private:
    explicit ServedUi(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace qvn::http
