// Owned POSIX descriptors and the stream types built on them.
#pragma once

#include <unistd.h>

#include <utility>

#include "sys/stream.h"

namespace qvn::sys {

// Sole owner of one descriptor: -1 means none, destruction or reset closes a held one, and a move
// leaves the source at -1, so each descriptor is closed exactly once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this self-move check, reset() would close the very descriptor about to be kept.
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor to the caller without closing it and leaves -1 behind.
    int release() { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

class FdReadStream final : public ReadStream {
public:
    explicit FdReadStream(UniqueFd fd) : m_fd(std::move(fd)) {}
    Result<std::size_t> read(char* buf, std::size_t size) override;
    std::size_t ready() override;

private:
    UniqueFd m_fd;
};

class FdWriteStream final : public WriteStream {
public:
    // `is_socket` lets abort() shut the socket down and makes writes use MSG_NOSIGNAL.
    FdWriteStream(UniqueFd fd, bool is_socket) : m_fd(std::move(fd)), m_is_socket(is_socket) {}
    Result<void> write_all(const char* data, std::size_t size) override;
    // Writes go straight to the descriptor with no buffer of its own, so there is nothing to
    // flush.
    Result<void> flush() override { return {}; }
    void abort() override;

private:
    UniqueFd m_fd;
    bool m_is_socket;
};

} // namespace qvn::sys
