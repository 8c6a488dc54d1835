// The page served over loopback HTTP with the host bridge over a WebSocket, for a browser instead of
// the desktop window. Every request must carry the process's random token (query or cookie).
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
    // Looks up a page asset by its absolute path ("/index.html"); nothing when there is none.
    std::function<std::optional<assets::Asset>(const std::string& path)> find_asset;
    // Handed to the page as window.__QVN_HOST__.info.
    nlohmann::json info;
    // Runs on the main loop's thread for every request; it refuses names it does not know. The reply may
    // be called from any thread; dropping it unanswered answers with a generic error.
    CommandHandler on_invoke;
};

inline constexpr const char* kBridgePath = "/__qvn/bridge.js";
inline constexpr const char* kInitPath = "/__qvn/init.js";
inline constexpr const char* kSocketPath = "/__qvn/ws";

class ServedUi {
public:
    // Listens on the endpoint; serves from the default main loop (the UI thread). Nothing on failure.
    static std::unique_ptr<ServedUi> start(ServedUiSettings settings, std::string* error);
    ~ServedUi();
    ServedUi(const ServedUi&) = delete;
    ServedUi& operator=(const ServedUi&) = delete;

    // The page's address with the token, e.g. "http://127.0.0.1:41234/index.html?token=...".
    std::string url() const;
    uint16_t port() const;

    // A script run in every page load after the bridge and before the page's own scripts.
    // Main loop's thread only.
    void set_init_script(std::string script);

    // Queues one host event for every connected page; safe from any thread. Events queued together
    // travel in one message, each still delivered separately and in order.
    void emit(const std::string& event, nlohmann::json payload);

    struct Impl;  // shared with the replies in flight

private:
    explicit ServedUi(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qvn::http
