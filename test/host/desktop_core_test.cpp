// The desktop core both Linux shells share: the built-in PNG refused unless whole, events handed
// to the main loop in ordered batches, one answer per request, page tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "shell/desktop/answer_once.h"
#include "shell/desktop/event_batcher.h"
#include "shell/desktop/page_token.h"
#include "shell/desktop/png.h"

namespace {

using namespace qvn;

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(DesktopPng, DecodesTheBuiltInIconAndRefusesBrokenOnes) {
    const std::string png = read_file(QVN_SOURCE_DIR "/icons/256x256.png");
    ASSERT_GT(png.size(), 8u);
    auto image = desktop::decode_png(png);
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(gdk_pixbuf_get_width(image.value().get()), 256);
    EXPECT_EQ(gdk_pixbuf_get_height(image.value().get()), 256);
    EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image.value().get()));

    std::string damaged = png;
    damaged[png.size() / 2] = static_cast<char>(damaged[png.size() / 2] ^ 0x5a); // inside the image data
    const std::string broken[] = {"",
                                  "not a png at all",
                                  png.substr(0, png.size() / 2),
                                  png.substr(0, png.size() - 12),
                                  damaged,
                                  read_file(QVN_SOURCE_DIR "/web/icon.svg")};
    for (const auto& bytes : broken) {
        auto refused = desktop::decode_png(bytes);
        ASSERT_FALSE(refused.ok()) << bytes.size() << " bytes";
        EXPECT_EQ(refused.error(), "icono PNG inválido");
    }
}

TEST(DesktopEvents, EventsFromManyThreadsArriveOnTheMainLoopInOrderAndInSlices) {
    constexpr int threads = 4, per_thread = 300;
    std::vector<nlohmann::json> delivered;
    std::vector<size_t> slices;
    std::thread::id delivering;
    auto batcher = desktop::EventBatcher::create(
        [&](nlohmann::json batch) {
            delivering = std::this_thread::get_id();
            slices.push_back(batch.size());
            for (auto& item : batch) delivered.push_back(std::move(item));
        },
        256);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) batcher->push("node-msg", {{"nodeId", std::to_string(t)}, {"n", i}});
        });
    }
    for (auto& w : writers) w.join();
    // Everything queued so far is handed over on this (the main loop's) thread.
    for (int spins = 0; delivered.size() < threads * per_thread && spins < 10000; ++spins)
        g_main_context_iteration(nullptr, TRUE);
    ASSERT_EQ(delivered.size(), size_t{threads * per_thread});
    EXPECT_EQ(delivering, std::this_thread::get_id());
    for (size_t n : slices) EXPECT_LE(n, 256u);
    std::vector<int> next(threads, 0);
    for (const auto& item : delivered) {
        ASSERT_EQ(item[0], "node-msg");
        const int t = std::stoi(item[1]["nodeId"].get<std::string>());
        EXPECT_EQ(item[1]["n"], next[t]++) << "events of one writer stay in order";
    }

    batcher->push("node-msg", {{"late", true}});
    batcher->close();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(delivered.size(), size_t{threads * per_thread}) << "nothing is delivered after close";
}

TEST(DesktopAnswers, OneAnswerPerRequestAndAGenericOneWhenDropped) {
    std::vector<std::string> seen;
    auto record = [&](Result<Json> r) { seen.push_back(r ? "ok " + r.value().dump() : "error " + r.error()); };
    {
        Reply reply = desktop::AnswerOnce::reply(record);
        Reply copy = reply;
        copy(Json(1));
        reply(error("tarde"));
    }
    { Reply dropped = desktop::AnswerOnce::reply(record); }
    EXPECT_EQ(seen, (std::vector<std::string>{"ok 1", "error la solicitud quedó sin respuesta"}));
}

TEST(DesktopTokens, FreshHexTokensComparedWhole) {
    auto a = desktop::make_page_token();
    auto b = desktop::make_page_token();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a.value().size(), 64u);
    EXPECT_EQ(a.value().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a.value(), b.value());
    EXPECT_TRUE(desktop::token_matches(a.value(), a.value()));
    for (const std::string& wrong : {b.value(), a.value().substr(1), a.value() + "0", std::string()})
        EXPECT_FALSE(desktop::token_matches(wrong, a.value())) << wrong;
}

} // namespace
