/*
 * Guards that run over raw request text before it is parsed. Each is one linear pass that honours
 * backslash escapes, so quotes and brackets inside strings are never taken for structure.
 * nesting_within counts bracket depth, and replace_lone_surrogates copies the text while rewriting
 * unpaired surrogate escapes. find_request_id walks the top-level object by hand and parses only
 * the id value, after passing it through replace_lone_surrogates.
 */
#include "shell/desktop/json_depth.h"

#include <cctype>
#include <optional>

namespace qvn::desktop {
namespace {

// The code unit of the \uXXXX escape whose backslash is at `at`, if it is one.
std::optional<unsigned> unicode_escape(std::string_view text, std::size_t at) {
    // Needs six characters: a backslash, 'u' and four hex digits, all within the text.
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isxdigit(c)) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    return unit;
}

bool is_high(unsigned unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool is_low(unsigned unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    return at;
}

// The end (one past the closing quote) of the string whose opening quote is at `at`, or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

} // namespace

bool nesting_within(std::string_view text, std::size_t max_depth) {
    std::size_t depth = 0;
    bool in_string = false, escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // Depth is checked as it rises, so the scan stops at the first bracket past the limit;
            // with max_depth 2, "[[[" fails on its third '['. Closers at depth zero are ignored,
            // not counted below zero.
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '\\') {
            out += text[i++];
            continue;
        }
        const auto unit = unicode_escape(text, i);
        if (!unit) {
            // Any other escape, the escaped backslash included, is copied whole so that what
            // follows it is never read as an escape of its own.
            out.append(text.substr(i, 2));
            // At a trailing lone backslash, substr copies the one character left and i passes the
            // end, which ends the loop.
            i += 2;
            continue;
        }
        if (is_high(*unit)) {
            const auto next = unicode_escape(text, i + 6);
            if (next && is_low(*next)) {
                out.append(text.substr(i, 12));
                i += 12;
                continue;
            }
        }
        out.append(is_high(*unit) || is_low(*unit) ? std::string_view("\\ufffd") : text.substr(i, 6));
        i += 6;
    }
    return out;
}

nlohmann::json find_request_id(std::string_view text) {
    std::size_t at = skip_space(text, 0);
    // Only text that starts with an object can hold a top-level id.
    if (at >= text.size() || text[at] != '{') return nullptr;
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        // Strings are skipped whole, so braces and "id" inside values never count; an unterminated
        // string ends the search with null.
        if (c == '"') {
            const std::size_t end = string_end(text, at);
            if (end == std::string_view::npos) return nullptr;
            const std::size_t colon = skip_space(text, end);
            // Only a key directly inside the outer object and followed by a colon counts, and it
            // must be spelled exactly "id", with no escapes.
            if (depth == 1 && colon < text.size() && text[colon] == ':' && text.substr(at, end - at) == "\"id\"") {
                const std::size_t value = skip_space(text, colon + 1);
                if (value >= text.size()) return nullptr;
                std::size_t value_end = value;
                if (text[value] == '"') {
                    value_end = string_end(text, value);
                    if (value_end == std::string_view::npos) return nullptr;
                } else {
                    // A non-string value is taken as its run of digits and +-.eE characters; true,
                    // null or an object give an empty run, whose parse yields neither number nor
                    // string.
                    while (value_end < text.size() &&
                           (std::isdigit(static_cast<unsigned char>(text[value_end])) ||
                            std::string_view("+-.eE").find(text[value_end]) != std::string_view::npos))
                        ++value_end;
                }
                // Parsing the value alone: a string id may itself hold what made the request unreadable.
                nlohmann::json id = nlohmann::json::parse(
                    replace_lone_surrogates(text.substr(value, value_end - value)), nullptr, false);
                // Parsing without exceptions returns a discarded value on bad input, such as "-",
                // and that becomes null here.
                return id.is_number() || id.is_string() ? id : nlohmann::json(nullptr);
            }
            at = end;
            continue;
        }
        if (c == '{' || c == '[')
            ++depth;
        else if ((c == '}' || c == ']') && depth > 0)
            --depth;
        ++at;
    }
    return nullptr;
}

} // namespace qvn::desktop
