#include <gtest/gtest.h>

#include "sync_harness.hpp"

namespace quillora::core {
namespace {

using testing::FeedCatalogue;
using testing::LocalChanges;
using testing::must;
using testing::SyncExchange;
using testing::SyncPeer;

const std::vector<std::string> kPublishers = {"e0", "e1", "e2", "e3", "e4"};

FeedCatalogue catalogue_of(int shows) {
    FeedCatalogue catalogue;
    for (int n = 0; n < shows; ++n)
        catalogue.add_show(n, kPublishers);
    return catalogue;
}

// Peers change their libraries at random and exchange what they send in random pieces: pages of
// the log out of order, repeated, with their own operations echoed back, delayed past later ones.
// Once every peer has pulled everything, states and library tables are equal.
void exchange_at_random(std::size_t peers, unsigned seed) {
    const FeedCatalogue catalogue = catalogue_of(4);
    SyncExchange exchange(catalogue);
    for (std::size_t p = 0; p < peers; ++p)
        exchange.add_peer(fmt::format("device-{}", static_cast<char>('a' + p)));
    LocalChanges changes(catalogue, seed);

    for (int step = 0; step < 400; ++step) {
        SyncPeer& peer = exchange.peer(changes.pick(static_cast<std::uint32_t>(peers)));
        const std::uint32_t what = changes.pick(10);
        if (what < 6) {
            changes.change(peer);
        } else if (what < 8) {
            exchange.push(peer);
        } else if (what == 8 && !exchange.log().empty()) {
            // A scrambled page: log operations picked at random, some twice, in random order.
            std::vector<sync::Op> page;
            for (std::uint32_t n = 1 + changes.pick(8); n > 0; --n) {
                page.push_back(exchange.log()[changes.pick(exchange.log().size())]);
            }
            std::shuffle(page.begin(), page.end(), changes.random());
            peer.receive(page);
        } else {
            exchange.pull(peer, 1 + changes.pick(10));
            peer.fetch_shows();
        }
    }
    exchange.settle();

    const sync::State state = must(exchange.peer(0).store().load_sync_state());
    const testing::LibraryTables tables = exchange.peer(0).tables();
    EXPECT_FALSE(tables.subscriptions.empty());
    for (std::size_t p = 1; p < peers; ++p) {
        SyncPeer& peer = exchange.peer(p);
        EXPECT_EQ(must(peer.store().load_sync_state()), state) << peer.device();

        EXPECT_EQ(peer.tables(), tables) << peer.device();
        EXPECT_EQ(peer.count("sync_pending"), 0);
    }
}

TEST(SyncExchange, TwoPeersChangingAtRandomEndEqual) {
    for (unsigned seed : {1u, 2u, 3u})
        exchange_at_random(2, seed);
}

TEST(SyncExchange, ThreePeersChangingAtRandomEndEqual) {
    for (unsigned seed : {11u, 12u, 13u})
        exchange_at_random(3, seed);
}

}  // namespace
}  // namespace quillora::core
