/*
 * Checks how read_node_spec turns JSON into a NodeSpec and which defaults its accessors report. It
 * also checks how local_command either splits a command text into a program and arguments or hands
 * it whole to the system shell, and how the UTF-8 and blank-text helpers judge bytes. The tests
 * are table-driven and stream the input with any failed expectation, so the failing row is named.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bridge/local_node.h"
#include "bridge/node_spec.h"
#include "bridge/text.h"

namespace qvn::bridge {
namespace {

using nlohmann::json;

// Each row puts one ill-typed value under one key: a string, out-of-range, negative or fractional
// port, a non-string args element or a non-array args, and a non-string id, kind or keyData. The
// error must name that key.
TEST(NodeSpecRead, RejectsWrongTypesNamingTheField) {
    struct Case {
        const char* spec;
        const char* field;
    };
    const Case cases[] = {
        {R"({"port": "7901"})", "port"}, {R"({"port": 65536})", "port"},     {R"({"port": -1})", "port"},
        {R"({"port": 7901.5})", "port"}, {R"({"args": ["-v", 3]})", "args"}, {R"({"args": "-v"})", "args"},
        {R"({"id": 7})", "id"},          {R"({"kind": true})", "kind"},      {R"({"keyData": ["x"]})", "keyData"},
    };
    for (const auto& c : cases) {
        auto spec = read_node_spec(json::parse(c.spec));
        ASSERT_FALSE(spec.ok()) << c.spec;
        // The search only shows that the key appears somewhere in the error text; the wording of
        // the message is not checked.
        EXPECT_NE(spec.error().find(c.field), std::string::npos) << c.spec << " -> " << spec.error();
    }
    // A JSON array or a bare string is not an object and is refused as a whole.
    EXPECT_FALSE(read_node_spec(json::parse("[]")).ok());
    EXPECT_FALSE(read_node_spec(json("text")).ok());
}

// A null on id, port and cmd reads as absent, so the defaults apply: no id, port 7901 and command
// qvn-node. Keys the reader does not know, such as auto or port2, do not make it fail.
TEST(NodeSpecRead, NullIsMissingAndUnknownKeysAreIgnored) {
    auto spec = read_node_spec(json::parse(
        R"({"id": null, "port": null, "cmd": null, "auto": true, "keyId": "k1", "name": "Casa",
            "args": ["-p", "2222"], "keyData": "k", "port2": "x"})"));
    ASSERT_TRUE(spec.ok()) << spec.error();
    EXPECT_FALSE(spec.value().id);
    EXPECT_EQ(spec.value().effective_port(), 7901);
    EXPECT_EQ(spec.value().command(), "qvn-node");
    EXPECT_EQ(spec.value().name, "Casa");
    EXPECT_EQ(spec.value().args, (std::vector<std::string>{"-p", "2222"}));
    EXPECT_EQ(spec.value().key_data, "k");
}

// The rows trace the fallbacks. Kind is matched case-sensitively, so "SSH" and "weird" both read
// as local. An empty ssh text is kept as the tcp host, while an absent one gives 127.0.0.1. Ports
// 0 and 65535 pass through unchanged, and an empty cmd falls back to qvn-node.
TEST(NodeSpecRead, EffectiveValues) {
    struct Case {
        const char* spec;
        NodeKind kind;
        std::uint16_t port;
        const char* tcp_host;
        const char* command;
        const char* id; // "" = generated
    };
    const Case cases[] = {
        {R"({})", NodeKind::local, 7901, "127.0.0.1", "qvn-node", ""},
        {R"({"kind": "SSH", "ssh": "me@host"})", NodeKind::local, 7901, "me@host", "qvn-node", ""},
        {R"({"kind": "ssh", "cmd": ""})", NodeKind::ssh, 7901, "127.0.0.1", "qvn-node", ""},
        {R"({"kind": "tcp", "ssh": "", "port": 0})", NodeKind::tcp, 0, "", "qvn-node", ""},
        {R"({"kind": "sshfwd", "port": 65535, "id": ""})", NodeKind::sshfwd, 65535, "127.0.0.1", "qvn-node", ""},
        {R"({"kind": "weird", "cmd": "node a.js", "id": "alpha"})", NodeKind::local, 7901, "127.0.0.1", "node a.js",
         "alpha"},
    };
    for (const auto& c : cases) {
        auto read = read_node_spec(json::parse(c.spec));
        ASSERT_TRUE(read.ok()) << c.spec;
        const NodeSpec& spec = read.value();
        EXPECT_EQ(spec.node_kind(), c.kind) << c.spec;
        EXPECT_EQ(spec.effective_port(), c.port) << c.spec;
        EXPECT_EQ(spec.tcp_host(), c.tcp_host) << c.spec;
        EXPECT_EQ(spec.command(), c.command) << c.spec;
        // value_or("") makes an absent id and an empty one compare alike, so a row with "" covers
        // both.
        EXPECT_EQ(spec.given_id().value_or(""), c.id) << c.spec;
    }
}

// The rows split into two groups. Several unquoted words are split on Unicode white space and run
// directly. A single word, any quote character or an all-space text goes whole to the system shell
// with its text flag.
TEST(LocalCommand, WordRule) {
    // What runs a whole command text: the system's command interpreter.
#ifdef _WIN32
    const std::string shell = "cmd", text_flag = "/C";
#else
    const std::string shell = "/bin/sh", text_flag = "-c";
#endif
    struct Case {
        const char* text;
        std::vector<std::string> expected; // program then arguments
    };
    const Case cases[] = {
        {"qvn-node", {shell, text_flag, "qvn-node"}},
        {"node /opt/qvn/qvn-node.cjs --serve", {"node", "/opt/qvn/qvn-node.cjs", "--serve"}},
        {"  node\t a.js \n", {"node", "a.js"}},
        // U+3000 IDEOGRAPHIC SPACE and U+00A0 NO-BREAK SPACE are white space too.
        {"node\xe3\x80\x80"
         "a.js\xc2\xa0-v",
         {"node", "a.js", "-v"}},
        {"node \"my script.js\"", {shell, text_flag, "node \"my script.js\""}},
        {"node it's.js", {shell, text_flag, "node it's.js"}},
        {"   ", {shell, text_flag, "   "}},
    };
    for (const auto& c : cases) {
        const LocalCommand command = local_command(c.text);
        // Program and arguments are joined into one list, so each row compares as a whole argv.
        std::vector<std::string> got{command.program};
        got.insert(got.end(), command.args.begin(), command.args.end());
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// The rows cover a truncated sequence, overlong two- and three-byte forms, a surrogate, a value
// above the Unicode range, a bad byte after a run of more than eight ASCII bytes, and an embedded
// NUL, which still counts as valid.
TEST(Text, Utf8Validity) {
    struct Case {
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"plain ascii that is longer than eight bytes", true},
        {"ñandú \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {"\xc3", false},             // cut short
        {"\xc0\xaf", false},         // overlong "/"
        {"\xe0\x80\xaf", false},     // overlong, three bytes
        {"\xed\xa0\x80", false},     // surrogate
        {"\xf4\x90\x80\x80", false}, // above U+10FFFF
        {"abcdefgh\xff", false},     // after a fast ASCII run
        {std::string("nul\0inside", 10), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

// The empty text is blank, and the escaped bytes after the tab count as white space too. Visible
// characters or a byte that is not valid UTF-8 make the text non-blank.
TEST(Text, BlankMeansOnlyUnicodeWhiteSpace) {
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank(" \r\n\t\xe2\x80\xa8"));
    EXPECT_FALSE(is_blank(" \n-----BEGIN"));
    EXPECT_FALSE(is_blank("\xff")); // a stray byte is content, not space
}

} // namespace
} // namespace qvn::bridge
