// The built-in tray image is decoded at start; anything that is not a whole PNG is refused.
#include "gtk/tray.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

// A missing file reads as an empty string, which the size check below turns into a failure.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// decode_png hands back an owned GdkPixbuf or nullptr, so the caller must unref it. The refused
// inputs are empty, not a PNG, cut in half, a midpoint byte flipped by XOR with 0x5a, and an SVG.
TEST(TrayImage, DecodesTheBuiltInIconAndRefusesBrokenOnes) {
    const std::string png = read_file(QVN_SOURCE_DIR "/icons/256x256.png");
    ASSERT_GT(png.size(), 8u);
    GdkPixbuf* image = qvn::gtk::decode_png(png);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(image), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 256);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    g_object_unref(image);

    std::string damaged = png;
    damaged[png.size() / 2] = static_cast<char>(damaged[png.size() / 2] ^ 0x5a);  // inside the image data
    const std::string broken[] = {"", "not a png at all", png.substr(0, png.size() / 2), damaged,
                                  read_file(QVN_SOURCE_DIR "/web/icon.svg")};
    for (const auto& bytes : broken) {
        EXPECT_EQ(qvn::gtk::decode_png(bytes), nullptr) << bytes.size() << " bytes";
    }
}

}  // namespace
