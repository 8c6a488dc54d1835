/*
 * Covers resolve_key and the private-file helpers it relies on. Inline key text is written to a
 * fresh file key-<id>-<16 hex>.pem with mode 0600 inside qvn-keys with mode 0700, and that file is
 * removed with the ResolvedKey holding it. A key path is passed through as given. The tests also
 * cover refused ids, a linked or non-directory key directory, a link in a key file's place, a
 * loosened directory mode, and how OS errors read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "bridge/key_files.h"
#include "sys/files.h"
#include "support.h"

namespace qvn::bridge {
namespace {

using test::TempDir;

// Only id, key and key_data are set; every other NodeSpec field keeps its default.
NodeSpec spec_with(std::optional<std::string> id, std::optional<std::string> key, std::optional<std::string> key_data) {
    NodeSpec spec;
    spec.id = std::move(id);
    spec.key = std::move(key);
    spec.key_data = std::move(key_data);
    return spec;
}

// lstat reports a link itself rather than its target. The mask keeps the permission bits together
// with setuid, setgid and sticky.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Key files are named "key-<id>-<16 hex>.pem" below the key directory.
bool is_key_file_of(const std::optional<std::string>& path, const std::string& dir, const std::string& id) {
    if (!path) return false;
    const std::string prefix = dir + "/key-" + id + "-";
    // Suppose dir is "/t/qvn-keys" and id is "a". The prefix "/t/qvn-keys/key-a-" is 18
    // characters, so the path must be 38 long. The first non-hex character after the prefix must
    // be the '.' of ".pem", which leaves exactly 16 lowercase hex digits.
    return path->size() == prefix.size() + 16 + 4 && path->compare(0, prefix.size(), prefix) == 0 &&
           path->compare(path->size() - 4, 4, ".pem") == 0 &&
           path->find_first_not_of("0123456789abcdef", prefix.size()) == path->size() - 4;
}

// The error_code overload makes a missing or unreadable directory count as 0 files instead of
// throwing.
std::size_t files_in(const std::string& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         ++it)
        ++n;
    return n;
}

// A written file proves inline text won: it is kept verbatim, spaces included, and a missing id is
// named "x". Whitespace-only keyData counts as absent and falls back to key, and an empty key
// means no key at all.
TEST(KeyResolution, Table) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/qvn-keys";
    struct Case {
        const char* what;
        NodeSpec spec;
        std::optional<std::string> id;   // a file written for this id, or else:
        std::optional<std::string> path; // the path used as given; nullopt = no key
        std::string content;             // expected file content when a file is written
    };
    const Case cases[] = {
        {"keyData with id", spec_with("alpha", "/k/id_rsa", "-----BEGIN\nk\n"), "alpha", std::nullopt,
         "-----BEGIN\nk\n"},
        {"keyData without id", spec_with(std::nullopt, std::nullopt, "K"), "x", std::nullopt, "K"},
        {"keyData with empty id", spec_with("", std::nullopt, " K "), "", std::nullopt, " K "},
        {"blank keyData falls back to key", spec_with("b", "/k/id_ed25519", " \r\n\t "), std::nullopt, "/k/id_ed25519",
         ""},
        {"blank keyData, empty key", spec_with("b", "", "\n"), std::nullopt, std::nullopt, ""},
        {"key alone", spec_with("c", "/k/id", std::nullopt), std::nullopt, "/k/id", ""},
        {"nothing", spec_with("c", std::nullopt, std::nullopt), std::nullopt, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        auto got = resolve_key(c.spec, tmp.path());
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error();
        // `got` dies at the end of each iteration, taking its file with it, which is why the
        // directory must be empty after the loop.
        const auto path = got.value().path();
        if (c.id) {
            ASSERT_TRUE(is_key_file_of(path, dir, *c.id)) << c.what << ": " << path.value_or("(none)");
            EXPECT_EQ(test::read_file(*path), c.content) << c.what;
            EXPECT_EQ(mode_of(*path), 0600u) << c.what;
        } else {
            EXPECT_EQ(path, c.path) << c.what;
        }
    }
    // The first case created the directory, so this checks the mode it was given.
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(files_in(dir), 0u) << "every written key file went with its holder";
}

TEST(KeyResolution, WrittenKeysAreNeverSharedAndGoWithTheirHolder) {
    TempDir tmp;
    const std::string dir = tmp.path() + "/qvn-keys";
    // Two nodes without an id, and two uses of one node, each get their own file.
    auto a = resolve_key(spec_with(std::nullopt, std::nullopt, "first"), tmp.path());
    auto b = resolve_key(spec_with(std::nullopt, std::nullopt, "second"), tmp.path());
    auto c = resolve_key(spec_with("n", std::nullopt, "third"), tmp.path());
    auto d = resolve_key(spec_with("n", std::nullopt, "fourth"), tmp.path());
    ASSERT_TRUE(a.ok() && b.ok() && c.ok() && d.ok());
    const std::string paths[] = {*a.value().path(), *b.value().path(), *c.value().path(), *d.value().path()};
    EXPECT_EQ(test::read_file(paths[0]), "first");
    EXPECT_EQ(test::read_file(paths[1]), "second");
    EXPECT_EQ(test::read_file(paths[2]), "third");
    EXPECT_EQ(test::read_file(paths[3]), "fourth");
    EXPECT_EQ(files_in(dir), 4u);

    // Moving the holder keeps the file, while replacing it with an empty ResolvedKey or letting it
    // leave scope removes it.
    ResolvedKey moved = std::move(a).value();
    EXPECT_TRUE(std::filesystem::exists(paths[0])) << "a move keeps the file";
    moved = ResolvedKey();
    EXPECT_FALSE(std::filesystem::exists(paths[0])) << "gone with its holder";
    { auto gone = std::move(b).value(); }
    EXPECT_FALSE(std::filesystem::exists(paths[1]));

    // The user's own key file is never removed.
    const std::string own = tmp.write("id_own", "mine");
    { auto used = resolve_key(spec_with("n", own, std::nullopt), tmp.path()); }
    // A key given by path belongs to the user, and destroying its holder leaves it in place.
    EXPECT_EQ(test::read_file(own), "mine");
}

// The refused ids contain path separators, a NUL or control characters, and the error text names
// the node id.
TEST(KeyResolution, IdsThatWouldEscapeOrNameSpecialFilesAreRefused) {
    TempDir tmp;
    for (const std::string& id : std::vector<std::string>{"../../etc/passwd", "a/b", "a\\b", std::string("a\0b", 3),
                                                          "line\nbreak", "tab\t", "del\x7f"}) {
        auto got = resolve_key(spec_with(id, std::nullopt, "K"), tmp.path());
        ASSERT_FALSE(got.ok()) << id;
        EXPECT_NE(got.error().find("id de nodo"), std::string::npos) << got.error();
    }
    // Dots alone stay inside the directory: "key-..-<hex>.pem" is an ordinary name.
    auto dots = resolve_key(spec_with("..", std::nullopt, "K"), tmp.path());
    ASSERT_TRUE(dots.ok()) << dots.error();
    EXPECT_TRUE(is_key_file_of(dots.value().path(), tmp.path() + "/qvn-keys", ".."));
    // The only entry below tmp is qvn-keys, so ".." created nothing outside it.
    EXPECT_EQ(std::filesystem::directory_iterator(tmp.path())->path().filename(), "qvn-keys");
}

// A symlink at qvn-keys is refused with an error naming the directory, and the link's target stays
// empty.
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

// write_private_file replaces a link at the file name rather than writing through it: the target
// keeps its text and the new file is 0600.
TEST(KeyResolution, KeyFileLinkIsReplacedNotFollowed) {
    TempDir tmp;
    TempDir elsewhere;
    const std::string target = elsewhere.write("victim", "keep me");
    const std::string dir = tmp.path() + "/qvn-keys";
    ASSERT_TRUE(sys::ensure_private_dir(dir).ok());
    const std::string key_path = dir + "/key-a.pem";
    ASSERT_EQ(::symlink(target.c_str(), key_path.c_str()), 0);
    ASSERT_TRUE(sys::write_private_file(dir, "key-a.pem", "K2").ok());
    EXPECT_EQ(test::read_file(target), "keep me");
    EXPECT_EQ(test::read_file(key_path), "K2");
    EXPECT_EQ(mode_of(key_path), 0600u);
}

// The mode is loosened to 0755 between two resolutions, and the second puts it back to 0700.
TEST(KeyResolution, KeyDirectoryAccessIsNarrowedBack) {
    TempDir tmp;
    ASSERT_TRUE(resolve_key(spec_with("a", std::nullopt, "K1"), tmp.path()).ok());
    ::chmod((tmp.path() + "/qvn-keys").c_str(), 0755);
    auto again = resolve_key(spec_with("a", std::nullopt, "K2"), tmp.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(test::read_file(*again.value().path()), "K2");
    EXPECT_EQ(mode_of(*again.value().path()), 0600u);
    EXPECT_EQ(mode_of(tmp.path() + "/qvn-keys"), 0700u) << "access narrowed back to the owner";
}

// The error text is the system message followed by the errno, and ENOTDIR is 20 on Linux.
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
