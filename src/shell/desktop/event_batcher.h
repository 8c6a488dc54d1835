// Host events from any thread to the page on the UI thread: events queued together cost one
// wake-up and reach the page in slices of at most `max_batch`, each still delivered separately and
// in order. Both Linux shells hand their pages events through one of these.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn::desktop {

class EventBatcher : public std::enable_shared_from_this<EventBatcher> {
public:
    // Gets a JSON array of [event, payload] pairs, oldest first; runs on the UI thread.
    using Deliver = std::function<void(nlohmann::json batch)>;

    static std::shared_ptr<EventBatcher> create(Deliver deliver, std::size_t max_batch = 256);

    // Any thread.
    void push(const std::string& event, nlohmann::json payload);
    // UI thread: what is queued is dropped and nothing is delivered any more.
    void close();

private:
    EventBatcher(Deliver deliver, std::size_t max_batch) : m_deliver(std::move(deliver)), m_max_batch(max_batch) {}
    void flush();

    Deliver m_deliver;
    const std::size_t m_max_batch;
    std::mutex m_mutex;
    std::vector<nlohmann::json> m_queue;
    bool m_wake_pending = false;
    bool m_closed = false;
};

} // namespace qvn::desktop
