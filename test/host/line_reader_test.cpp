#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "bridge/line_reader.h"

namespace qvn::bridge {
namespace {

// Hands out the given chunks one read at a time (a read never returns more than asked), then
// the end of the stream or a read error.
class ChunkStream final : public sys::ReadStream {
public:
    ChunkStream(std::deque<std::string> chunks, bool fail_at_end) : m_chunks(std::move(chunks)), m_fail(fail_at_end) {}
    Result<std::size_t> read(char* buf, std::size_t size) override {
        EXPECT_EQ(size, line_read_buffer);
        if (m_chunks.empty()) {
            if (m_fail) return error("Connection reset by peer (os error 104)");
            return std::size_t{0};
        }
        std::string& front = m_chunks.front();
        const std::size_t n = std::min(size, front.size());
        std::memcpy(buf, front.data(), n);
        front.erase(0, n);
        if (front.empty()) m_chunks.pop_front();
        return n;
    }

private:
    std::deque<std::string> m_chunks;
    bool m_fail;
};

struct Case {
    const char* what;
    std::deque<std::string> chunks;
    bool fail_at_end;
    std::vector<std::string> lines;
    StreamEnd end;
};

TEST(LineReader, FramingTable) {
    const std::string long_line(3 * line_read_buffer + 17, 'a');
    const Case cases[] = {
        {"CR LF, LF, empty line, unterminated last line", {"x\r\ny\n\nz"}, false, {"x", "y", "", "z"}, StreamEnd::eof},
        {"only one CR is removed", {"a\r\r\nb\n"}, false, {"a\r", "b"}, StreamEnd::eof},
        {"a CR without LF at the end stays", {"a\nb\r"}, false, {"a", "b\r"}, StreamEnd::eof},
        {"CR and LF split across reads", {"ab\r", "\ncd", "\n"}, false, {"ab", "cd"}, StreamEnd::eof},
        {"no line after a final LF", {"one\n"}, false, {"one"}, StreamEnd::eof},
        {"nothing at all", {}, false, {}, StreamEnd::eof},
        {"line longer than the buffer", {long_line + "\nend\n"}, false, {long_line, "end"}, StreamEnd::eof},
        {"UTF-8 character split across reads", {"\xc3", "\xb1u\n"}, false, {"\xc3\xb1u"}, StreamEnd::eof},
        {"invalid UTF-8 drops its line and stops", {"ok\nbad\xff\nafter\n"}, false, {"ok"}, StreamEnd::invalid_utf8},
        {"invalid UTF-8 in the unterminated last line", {"ok\nbad\xc3"}, false, {"ok"}, StreamEnd::invalid_utf8},
        {"read error drops the partial line", {"ok\npart"}, true, {"ok"}, StreamEnd::read_error},
    };
    for (const Case& c : cases) {
        ChunkStream in(c.chunks, c.fail_at_end);
        std::vector<std::string> got;
        const StreamEnd end = read_lines(in, [&](std::string&& line) { got.push_back(std::move(line)); });
        EXPECT_EQ(got, c.lines) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

} // namespace
} // namespace qvn::bridge
