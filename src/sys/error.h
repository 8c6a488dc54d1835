// Errors as values: every fallible operation of the host returns its result or one message text.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qvn {

struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::move(value)) {}
    Result(Error error) : m_v(std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    const std::string& error() const { return std::get<1>(m_v).text; }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error->text; }

private:
    std::optional<Error> m_error;
};

inline Error error(std::string text) { return Error{std::move(text)}; }

namespace sys {

// The system's message for an error code followed by " (os error N)".
std::string os_error_text(int code);

// os_error_text of the calling thread's last error (errno on POSIX).
std::string last_os_error_text();
int last_os_error();

} // namespace sys
} // namespace qvn
