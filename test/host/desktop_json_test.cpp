// The guards on the page's request text: lone surrogate escapes made readable, and the id of a
// request that still cannot be read found without parsing it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shell/desktop/json_depth.h"

namespace {

using qvn::desktop::find_request_id;
using qvn::desktop::replace_lone_surrogates;

TEST(DesktopRequestText, LoneSurrogateEscapesBecomeTheReplacementCharacter) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"lone high", R"("tag \ud83d")", R"("tag \ufffd")"},
        {"lone high upper case", R"("\uD83Dx")", R"("\ufffdx")"},
        {"lone low", R"("\ude00 y")", R"("\ufffd y")"},
        {"valid pair", R"("\ud83d\ude00")", R"("\ud83d\ude00")"},
        {"high then high then low", R"("\ud83d\ud83d\ude00")", R"("\ufffd\ud83d\ude00")"},
        {"pair reversed", R"("\ude00\ud83d")", R"("\ufffd\ufffd")"},
        {"escaped backslash before u", R"("\\ud83d")", R"("\\ud83d")"},
        {"escaped backslash then a real escape", R"("\\\ud83d")", R"("\\\ufffd")"},
        {"other escapes untouched", R"("\u00e9\n\"\u0041")", R"("\u00e9\n\"\u0041")"},
        {"high at the end of the text", R"("a\ud83d)", R"("a\ufffd)"},
        {"cut escape at the end of the text", R"("a\ud83)", R"("a\ud83)"},
        {"backslash at the end of the text", "\"a\\", "\"a\\"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(replace_lone_surrogates(c.in), c.out) << c.name;
    }

    // The reproduction from the page parses once cleaned, with U+FFFD in place of the broken half.
    const std::string request = R"({"id":1,"command":"node_send","args":{"nodeId":"x","line":"tag \ud83d"}})";
    // Raw, the text is rejected because of the lone high surrogate. Cleaned, it parses, and the
    // line ends in EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_FALSE(nlohmann::json::accept(request));
    const auto parsed = nlohmann::json::parse(replace_lone_surrogates(request));
    EXPECT_EQ(parsed["args"]["line"], "tag \xef\xbf\xbd");
    EXPECT_EQ(parsed["id"], 1);
}

// find_request_id scans for a top-level "id" key without a full parse. It returns numbers and
// strings, decoding string escapes and turning a lone surrogate into U+FFFD. It yields null for
// object or array ids, for a non-object text, and for text cut before the value ends. In the
// nested case, {"id":3} sits inside args, so the answer is 4.
TEST(DesktopRequestText, TheIdOfAnUnreadableRequestIsFoundWhenCheap) {
    struct Case {
        const char* name;
        std::string in;
        nlohmann::json id;
    };
    const Case cases[] = {
        {"number", R"({"id":7,"command":"x","args":{"line":"\ud83d\uzzzz"}})", 7},
        {"negative number, spaces", R"( { "id" : -2.5 , "command": [})", -2.5},
        {"string with escapes", R"({"command":"x","id":"a\"b\ud83d","args":{)", "a\"b\xef\xbf\xbd"},
        {"id after a nested id", R"({"args":{"id":3},"id":4,"oops"})", 4},
        {"id as a value is not a key", R"({"command":"id","x":1)", nullptr},
        {"object id", R"({"id":{"a":1},"x":})", nullptr},
        {"array id", R"({"id":[1],"x":})", nullptr},
        {"not an object", R"([{"id":1}])", nullptr},
        {"cut inside the id", R"({"id":"ab)", nullptr},
        {"cut after the key", R"({"id":)", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(find_request_id(c.in), c.id) << c.name;
    }
}

} // namespace
