#include "shell/desktop/event_batcher.h"

#include <algorithm>

#include "shell/desktop/main_queue.h"

namespace qvn::desktop {

std::shared_ptr<EventBatcher> EventBatcher::create(Deliver deliver, std::size_t max_batch) {
    return std::shared_ptr<EventBatcher>(new EventBatcher(std::move(deliver), std::max<std::size_t>(max_batch, 1)));
}

void EventBatcher::push(const std::string& event, nlohmann::json payload) {
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_queue.push_back(nlohmann::json::array({event, std::move(payload)}));
        if (m_wake_pending) return;
        m_wake_pending = true;
    }
    post_to_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->flush();
    });
}

void EventBatcher::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_queue.clear();
}

void EventBatcher::flush() {
    std::vector<nlohmann::json> pending;
    {
        std::lock_guard lock(m_mutex);
        pending.swap(m_queue);
        m_wake_pending = false;
        if (m_closed) return;
    }
    for (std::size_t start = 0; start < pending.size(); start += m_max_batch) {
        nlohmann::json slice = nlohmann::json::array();
        const std::size_t end = std::min(pending.size(), start + m_max_batch);
        for (std::size_t i = start; i < end; ++i) slice.push_back(std::move(pending[i]));
        m_deliver(std::move(slice));
    }
}

} // namespace qvn::desktop
