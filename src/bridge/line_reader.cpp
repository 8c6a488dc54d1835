#include "bridge/line_reader.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include "bridge/text.h"

namespace qvn::bridge {

namespace {

// Bytes read on before the lines so far are handed over, while more is already waiting: a busy
// node's output then goes downstream in a few large hand-overs, each a thread wake-up there,
// instead of one per read.
constexpr std::size_t handover_bytes = 8 * line_read_buffer;

// Splits the stream into lines and hands each one to `on_line` as a view that lives until it
// returns; `on_line` yields false to stop (an invalid line). `after_read` runs once the lines of
// one or more reads were handed over: after a read that emptied what was waiting (lines are never
// held back for data still to come), or after `handover_bytes`.
template <typename OnLine, typename AfterRead>
StreamEnd split_lines(sys::ReadStream& in, OnLine&& on_line, AfterRead&& after_read) {
    auto buf = std::make_unique<char[]>(line_read_buffer);
    std::string pending;
    std::size_t unhanded = 0;
    const auto line_end = [](std::string_view line) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        return line;
    };
    for (;;) {
        auto got = in.read(buf.get(), line_read_buffer);
        if (!got) return StreamEnd::read_error;
        const std::size_t n = got.value();
        if (n == 0) {
            if (pending.empty()) return StreamEnd::eof;
            if (!on_line(std::string_view(pending))) return StreamEnd::invalid_utf8;
            after_read();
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
            bool ok;
            if (pending.empty()) {
                ok = on_line(line_end(std::string_view(p, static_cast<std::size_t>(lf - p))));
            } else {
                pending.append(p, lf);
                ok = on_line(line_end(pending));
                pending.clear();
            }
            if (!ok) {
                after_read();
                return StreamEnd::invalid_utf8;
            }
            p = lf + 1;
        }
        // Only a read that filled the buffer may have left more behind it.
        unhanded += n;
        if (n == line_read_buffer && unhanded < handover_bytes && in.ready() > 0) continue;
        unhanded = 0;
        after_read();
    }
}

constexpr std::uint64_t bytes_of(unsigned char c) { return 0x0101010101010101ULL * c; }

// Nonzero when one of the eight bytes needs a look of its own: non-ASCII, a control character,
// a quote or a backslash.
inline std::uint64_t needs_care(std::uint64_t x) {
    constexpr std::uint64_t high = bytes_of(0x80);
    const auto zero_byte = [](std::uint64_t v) { return (v - bytes_of(0x01)) & ~v & high; };
    const std::uint64_t below_space = (x - bytes_of(0x20)) & ~x & high;
    return (x & high) | below_space | zero_byte(x ^ bytes_of('"')) | zero_byte(x ^ bytes_of('\\'));
}

// Length of the strict UTF-8 sequence starting at p (its first byte is >= 0x80), 0 when invalid.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char b0 = *p;
    const auto left = end - p;
    const auto cont = [&](std::ptrdiff_t i) { return (p[i] & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        if (b0 == 0xE0 && p[1] < 0xA0) return 0; // overlong
        if (b0 == 0xED && p[1] > 0x9F) return 0; // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (b0 == 0xF0 && p[1] < 0x90) return 0; // overlong
        if (b0 == 0xF4 && p[1] > 0x8F) return 0; // above U+10FFFF
        return 4;
    }
    return 0;
}

} // namespace

bool append_json_string_body(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const auto* run = p; // start of the bytes copied as they are
    while (p < end) {
        // Node lines are mostly plain ASCII text: skip such runs eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if (needs_care(chunk)) break;
            p += 8;
        }
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(p, end);
            if (n == 0) return false;
            p += n;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default: {
            static const char hex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        }
        run = ++p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(end - run));
    return true;
}

StreamEnd read_lines(sys::ReadStream& in, const std::function<void(std::string&& line)>& on_line) {
    return split_lines(
        in,
        [&](std::string_view line) {
            if (!is_valid_utf8(line)) return false;
            on_line(std::string(line));
            return true;
        },
        [] {});
}

StreamEnd read_framed_lines(sys::ReadStream& in, std::string_view prefix, std::string_view suffix,
                            const std::function<void(FramedLines&& lines)>& on_lines) {
    FramedLines framed;
    return split_lines(
        in,
        [&](std::string_view line) {
            const std::size_t start = framed.text.size();
            if (framed.count > 0) framed.text += ',';
            framed.text += prefix;
            if (!append_json_string_body(framed.text, line)) {
                framed.text.resize(start);
                return false;
            }
            framed.text += suffix;
            ++framed.count;
            return true;
        },
        [&] {
            if (framed.count == 0) return;
            on_lines(std::move(framed));
            framed = FramedLines{};
            // Room for a read's worth of lines, so that a full buffer costs no regrowth.
            framed.text.reserve(line_read_buffer + line_read_buffer / 4);
        });
}

} // namespace qvn::bridge
