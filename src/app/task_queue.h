// One worker thread running tasks in the order they were queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace qvn::app {

class TaskQueue {
public:
    TaskQueue();
    // Tasks not yet started are dropped; a running one finishes on its own.
    ~TaskQueue();
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    void push(std::function<void()> task);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> tasks;
        bool stopped = false;
    };
    std::shared_ptr<State> m_state;
};

} // namespace qvn::app
