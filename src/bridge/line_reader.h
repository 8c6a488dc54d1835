// Line framing of a node's output and error streams.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sys/stream.h"

namespace qvn::bridge {

inline constexpr std::size_t line_read_buffer = 8 * 1024;

enum class StreamEnd { eof, read_error, invalid_utf8 };

// Reads through an 8 KiB buffer and hands over each line: it ends at LF, the LF and one CR
// directly before it are removed, bytes after the last LF form a last line at the end of the
// stream. A read error drops a partial line; a line that is not valid UTF-8 is dropped and ends
// the reading.
StreamEnd read_lines(sys::ReadStream& in, const std::function<void(std::string&& line)>& on_line);

// Lines already written as JSON text for the page: `count` items, each `prefix`, the line as the
// body of a JSON string and `suffix`, separated by commas.
struct FramedLines {
    std::string text;
    std::size_t count = 0;
};

// Reads with the same line rules as read_lines, but writes each line straight into framed text
// (one pass that checks UTF-8 and escapes) and hands over, after every read, the lines that read
// completed. No line is ever held as a string or object of its own.
StreamEnd read_framed_lines(sys::ReadStream& in, std::string_view prefix, std::string_view suffix,
                            const std::function<void(FramedLines&& lines)>& on_lines);

// Appends `text` to `out` as the body of a JSON string (without the quotes): quote, backslash and
// control characters escaped, every other character copied as it is. False, with `out` in an
// unspecified state, when `text` is not strict UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included).
[[nodiscard]] bool append_json_string_body(std::string& out, std::string_view text);

} // namespace qvn::bridge
