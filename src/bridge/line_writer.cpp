#include "bridge/line_writer.h"

#include <thread>

namespace qvn::bridge {

struct LineWriter::Private {};

LineWriter::LineWriter(Private, std::unique_ptr<sys::WriteStream> stream) : m_stream(std::move(stream)) {}

std::shared_ptr<LineWriter> LineWriter::start(std::unique_ptr<sys::WriteStream> stream) {
    auto writer = std::make_shared<LineWriter>(Private{}, std::move(stream));
    std::thread([writer] { writer->run(); }).detach();
    return writer;
}

void LineWriter::write(std::string line, Done done) {
    line.push_back('\n');
    {
        std::lock_guard lock(m_mutex);
        if (!m_closed) {
            m_queue.push_back(Job{std::move(line), std::move(done)});
            m_wake.notify_one();
            return;
        }
    }
    done(error("no se pudo escribir al nodo: conexión cerrada"));
}

void LineWriter::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    // Shutting a socket down also ends its reading handle, so the peer sees the end and the
    // output reader does not wait on a connection nobody writes to any more.
    if (m_stream) m_stream->abort();
    if (!m_busy && m_queue.empty()) m_stream.reset();
    m_wake.notify_one();
}

void LineWriter::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_closed || !m_queue.empty(); });
        if (m_queue.empty()) break;
        Job job = std::move(m_queue.front());
        m_queue.pop_front();
        m_busy = true;
        lock.unlock();
        Result<void> outcome = m_stream->write_all(job.bytes.data(), job.bytes.size());
        if (outcome) outcome = m_stream->flush();
        if (!outcome) outcome = error("no se pudo escribir al nodo: " + outcome.error());
        try {
            job.done(std::move(outcome));
        } catch (...) {
            // A failing reply must not take the connection's writer down with it.
        }
        lock.lock();
        m_busy = false;
    }
    m_stream.reset();
}

} // namespace qvn::bridge
