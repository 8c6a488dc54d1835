// Host events from any thread to the page, on the UI thread or, for a page served by a thread of
// its own, straight from the thread that pushed: events queued together cost one wake-up and
// reach the page as JSON text, one array of [event, payload] pairs per batch, written once. Node
// lines arrive already framed by their reader thread; the batcher only joins them. Both Linux
// shells hand their pages events through one of these.
//
// A page that is busy gets at most two batches at a time; what comes meanwhile waits and joins
// the next, larger batch. Bytes pushed and not yet taken by the page are capped: a reader pushing lines while more than
// the cap is outstanding waits until the page has caught up, so a page that falls behind pauses
// the node's output instead of the host queueing without bound. Nothing is dropped until close().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qvn::desktop {

class EventBatcher : public std::enable_shared_from_this<EventBatcher> {
public:
    // Gets one batch, "[[event, payload], ...]", oldest first; runs on the UI thread (or, with
    // Flush::pushing_thread, on whichever thread pushed). The page
    // owes taken(batch->size()) for it, at once or once it has run the batch.
    using Deliver = std::function<void(std::shared_ptr<const std::string> batch)>;

    struct Limits {
        // A batch is closed once it holds this much (a single larger item travels alone).
        std::size_t batch_bytes = 256 << 10;
        // Pushed and not yet taken, beyond which push_framed waits.
        std::size_t outstanding_bytes = 4 << 20;
        // Batches handed to the page and not yet taken; more wait in the queue and join into
        // larger batches, so a busy page pays its per-call cost once for many lines.
        std::size_t batches_in_page = 2;
    };

    // Where batches are handed over. `ui_thread`: a wake-up on the UI thread's queue. `pushing_thread`:
    // at once on the thread that pushed, for a Deliver that is safe on any thread; one thread
    // delivers at a time and takes along what others push meanwhile, so batches keep their order
    // and a node line reaches the page without waiting for the UI thread.
    enum class Flush { ui_thread, pushing_thread };

    static std::shared_ptr<EventBatcher> create(Deliver deliver, Limits limits, Flush flush = Flush::ui_thread);
    static std::shared_ptr<EventBatcher> create(Deliver deliver) { return create(std::move(deliver), Limits{}); }

    // Any thread; never waits.
    void push(const std::string& event, const nlohmann::json& payload);
    // Any thread but the UI thread: `count` [event, payload] items written as JSON text and
    // separated by commas. Waits while more than the cap is outstanding (not after close()).
    void push_framed(std::string&& items, std::size_t count);
    // The page has taken a delivered batch of `bytes`; any thread.
    void taken(std::size_t bytes);
    // What is queued is dropped, nothing is delivered any more and no push waits again. With
    // Flush::pushing_thread it waits for a batch being handed over on another thread; never call
    // it from inside Deliver.
    void close();

    // Bytes pushed and not yet taken (for tests and figures).
    [[nodiscard]] std::size_t outstanding() const;

private:
    EventBatcher(Deliver deliver, Limits limits, Flush flush)
        : m_deliver(std::move(deliver)), m_limits(limits), m_flush(flush) {}
    void enqueue(std::string&& items, std::unique_lock<std::mutex>& lock);
    void wake();
    void flush();

    Deliver m_deliver;
    const Limits m_limits;
    const Flush m_flush;
    mutable std::mutex m_mutex;
    std::condition_variable m_room;
    std::condition_variable m_flushed; // pushing_thread: no thread is flushing any more
    std::deque<std::string> m_queue;   // chunks of comma-separated items
    std::size_t m_queued_bytes = 0;
    std::size_t m_delivered_bytes = 0; // handed to the page, not yet taken
    std::size_t m_batches_in_page = 0;
    // A flush is queued on the UI thread, or (pushing_thread) one thread is flushing now.
    bool m_wake_pending = false;
    bool m_closed = false;
};

} // namespace qvn::desktop
