// Version precedence, feed reading and signature checks, with keys and signatures made by minisign.
#include <gtest/gtest.h>

#include "update/feed.h"
#include "update/minisign.h"
#include "update/version.h"
#include "update_support.h"

namespace qvn::update {
namespace {

using test::read_file;
using test::write_file;

// Parses both texts and compares them; a version that fails to parse records a failure and yields
// 0, which then also fails the ordering checks.
int cmp(const char* a, const char* b) {
    auto va = parse_version(a), vb = parse_version(b);
    EXPECT_TRUE(va && vb) << a << " / " << b;
    return va && vb ? compare_versions(*va, *vb) : 0;
}

TEST(UpdateVersion, PrecedenceFollowsSemanticVersioning) {
    struct Case {
        const char *older, *newer;
    } cases[] = {
        {"0.2.8", "0.2.9"},
        {"0.2.8", "0.3.0"},
        {"0.2.8", "1.0.0"},
        {"0.2.9", "0.2.10"},       // numeric, not text, order
        {"0.3.0-beta.1", "0.3.0"}, // a pre-release ranks below its release
        {"0.3.0-alpha", "0.3.0-alpha.1"},
        {"0.3.0-alpha.2", "0.3.0-alpha.10"},
        {"0.3.0-1", "0.3.0-alpha"},
        {"0.2.8", "v0.2.9"},
    };
    // Each pair is checked both ways, so the order must be less-than in one direction and
    // greater-than in the other.
    for (auto& c : cases) {
        EXPECT_LT(cmp(c.older, c.newer), 0) << c.older << " < " << c.newer;
        EXPECT_GT(cmp(c.newer, c.older), 0) << c.newer << " > " << c.older;
    }
    // The part after + is expected to be ignored, so the two versions must compare as equal.
    EXPECT_EQ(cmp("0.2.8", "0.2.8+build.7"), 0) << "build metadata does not count";
}

TEST(UpdateVersion, MalformedVersionsAreRejected) {
    // Each text must fail to parse, including leading zeros, empty pre-release parts, a trailing
    // separator and a leading space.
    for (const char* bad :
         {"", "0.2", "0.2.8.1", "0.2.x", "01.2.3", "0.2.8-", "0.2.8-a..b", "0.2.8-01", "0.2.8+", " 0.2.8", "-1.2.3"})
        EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
}

TEST(UpdateFeedFormat, PicksThePlatformEntry) {
    // Two platforms are listed, so the test shows that the entry is chosen by the second argument
    // and not by its position.
    auto r = parse_feed(R"({"version":"0.3.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://a/w","signature":"sw"},
                     "linux-x86_64":{"url":"https://a/l","signature":"sl"}}})",
                        "linux-x86_64");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().version, "0.3.0");
    EXPECT_EQ(r.value().url, "https://a/l");
    EXPECT_EQ(r.value().signature, "sl");
    EXPECT_EQ(r.value().notes, "n");
}

TEST(UpdateFeedFormat, MalformedFeedsFailWithAReason) {
    struct Case {
        const char *json, *reason;
    } cases[] = {
        {"not json", "no es JSON"},
        {"[]", "no es un objeto"},
        {R"({"platforms":{}})", "falta \"version\""},
        {R"({"version":"latest","platforms":{}})", "no reconocida"},
        {R"({"version":"0.3.0"})", "falta \"platforms\""},
        {R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", "no hay descarga"},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"signature":"s"}}})", "falta \"url\""},
        {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u","signature":""}}})", "falta \"signature\""},
    };
    // Each reason is matched as a substring of the error, so the message may carry more text
    // around it.
    for (auto& c : cases) {
        auto r = parse_feed(c.json, "linux-x86_64");
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_NE(r.error().find(c.reason), std::string::npos) << c.json << " -> " << r.error();
    }
}

class UpdateSignature : public ::testing::Test {
protected:
    void SetUp() override {
        // Both keys live in the same directory under different names, so their files do not
        // collide.
        key = test::make_signing_key(dir, "release");
        other = test::make_signing_key(dir, "other");
        package = dir / "package.bin";
        // The literal is split after \x7f so that the following E is not read as part of the hex
        // escape, and the explicit length keeps the bytes after the embedded NUL.
        write_file(package, std::string("\x7f"
                                        "ELF new build \0\xff",
                                        18));
        std::string error;
        // The fixture key is parsed from the base64 setting form, and the other forms below are
        // compared against it.
        auto parsed = parse_public_key(key.public_key_setting(), &error);
        ASSERT_TRUE(parsed) << error;
        pub = *parsed;
    }
    test::TempDir dir;
    test::SigningKey key, other;
    std::string package;
    PublicKey pub;
};

TEST_F(UpdateSignature, PublicKeyForms) {
    std::string setting = key.public_key_setting();
    EXPECT_EQ(setting.size(), 152u) << "the build setting is the key file as one base64 text";
    std::string file = read_file(key.pub_path);
    // line is the file without its first line, that is, only the key text; all three forms must
    // give the same key.
    std::string line = file.substr(file.find('\n') + 1);
    for (const std::string& form : {setting, file, line}) {
        std::string error;
        auto k = parse_public_key(form, &error);
        ASSERT_TRUE(k) << form << ": " << error;
        EXPECT_EQ(k->key, pub.key);
    }
    std::string error;
    EXPECT_FALSE(parse_public_key("", &error));
    // A text this short cannot hold a key, and its error is the one whose wording is checked
    // below.
    EXPECT_FALSE(parse_public_key("RWQ=", &error));
    EXPECT_NE(error.find("clave pública inválida"), std::string::npos) << error;
}

TEST_F(UpdateSignature, GoodSignaturesVerifyInEveryCarriedForm) {
    std::string data = read_file(package);
    std::string prehashed = key.sign(package), legacy = key.sign(package, /*legacy=*/true);
    // Both signing modes are tried, raw and base64-wrapped; nullopt means no error.
    for (const std::string& sig : {prehashed, legacy, test::base64(prehashed), test::base64(legacy)})
        EXPECT_EQ(verify_signature(pub, sig, data), std::nullopt) << sig;
}

TEST_F(UpdateSignature, RefusesWhatDoesNotMatch) {
    std::string data = read_file(package);
    std::string good = key.sign(package);
    std::string by_other = other.sign(package);

    std::string tampered_comment = good;
    // Replacing the 8 characters of quorvane with xuorvane keeps the length and changes one letter
    // of the trusted comment only.
    tampered_comment.replace(tampered_comment.find("quorvane test release"), 8, "xuorvane");

    struct Case {
        std::string name, signature, data, reason;
    } cases[] = {
        {"other key", test::base64(by_other), data, "hecha con otra clave"},
        {"changed data", good, data + "!", "el contenido no coincide"},
        {"changed trusted comment", tampered_comment, data, "comentario de confianza"},
        {"garbage", "not a signature", data, "formato no reconocido"},
        {"truncated", good.substr(0, good.find("trusted comment")), data, "formato no reconocido"},
    };
    for (auto& c : cases) {
        auto why = verify_signature(pub, c.signature, c.data);
        // Each case must fail, name its expected cause and start with the common firma inválida
        // prefix; rfind at position 0 is a prefix test.
        ASSERT_TRUE(why) << c.name << " verified";
        EXPECT_NE(why->find(c.reason), std::string::npos) << c.name << ": " << *why;
        EXPECT_EQ(why->rfind("firma inválida", 0), 0u) << c.name << ": " << *why;
    }
}

} // namespace
} // namespace qvn::update
