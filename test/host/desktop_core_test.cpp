// The desktop core both Linux shells share: the built-in PNG refused unless whole, events handed
// to the main loop in ordered batches, one answer per request, page tokens.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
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

// Runs the main loop until `done` holds; false when it does not within the bound.
bool spin_until(const std::function<bool()>& done) {
    for (int spins = 0; spins < 200000; ++spins) {
        if (done()) return true;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::yield();
    }
    return done();
}

std::string framed_item(int writer, int n) {
    return nlohmann::json::array({"node-msg", {{"nodeId", std::to_string(writer)}, {"n", n}}}).dump();
}

TEST(DesktopEvents, EventsFromManyThreadsArriveOnTheMainLoopInOrderAndInSlices) {
    constexpr int threads = 4, per_thread = 300;
    constexpr std::size_t batch_bytes = 2048;
    std::vector<nlohmann::json> delivered;
    std::vector<size_t> sizes;
    std::thread::id delivering;
    std::shared_ptr<desktop::EventBatcher> batcher;
    batcher = desktop::EventBatcher::create(
        [&](std::shared_ptr<const std::string> batch) {
            delivering = std::this_thread::get_id();
            sizes.push_back(batch->size());
            for (auto& item : nlohmann::json::parse(*batch)) delivered.push_back(std::move(item));
            batcher->taken(batch->size());
        },
        {batch_bytes, 1 << 20});
    // Writers mix events given as objects with framed ones (several items in one text).
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i += 3) {
                batcher->push("node-msg", {{"nodeId", std::to_string(t)}, {"n", i}});
                batcher->push_framed(framed_item(t, i + 1) + "," + framed_item(t, i + 2), 2);
            }
        });
    }
    for (auto& w : writers) w.join();
    // Everything queued so far is handed over on this (the main loop's) thread.
    ASSERT_TRUE(spin_until([&] { return delivered.size() >= threads * per_thread; }));
    ASSERT_EQ(delivered.size(), size_t{threads * per_thread});
    EXPECT_EQ(delivering, std::this_thread::get_id());
    for (size_t n : sizes) EXPECT_LE(n, batch_bytes + 200) << "a batch closes once it is full";
    EXPECT_GT(sizes.size(), 1u);
    std::vector<int> next(threads, 0);
    for (const auto& item : delivered) {
        ASSERT_EQ(item[0], "node-msg");
        const int t = std::stoi(item[1]["nodeId"].get<std::string>());
        EXPECT_EQ(item[1]["n"], next[t]++) << "events of one writer stay in order";
    }
    EXPECT_EQ(batcher->outstanding(), 0u);

    batcher->push("node-msg", {{"late", true}});
    batcher->close();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    EXPECT_EQ(delivered.size(), size_t{threads * per_thread}) << "nothing is delivered after close";
}

// A page that stops taking batches: the reader pushing lines is held at the cap, nothing is
// dropped, and it goes on once the page catches up; close() releases a held reader.
TEST(DesktopEvents, AReaderWaitsForAPageThatFellBehindAndLosesNothing) {
    constexpr std::size_t cap = 8 * 1024;
    constexpr int chunks = 200;
    const std::string filler(900, 'x');
    std::vector<std::shared_ptr<const std::string>> unread; // delivered, not yet taken by the page
    std::vector<int> seen;
    auto batcher = desktop::EventBatcher::create(
        [&](std::shared_ptr<const std::string> batch) { unread.push_back(std::move(batch)); }, {2048, cap});
    std::atomic<int> pushed{0};
    std::thread reader([&] {
        for (int i = 0; i < chunks; ++i) {
            batcher->push_framed(nlohmann::json::array({"node-msg", {{"n", i}, {"pad", filler}}}).dump(), 1);
            ++pushed;
        }
    });
    const auto page_reads_one = [&] {
        for (auto& item : nlohmann::json::parse(*unread.front())) seen.push_back(item[1]["n"].get<int>());
        batcher->taken(unread.front()->size());
        unread.erase(unread.begin());
    };

    ASSERT_TRUE(spin_until([&] { return batcher->outstanding() >= cap; })) << "the reader fills up to the cap";
    for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
    EXPECT_LT(pushed.load(), chunks) << "the reader waits while the page is behind";
    EXPECT_LE(batcher->outstanding(), cap + 1024) << "outstanding bytes stay near the cap";
    EXPECT_EQ(unread.size(), 2u) << "two batches wait in the page; later lines queue to join a larger one";

    // The page catches up a batch at a time; the reader goes on and every line arrives in order.
    ASSERT_TRUE(spin_until([&] {
        if (!unread.empty()) page_reads_one();
        EXPECT_LE(batcher->outstanding(), cap + 1024);
        return pushed.load() == chunks && batcher->outstanding() == 0 && unread.empty();
    }));
    reader.join();
    ASSERT_EQ(seen.size(), size_t{chunks});
    for (int i = 0; i < chunks; ++i) ASSERT_EQ(seen[i], i);

    // Held again, then released by close() without the page ever reading.
    std::thread held([&] {
        for (int i = 0; i < chunks; ++i) batcher->push_framed(R"(["node-msg",{"pad":")" + filler + "\"}]", 1);
    });
    ASSERT_TRUE(spin_until([&] { return batcher->outstanding() >= cap; }));
    batcher->close();
    held.join();
}

// Delivery on the pushing threads (the served page's): no main loop involved, one thread hands
// over at a time with each writer's events in order, and close() waits for a batch in flight so
// that the receiver may go away once it returns.
TEST(DesktopEvents, PushingThreadsDeliverInOrderOneAtATimeAndCloseWaitsForTheLast) {
    constexpr int threads = 4, per_thread = 300;
    std::mutex mutex;
    std::vector<nlohmann::json> delivered;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    std::shared_ptr<desktop::EventBatcher> batcher;
    batcher = desktop::EventBatcher::create(
        [&](std::shared_ptr<const std::string> batch) {
            if (inside.fetch_add(1) != 0) overlapped = true;
            {
                std::lock_guard lock(mutex);
                for (auto& item : nlohmann::json::parse(*batch)) delivered.push_back(std::move(item));
            }
            std::this_thread::yield(); // widens the window for a second thread to cut in
            inside.fetch_sub(1);
            batcher->taken(batch->size());
        },
        {2048, 1 << 20}, desktop::EventBatcher::Flush::pushing_thread);
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; i += 2) {
                batcher->push("node-msg", {{"nodeId", std::to_string(t)}, {"n", i}});
                batcher->push_framed(framed_item(t, i + 1), 1);
            }
        });
    }
    for (auto& w : writers) w.join();
    ASSERT_EQ(delivered.size(), size_t{threads * per_thread}) << "delivered without the main loop";
    EXPECT_FALSE(overlapped) << "two threads delivered at once";
    std::vector<int> next(threads, 0);
    for (const auto& item : delivered) {
        const int t = std::stoi(item[1]["nodeId"].get<std::string>());
        EXPECT_EQ(item[1]["n"], next[t]++) << "events of one writer stay in order";
    }
    EXPECT_EQ(batcher->outstanding(), 0u);

    // A delivery held on a reader's thread: close() on another thread returns only after it.
    std::atomic<bool> entered{false}, release{false}, closed{false};
    auto held = desktop::EventBatcher::create(
        [&](std::shared_ptr<const std::string>) {
            entered = true;
            for (int spins = 0; !release && spins < 50000000; ++spins) std::this_thread::yield();
        },
        {2048, 1 << 20}, desktop::EventBatcher::Flush::pushing_thread);
    std::thread reader([&] { held->push_framed(framed_item(0, 0), 1); });
    for (int spins = 0; !entered && spins < 50000000; ++spins) std::this_thread::yield();
    ASSERT_TRUE(entered);
    std::thread closer([&] {
        held->close();
        closed = true;
    });
    for (int spins = 0; spins < 2000; ++spins) std::this_thread::yield();
    EXPECT_FALSE(closed) << "close() returned while a batch was still being handed over";
    release = true;
    closer.join();
    reader.join();
    EXPECT_TRUE(closed);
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
