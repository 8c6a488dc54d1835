// Start at login through the XDG autostart entry, in a private configuration directory.
#include "shell/desktop/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace qvn::desktop;

namespace {

// Fixture pointing XDG_CONFIG_HOME at a fresh temporary directory, so the entry lands at
// <dir>/autostart/quorvane.desktop, and restoring the previous value afterwards.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvn-autostart-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so pattern holds the created directory's path
        // afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* old = std::getenv("XDG_CONFIG_HOME");
        // m_old stays empty when the variable was unset, which tells TearDown to unset it instead
        // of setting it to an empty string.
        if (old) m_old = old;
        setenv("XDG_CONFIG_HOME", m_dir.c_str(), 1);
    }
    void TearDown() override {
        if (m_old)
            setenv("XDG_CONFIG_HOME", m_old->c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
        // remove_all deletes the entry together with the autostart directory.
        fs::remove_all(m_dir);
    }
    // Enabled and readable; a read failure fails the test.
    static bool is_enabled() {
        auto state = autostart_is_enabled();
        EXPECT_TRUE(state.ok()) << state.error();
        return state.ok() && state.value();
    }
    fs::path entry() const { return m_dir / "autostart" / "quorvane.desktop"; }
    std::string read_entry() const {
        std::ifstream in(entry());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path m_dir;
    std::optional<std::string> m_old;
};

TEST_F(Autostart, EnableQueryDisableRoundTrip) {
    // The entry path must follow XDG_CONFIG_HOME.
    EXPECT_EQ(autostart_entry_path(), entry());
    auto state = autostart_is_enabled();
    ASSERT_TRUE(state.ok()) << state.error();
    EXPECT_FALSE(state.value()) << "no entry yet";

    // Enabling must create the autostart directory, absent in the fresh config dir, and write the
    // given path quoted after Exec=.
    auto enabled = autostart_enable("/opt/quorvane/bin/quorvane");
    ASSERT_TRUE(enabled.ok()) << "enable on a fresh config dir: " << enabled.error();
    const std::string text = read_entry();
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("Name=quorvane\n"), std::string::npos);
    EXPECT_NE(text.find("Exec=\"/opt/quorvane/bin/quorvane\"\n"), std::string::npos) << text;
    EXPECT_TRUE(is_enabled());

    ASSERT_TRUE(autostart_disable().ok());
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(is_enabled());
    EXPECT_TRUE(autostart_disable().ok()) << "disabling twice is not an error";
}

TEST_F(Autostart, OwnExecutableByDefault) {
    ASSERT_TRUE(autostart_enable().ok());
    // With no argument the entry names the running executable, read here from /proc/self/exe.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    EXPECT_NE(read_entry().find("Exec=\"" + self + "\"\n"), std::string::npos) << read_entry();
}

TEST_F(Autostart, EntrySwitchedOffByTheDesktopCountsAsDisabled) {
    fs::create_directories(entry().parent_path());
    // Either key switching the entry off makes it count as disabled although the file exists.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        std::ofstream(entry()) << "[Desktop Entry]\nType=Application\nExec=/x\n" << off << "\n";
        EXPECT_FALSE(is_enabled()) << off;
    }
    // The same key under another group is ignored; only keys of [Desktop Entry] count.
    std::ofstream(entry()) << "[Desktop Entry]\nExec=/x\n[Other Group]\nHidden=true\n";
    EXPECT_TRUE(is_enabled()) << "keys of other groups do not count";
}

TEST_F(Autostart, UnreadableEntryIsAnErrorNotEnabled) {
    // A directory in place of the file makes reading fail, which must surface as an error rather
    // than as disabled.
    fs::create_directories(entry()); // a directory where the file should be
    EXPECT_FALSE(autostart_is_enabled().ok());
}

// The path is wrapped in double quotes, with spaces left as they are; % becomes %%, each of ", $
// and ` gets a backslash that is itself written doubled, and one backslash becomes four.
TEST(DesktopExecValue, QuotesAndEscapesThePath) {
    const struct {
        const char* path;
        const char* value;
    } cases[] = {
        {"/usr/bin/quorvane", R"("/usr/bin/quorvane")"},
        {"/home/ana maría/quorvane", R"("/home/ana maría/quorvane")"},
        {"/opt/100%/quorvane", R"("/opt/100%%/quorvane")"},
        {"/opt/a\"b/$x`y`/quorvane", R"("/opt/a\\"b/\\$x\\`y\\`/quorvane")"},
        {"/opt/back\\slash/quorvane", R"("/opt/back\\\\slash/quorvane")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(desktop_exec_value(c.path), std::optional<std::string>(c.value)) << c.path;
    }
    // A path with a line break yields no value at all.
    EXPECT_FALSE(desktop_exec_value("/opt/line\nbreak")) << "a line break cannot be written in an entry";
}

} // namespace
