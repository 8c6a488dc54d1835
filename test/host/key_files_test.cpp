#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bridge/key_files.h"
#include "support.h"

namespace qvn::bridge {
namespace {

using test::TempDir;

NodeSpec spec_with(std::optional<std::string> id, std::optional<std::string> key, std::optional<std::string> key_data) {
    NodeSpec spec;
    spec.id = std::move(id);
    spec.key = std::move(key);
    spec.key_data = std::move(key_data);
    return spec;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(KeyResolution, Table) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/qvn-keys";
    struct Case {
        const char* what;
        NodeSpec spec;
        std::optional<std::string> path; // expected result; nullopt = no key
        std::string content;             // expected file content when a file is written
    };
    const Case cases[] = {
        {"keyData with id", spec_with("alpha", "/k/id_rsa", "-----BEGIN\nk\n"), dir + "/key-alpha.pem",
         "-----BEGIN\nk\n"},
        {"keyData without id", spec_with(std::nullopt, std::nullopt, "K"), dir + "/key-x.pem", "K"},
        {"keyData with empty id", spec_with("", std::nullopt, " K "), dir + "/key-.pem", " K "},
        {"blank keyData falls back to key", spec_with("b", "/k/id_ed25519", " \r\n\t "), "/k/id_ed25519", ""},
        {"blank keyData, empty key", spec_with("b", "", "\n"), std::nullopt, ""},
        {"key alone", spec_with("c", "/k/id", std::nullopt), "/k/id", ""},
        {"nothing", spec_with("c", std::nullopt, std::nullopt), std::nullopt, ""},
    };
    for (const Case& c : cases) {
        auto got = resolve_key(c.spec, tmp.path());
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
        EXPECT_EQ(got.value(), c.path) << c.what;
        if (!c.content.empty()) {
            EXPECT_EQ(test::read_file(*c.path), c.content) << c.what;
            EXPECT_EQ(mode_of(*c.path), 0600u) << c.what;
        }
    }
    EXPECT_EQ(mode_of(dir), 0700u);
}

TEST(KeyResolution, SameIdOverwritesWithNewText) {
    TempDir tmp;
    ASSERT_TRUE(resolve_key(spec_with("alpha", std::nullopt, "first, longer text"), tmp.path()).ok());
    auto again = resolve_key(spec_with("alpha", std::nullopt, "second"), tmp.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(test::read_file(*again.value()), "second");
}

TEST(KeyResolution, IdsThatWouldEscapeOrNameSpecialFilesAreRefused) {
    TempDir tmp;
    for (const std::string& id : std::vector<std::string>{"../../etc/passwd", "a/b", "a\\b", std::string("a\0b", 3),
                                                          "line\nbreak", "tab\t", "del\x7f"}) {
        auto got = resolve_key(spec_with(id, std::nullopt, "K"), tmp.path());
        ASSERT_FALSE(got.ok()) << id;
        EXPECT_NE(got.error().find("id de nodo"), std::string::npos) << got.error();
    }
    // Dots alone stay inside the directory: "key-...pem" is an ordinary name.
    auto dots = resolve_key(spec_with("..", std::nullopt, "K"), tmp.path());
    ASSERT_TRUE(dots.ok()) << dots.error();
    EXPECT_EQ(*dots.value(), tmp.path() + "/qvn-keys/key-...pem");
    EXPECT_EQ(std::filesystem::directory_iterator(tmp.path())->path().filename(), "qvn-keys");
}

TEST(KeyResolution, UnsafeKeyDirectoryIsRefused) {
    TempDir tmp;
    TempDir elsewhere;
    // A link planted where the key directory goes must not redirect the key.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (tmp.path() + "/qvn-keys").c_str()), 0);
    auto through_link = resolve_key(spec_with("a", std::nullopt, "K"), tmp.path());
    ASSERT_FALSE(through_link.ok());
    EXPECT_NE(through_link.error().find("qvn-keys"), std::string::npos) << through_link.error();
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));

    // A plain file in its place.
    TempDir tmp2;
    tmp2.write("qvn-keys", "not a directory");
    EXPECT_FALSE(resolve_key(spec_with("a", std::nullopt, "K"), tmp2.path()).ok());
}

TEST(KeyResolution, KeyFileLinkIsReplacedNotFollowed) {
    TempDir tmp;
    TempDir elsewhere;
    const std::string target = elsewhere.write("victim", "keep me");
    ASSERT_TRUE(resolve_key(spec_with("a", std::nullopt, "K1"), tmp.path()).ok());
    const std::string key_path = tmp.path() + "/qvn-keys/key-a.pem";
    ASSERT_EQ(::unlink(key_path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), key_path.c_str()), 0);
    ::chmod((tmp.path() + "/qvn-keys").c_str(), 0755);

    ASSERT_TRUE(resolve_key(spec_with("a", std::nullopt, "K2"), tmp.path()).ok());
    EXPECT_EQ(test::read_file(target), "keep me");
    EXPECT_EQ(test::read_file(key_path), "K2");
    EXPECT_EQ(mode_of(key_path), 0600u);
    EXPECT_EQ(mode_of(tmp.path() + "/qvn-keys"), 0700u) << "access narrowed back to the owner";
}

TEST(KeyResolution, OsFailureIsTheDescription) {
    TempDir tmp;
    const std::string file = tmp.write("plain", "x");
    // The temporary directory itself is a file: creating below it fails with ENOTDIR.
    auto got = resolve_key(spec_with("a", std::nullopt, "K"), file);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), "Not a directory (os error 20)");
}

} // namespace
} // namespace qvn::bridge
