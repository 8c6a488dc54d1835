#include "bridge/line_reader.h"

#include <cstring>
#include <memory>

#include "bridge/text.h"

namespace qvn::bridge {

StreamEnd read_lines(sys::ReadStream& in, const std::function<void(std::string&& line)>& on_line) {
    auto buf = std::make_unique<char[]>(line_read_buffer);
    std::string pending;
    for (;;) {
        auto got = in.read(buf.get(), line_read_buffer);
        if (!got) return StreamEnd::read_error;
        const std::size_t n = got.value();
        if (n == 0) {
            if (pending.empty()) return StreamEnd::eof;
            if (!is_valid_utf8(pending)) return StreamEnd::invalid_utf8;
            on_line(std::move(pending));
            return StreamEnd::eof;
        }
        const char* p = buf.get();
        const char* end = p + n;
        while (p < end) {
            const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            if (!lf) {
                pending.append(p, end);
                break;
            }
            std::string line;
            if (pending.empty()) {
                line.assign(p, lf);
            } else {
                line = std::move(pending);
                pending.clear();
                line.append(p, lf);
            }
            p = lf + 1;
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_valid_utf8(line)) return StreamEnd::invalid_utf8;
            on_line(std::move(line));
        }
    }
}

} // namespace qvn::bridge
