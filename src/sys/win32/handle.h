// Owned Windows handles, UTF-8/UTF-16 conversion and the stream types built on handles.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "sys/stream.h"

namespace qvn::sys::win {

// Every text the host handles is UTF-8; the system's wide-character calls take UTF-16.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);
// An environment variable's value; empty when it is unset.
std::wstring env_value(const wchar_t* name);

class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : m_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != nullptr; }
    HANDLE release() { return std::exchange(m_handle, nullptr); }
    void reset(HANDLE handle = nullptr) {
        if (m_handle) ::CloseHandle(m_handle);
        m_handle = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
    }

private:
    HANDLE m_handle = nullptr;
};

// Reads a pipe or file handle; a pipe whose writer is gone reads as the end of the stream.
class HandleReadStream final : public ReadStream {
public:
    explicit HandleReadStream(UniqueHandle handle) : m_handle(std::move(handle)) {}
    Result<std::size_t> read(char* buf, std::size_t size) override;
    std::size_t ready() override;

private:
    UniqueHandle m_handle;
};

class HandleWriteStream final : public WriteStream {
public:
    explicit HandleWriteStream(UniqueHandle handle) : m_handle(std::move(handle)) {}
    Result<void> write_all(const char* data, std::size_t size) override;
    Result<void> flush() override { return {}; }

private:
    UniqueHandle m_handle;
};

// An anonymous pipe whose two ends are not inherited by children; the caller marks the end it
// hands to a child. `size` is the buffer size asked of the system.
Result<void> create_pipe(UniqueHandle& read_end, UniqueHandle& write_end, DWORD size);

} // namespace qvn::sys::win
