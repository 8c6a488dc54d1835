#include "app/task_queue.h"

#include <thread>

namespace qvn::app {

TaskQueue::TaskQueue() : m_state(std::make_shared<State>()) {
    // Detached, holding the state: a task stuck in the OS must not hold up the end of the process.
    std::thread([state = m_state] {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->wake.wait(lock, [&] { return state->stopped || !state->tasks.empty(); });
            if (state->stopped) return;
            auto task = std::move(state->tasks.front());
            state->tasks.pop_front();
            lock.unlock();
            try {
                task();
            } catch (...) {
                // Thread boundary: commands turn their failures into replies before this point.
            }
            lock.lock();
        }
    }).detach();
}

TaskQueue::~TaskQueue() {
    std::lock_guard lock(m_state->mutex);
    m_state->stopped = true;
    m_state->tasks.clear();
    m_state->wake.notify_all();
}

void TaskQueue::push(std::function<void()> task) {
    std::lock_guard lock(m_state->mutex);
    m_state->tasks.push_back(std::move(task));
    m_state->wake.notify_one();
}

} // namespace qvn::app
