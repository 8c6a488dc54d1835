// Line framing of a node's output and error streams.
#pragma once

#include <functional>
#include <string>

#include "sys/stream.h"

namespace qvn::bridge {

inline constexpr std::size_t line_read_buffer = 8 * 1024;

enum class StreamEnd { eof, read_error, invalid_utf8 };

// Reads through an 8 KiB buffer and hands over each line: it ends at LF, the LF and one CR
// directly before it are removed, bytes after the last LF form a last line at the end of the
// stream. A read error drops a partial line; a line that is not valid UTF-8 is dropped and ends
// the reading.
StreamEnd read_lines(sys::ReadStream& in, const std::function<void(std::string&& line)>& on_line);

} // namespace qvn::bridge
