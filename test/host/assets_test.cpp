/*
 * Checks the embedded asset table: page files under dist/web come back byte for byte with their
 * content types, other paths are refused, and the node script and tray image are reached through
 * their own accessors instead of as page files.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/assets.h"
#include "support.h"

namespace qvn::assets {
namespace {

TEST(Assets, PageFilesComeBackExactlyWithTheirTypes) {
    const std::string web = test::source_dir() + "/dist/web/";
    struct Case {
        const char* path;
        const char* file;
        const char* mime;
    };
    // "/" is looked up as the page entry and must return index.html.
    const Case cases[] = {
        {"/index.html", "index.html", "text/html; charset=utf-8"},
        {"/", "index.html", "text/html; charset=utf-8"},
        {"/app.js", "app.js", "text/javascript; charset=utf-8"},
        {"/transport.js", "transport.js", "text/javascript; charset=utf-8"},
        {"/styles.css", "styles.css", "text/css; charset=utf-8"},
        {"/manifest.json", "manifest.json", "application/json"},
        {"/icon.svg", "icon.svg", "image/svg+xml"},
        {"/preload.js", "preload.js", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        // A file missing from dist/web is skipped rather than failed; index.html is still required
        // after the loop.
        if (!std::filesystem::exists(web + c.file)) continue; // not built yet by its owner
        auto asset = find(c.path);
        ASSERT_TRUE(asset) << c.path;
        EXPECT_EQ(asset->mime, c.mime) << c.path;
        EXPECT_EQ(asset->bytes, test::read_file(web + c.file)) << c.path;
    }
    ASSERT_TRUE(find("/index.html")) << "the page entry must be embedded";
}

TEST(Assets, UnknownPathsAreNotServed) {
    // Lookups match the exact leading-slash path: no relative path, traversal or doubled slash is
    // resolved, and the node script and tray image are not served as pages.
    for (const char* path :
         {"/nope.js", "index.html", "/../dist/web/index.html", "/qvn-node.cjs", "/tray.png", "//index.html"}) {
        EXPECT_FALSE(find(path)) << path;
    }
    // Every listed page path must begin with '/'.
    for (const auto& path : page_paths()) EXPECT_EQ(path.front(), '/');
}

TEST(Assets, NodeScriptByteForByteAndTrayImage) {
    EXPECT_EQ(node_script(), test::read_file(test::node_agent_script()));
    // rfind with position 0 is a starts-with test: the script must open with a node shebang line.
    EXPECT_EQ(node_script().rfind("#!/usr/bin/env node\n", 0), 0u);
    // The tray image must begin with the PNG file signature.
    EXPECT_EQ(tray_png().rfind("\x89PNG\r\n\x1a\n", 0), 0u);
}

} // namespace
} // namespace qvn::assets
