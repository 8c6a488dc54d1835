// Serialised writes to one node connection, on a thread of its own, so that a node that stops
// reading blocks only its own writes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "sys/error.h"
#include "sys/stream.h"

namespace qvn::bridge {

class LineWriter : public std::enable_shared_from_this<LineWriter> {
public:
    using Done = std::function<void(Result<void>)>;

    // Takes the stream and starts the writing thread (which may throw std::system_error).
    static std::shared_ptr<LineWriter> start(std::unique_ptr<sys::WriteStream> stream);

    // Queues `line` + LF; lines are written whole and in the order queued. `done` runs on the
    // writing thread with the outcome ("no se pudo escribir al nodo: " + description on failure).
    void write(std::string line, Done done);

    // No more lines are accepted. The stream is closed at once when idle, else after the queued
    // lines; a socket is shut down first, so a blocked or queued write to it fails.
    void close();

    struct Private;
    LineWriter(Private, std::unique_ptr<sys::WriteStream> stream);

private:
    struct Job {
        std::string bytes;
        Done done;
    };
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::unique_ptr<sys::WriteStream> m_stream;
    bool m_busy = false;
    bool m_closed = false;
};

} // namespace qvn::bridge
