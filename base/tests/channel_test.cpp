#include "quillora/base/channel.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "quillora/base/thread.hpp"

namespace quillora::base {
namespace {

TEST(Channel, DeliversValuesInOrderAndEndsWhenEverySenderIsGone) {
    auto [tx, rx] = channel<int>();
    std::thread worker = named_thread("test-worker", [tx = std::move(tx)]() mutable {
        Sender<int> second = tx;  // a copy keeps the channel open until both are gone
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE((i % 2 ? second : tx).send(i));
    });
    std::vector<int> seen;
    while (auto value = rx.recv())
        seen.push_back(*value);
    worker.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_TRUE(rx.finished());
}

TEST(Channel, TryRecvNeverWaits) {
    auto [tx, rx] = channel<std::string>();
    EXPECT_EQ(rx.try_recv(), std::nullopt);
    EXPECT_FALSE(rx.finished());
    ASSERT_TRUE(tx.send("one"));
    EXPECT_EQ(rx.try_recv(), "one");
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(1)), std::nullopt);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
    auto [tx, rx] = channel<std::unique_ptr<int>>();
    ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(std::make_unique<int>(2)));
}

TEST(NamedThread, NamesTheThreadAndCutsLongNames) {
    std::string short_name, long_name;
    auto read_name = [](std::string& out) {
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        out = buffer;
    };
    named_thread("feed-refresh", [&] { read_name(short_name); }).join();
    named_thread("a-name-much-longer-than-fifteen", [&] { read_name(long_name); }).join();
    EXPECT_EQ(short_name, "feed-refresh");
    EXPECT_EQ(long_name, "a-name-much-lon");
}

}  // namespace
}  // namespace quillora::base
