#include "shell/desktop/event_batcher.h"

#include <algorithm>

#include "shell/desktop/main_queue.h"

namespace qvn::desktop {

std::shared_ptr<EventBatcher> EventBatcher::create(Deliver deliver, Limits limits, Flush flush) {
    limits.batch_bytes = std::max<std::size_t>(limits.batch_bytes, 1);
    return std::shared_ptr<EventBatcher>(new EventBatcher(std::move(deliver), limits, flush));
}

void EventBatcher::push(const std::string& event, const nlohmann::json& payload) {
    std::string item =
        nlohmann::json::array({event, payload}).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::unique_lock lock(m_mutex);
    if (m_closed) return;
    enqueue(std::move(item), lock);
}

void EventBatcher::push_framed(std::string&& items, std::size_t count) {
    if (count == 0) return;
    std::unique_lock lock(m_mutex);
    m_room.wait(lock, [&] { return m_closed || m_queued_bytes + m_delivered_bytes < m_limits.outstanding_bytes; });
    if (m_closed) return;
    enqueue(std::move(items), lock);
}

void EventBatcher::enqueue(std::string&& items, std::unique_lock<std::mutex>& lock) {
    m_queued_bytes += items.size() + 1; // with its separator
    m_queue.push_back(std::move(items));
    if (m_wake_pending) return;
    m_wake_pending = true;
    lock.unlock();
    wake();
}

void EventBatcher::wake() {
    if (m_flush == Flush::pushing_thread) {
        flush();
        return;
    }
    post_to_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
    });
}

void EventBatcher::taken(std::size_t bytes) {
    bool again = false;
    {
        std::lock_guard lock(m_mutex);
        m_delivered_bytes -= std::min(bytes, m_delivered_bytes);
        if (m_batches_in_page > 0) --m_batches_in_page;
        if (!m_closed && !m_queue.empty() && !m_wake_pending) again = m_wake_pending = true;
    }
    m_room.notify_all();
    if (again) wake();
}

std::size_t EventBatcher::outstanding() const {
    std::lock_guard lock(m_mutex);
    return m_queued_bytes + m_delivered_bytes;
}

void EventBatcher::close() {
    {
        std::unique_lock lock(m_mutex);
        m_closed = true;
        m_queue.clear();
        m_queued_bytes = 0;
        m_delivered_bytes = 0;
        // A batch being handed over on another thread finishes first: once this returns the
        // receiver may go away.
        if (m_flush == Flush::pushing_thread) m_flushed.wait(lock, [&] { return !m_wake_pending; });
    }
    m_room.notify_all();
}

void EventBatcher::flush() {
    for (;;) {
        std::vector<std::string> chunks;
        std::size_t size = 1; // the batch's text: brackets, items and the commas between them
        {
            std::lock_guard lock(m_mutex);
            // On the pushing thread the flag stays up until this loop ends: a second thread must
            // not start delivering while this one still hands over an older batch.
            if (m_flush == Flush::ui_thread) m_wake_pending = false;
            if (m_closed || m_queue.empty() || m_batches_in_page >= m_limits.batches_in_page) {
                m_wake_pending = false;
                if (m_flush == Flush::pushing_thread) m_flushed.notify_all();
                return;
            }
            while (!m_queue.empty() && (chunks.empty() || size < m_limits.batch_bytes)) {
                size += m_queue.front().size() + 1;
                chunks.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
            // From queued to delivered: the batch's text is what the page will say it took.
            m_queued_bytes -= std::min(size - 1, m_queued_bytes);
            m_delivered_bytes += size;
            ++m_batches_in_page;
        }
        auto batch = std::make_shared<std::string>();
        batch->reserve(size);
        *batch += '[';
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            if (i > 0) *batch += ',';
            *batch += chunks[i];
            std::string().swap(chunks[i]);
        }
        *batch += ']';
        m_deliver(std::move(batch));
    }
}

} // namespace qvn::desktop
