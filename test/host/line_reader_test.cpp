/*
 * Checks the bridge's line reader: read_lines splits a byte stream into lines and reports how the
 * stream ended, and read_framed_lines wraps each line as JSON string text between a prefix and a
 * suffix and hands the results over in batches. ChunkStream scripts every read, so table rows can
 * split characters and CR LF pairs across reads and end in either the end of the stream or a read
 * error. A real pipe then checks how waiting lines are grouped into hand-overs and that none are
 * held back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "bridge/line_reader.h"

namespace qvn::bridge {
namespace {

// Hands out the given chunks one read at a time (a read never returns more than asked), then
// the end of the stream or a read error.
class ChunkStream final : public sys::ReadStream {
public:
    // Once the chunks are used up, every read returns a read error if fail_at_end is set,
    // otherwise zero bytes for the end of the stream.
    ChunkStream(std::deque<std::string> chunks, bool fail_at_end) : m_chunks(std::move(chunks)), m_fail(fail_at_end) {}
    Result<std::size_t> read(char* buf, std::size_t size) override {
        // Every read must ask for exactly line_read_buffer bytes; any other size is recorded as a
        // failure, but the read still goes on.
        EXPECT_EQ(size, line_read_buffer);
        if (m_chunks.empty()) {
            if (m_fail) return error("Connection reset by peer (os error 104)");
            return std::size_t{0};
        }
        std::string& front = m_chunks.front();
        // A chunk longer than the request takes several reads: the long_line row's chunk of 3 *
        // line_read_buffer + 22 bytes comes in four reads, the last one returning 22.
        const std::size_t n = std::min(size, front.size());
        std::memcpy(buf, front.data(), n);
        front.erase(0, n);
        // Only a drained chunk is popped, so a read never joins two chunks and each split written
        // in a row is a real read boundary, such as the CR and LF of "ab\r" and "\ncd".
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
    // Longer than three buffers, so the line has to be gathered across four reads before its LF is
    // seen.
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
    // Each row gets a fresh stream, and lines are moved into got. The rows show that lines handed
    // over before invalid UTF-8 or a read error are kept; only the bad or partial line is lost.
    for (const Case& c : cases) {
        ChunkStream in(c.chunks, c.fail_at_end);
        std::vector<std::string> got;
        const StreamEnd end = read_lines(in, [&](std::string&& line) { got.push_back(std::move(line)); });
        EXPECT_EQ(got, c.lines) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
}

// Lines as the page receives them: framed into JSON text on the reader's thread, read back here
// with a JSON parser and compared byte for byte with what a JSON library writes for the line.
TEST(LineReader, FramedLinesAreExactJsonStringsOfTheLines) {
    // Every byte below 0x20 except LF, which would end the line; the CR among them stays because
    // no LF follows it directly.
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        if (c != '\n') controls += static_cast<char>(c);
    controls += "\x7f"; // DEL needs no escape
    std::string huge;
    // Each pass adds 32 bytes mixing quotes, backslashes, a tab, two- and four-byte UTF-8 and a
    // control byte, so huge ends at exactly 1024 * 1024 bytes after 32768 passes.
    while (huge.size() < 1024 * 1024)
        huge +=
            "\"quoted\" \\back\\slash\t\xc3\xb1"
            "and\xf0\x9f\x98\x80 \x01";
    struct FramingCase {
        const char* what;
        std::deque<std::string> chunks;
        std::vector<std::string> lines;
        StreamEnd end;
    };
    const FramingCase cases[] = {
        {"quotes and backslashes",
         {"say \"hi\" \\ C:\\dir\\\n\"\n\\\n"},
         {"say \"hi\" \\ C:\\dir\\", "\"", "\\"},
         StreamEnd::eof},
        {"every control character", {controls + "\n"}, {controls}, StreamEnd::eof},
        {"a CR inside a line is kept, escaped", {"a\rb\r\n"}, {"a\rb"}, StreamEnd::eof},
        {"multi-byte characters, one split across reads",
         {"\xc3\xb1 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f", "\x98\x80\n"},
         {"\xc3\xb1 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80"},
         StreamEnd::eof},
        {"script-looking text stays text",
         {"</script><script>alert(1)</script>\n"},
         {"</script><script>alert(1)</script>"},
         StreamEnd::eof},
        {"empty lines", {"\n\n"}, {"", ""}, StreamEnd::eof},
        {"a line of megabytes", {huge + "\nnext"}, {huge, "next"}, StreamEnd::eof},
        {"lone high surrogate", {"ok\n\xed\xa0\x80\nafter\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"lone low surrogate", {"ok\n\xed\xb0\x80\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"overlong slash", {"ok\n\xc0\xaf\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"overlong three-byte form", {"ok\n\xe0\x80\xaf\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"above U+10FFFF", {"ok\n\xf4\x90\x80\x80\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"stray continuation byte", {"ok\nx\x80y\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"sequence cut by the line end", {"ok\n\xe2\x82\nafter\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"bytes that never start a character", {"ok\n\xff\xfe\n"}, {"ok"}, StreamEnd::invalid_utf8},
        {"invalid text in the unterminated last line", {"ok\nlast\xf5"}, {"ok"}, StreamEnd::invalid_utf8},
    };
    // The prefix ends at the opening quote of the line value and the suffix closes it, so only the
    // escaped line goes between them; the escaped quote in the node id must come through exactly
    // as given.
    const std::string prefix = R"(["node-msg",{"nodeId":"n\"1","line":")";
    for (const FramingCase& c : cases) {
        ChunkStream in(c.chunks, false);
        std::string framed;
        std::size_t count = 0;
        // A batch may carry several framed lines already comma-separated in its text, since
        // batches are joined here with one comma and must equal the comma-joined expectation.
        const StreamEnd end = read_framed_lines(in, prefix, "\"}]", [&](FramedLines&& lines) {
            if (!framed.empty()) framed += ',';
            framed += lines.text;
            count += lines.count;
        });
        EXPECT_EQ(end, c.end) << c.what;
        ASSERT_EQ(count, c.lines.size()) << c.what;
        // Control bytes may appear only in escaped form; bytes of 0x80 and above are allowed
        // through.
        for (unsigned char byte : framed) ASSERT_GE(byte, 0x20) << c.what << ": raw control byte in the framed text";
        const auto items = nlohmann::json::parse("[" + framed + "]", nullptr, false);
        ASSERT_FALSE(items.is_discarded()) << c.what << ": framed text is not JSON";
        std::string expected;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            EXPECT_EQ(items[i][1]["nodeId"], "n\"1") << c.what;
            EXPECT_EQ(items[i][1]["line"], c.lines[i]) << c.what << ", line " << i;
            if (i) expected += ',';
            expected += R"(["node-msg",{"nodeId":"n\"1","line":)" + nlohmann::json(c.lines[i]).dump() + "}]";
        }
        EXPECT_EQ(framed, expected) << c.what;
    }
}

// Over a real pipe: lines already waiting go over in one hand-over, and a read that emptied the
// pipe hands its lines over at once, even when it filled the buffer exactly and the writer stays.
TEST(LineReader, WaitingLinesGoOverTogetherAndNoneIsHeldBack) {
    const std::string line(99, 'x');
    {
        auto pipe = sys::make_pipe();
        ASSERT_TRUE(pipe);
        std::string waiting;
        for (int i = 0; i < 400; ++i) waiting += line + "\n"; // 40,000 bytes: five reads
        ASSERT_TRUE(pipe.value().write_end->write_all(waiting.data(), waiting.size()));
        // With the write end closed first, all 400 lines already wait in the pipe when reading
        // starts; a single hand-over of 400 shows they are grouped rather than passed one read at
        // a time.
        pipe.value().write_end.reset();
        std::vector<std::size_t> handovers;
        EXPECT_EQ(read_framed_lines(*pipe.value().read_end, "[", "]",
                                    [&](FramedLines&& lines) { handovers.push_back(lines.count); }),
                  StreamEnd::eof);
        EXPECT_EQ(handovers, std::vector<std::size_t>{400});
    }
    {
        auto pipe = sys::make_pipe();
        ASSERT_TRUE(pipe);
        std::string exact;
        for (int i = 0; i < 80; ++i) exact += line + "\n";
        // 80 lines of 100 bytes make 8000 bytes; the y filler plus its LF bring the total to
        // exactly line_read_buffer, so 81 lines fill one read.
        exact += std::string(line_read_buffer - exact.size() - 1, 'y') + "\n"; // one full buffer
        ASSERT_TRUE(pipe.value().write_end->write_all(exact.data(), exact.size()));
        // The write end stays open from here on, so no end of stream can push the lines out; the
        // full read alone must.
        std::mutex mutex;
        std::condition_variable arrived;
        std::size_t count = 0;
        std::thread reader([&] {
            (void)read_framed_lines(*pipe.value().read_end, "[", "]", [&](FramedLines&& lines) {
                std::lock_guard lock(mutex);
                count += lines.count;
                arrived.notify_all();
            });
        });
        {
            std::unique_lock lock(mutex);
            EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(10), [&] { return count == 81; }))
                << "lines of a full read were held back waiting for more";
        }
        // Closing the write end only after the wait lets the reader reach the end of the stream
        // and return, so join cannot hang.
        pipe.value().write_end.reset();
        reader.join();
    }
}

} // namespace
} // namespace qvn::bridge
