#include <gtest/gtest.h>

#include <random>

#include "sync_harness.hpp"

namespace quillora::core {
namespace {

using testing::FeedCatalogue;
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

// Random local changes of every replicated kind on one peer.
class LocalChanges {
  public:
    LocalChanges(const FeedCatalogue& catalogue, unsigned seed)
        : feeds_(catalogue.feeds()), catalogue_(catalogue), random_(seed) {}

    std::uint32_t pick(std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
    }
    std::mt19937& random() { return random_; }

    void change(SyncPeer& peer) {
        const std::string& feed = feeds_[pick(static_cast<std::uint32_t>(feeds_.size()))];
        const auto subscription = peer.subscription(feed);
        Store& store = peer.store();
        if (!subscription) {
            // A show is subscribed by importing its feed, as adding it in the application does.
            if (pick(3) == 0) must(store.import_feed(feed, catalogue_.document_of(feed)));
            return;
        }
        const std::string episode = *peer.episode(feed, kPublishers[pick(5)]);
        switch (pick(12)) {
            case 0:
                if (pick(3) == 0) must(store.unsubscribe(*subscription));
                break;
            case 1:
                must(store.set_played(episode, pick(2) == 0));
                break;
            case 2:
            case 3:
                must(store.save_checkpoint(episode, "session-" + std::to_string(pick(3)),
                                           1000 * (1 + pick(600)), 1.0 + 0.25 * pick(4)));
                break;
            case 4:
            case 5:
                must(store.enqueue(episode));
                break;
            case 6: {
                const auto queued = must(store.queue_ids());
                if (!queued.empty())
                    must(store.reorder_queue(queued[pick(queued.size())], pick(6)));
                break;
            }
            case 7:
                must(store.remove_from_queue(episode));
                break;
            case 8:
                must(store.advance_queue(episode));
                break;
            case 9:
                must(store.toggle_saved(episode));
                break;
            case 10: {
                ShowSettings settings = must(store.show_settings(*subscription));
                switch (pick(4)) {
                    case 0:
                        settings.playback_speed = 1.0 + 0.5 * pick(3);
                        break;
                    case 1:
                        settings.skip_intro_seconds = 10 * pick(4);
                        break;
                    case 2:
                        settings.pinned = pick(2) == 0;
                        break;
                    default:
                        settings.episode_limit = std::nullopt;
                        settings.playback_speed = std::nullopt;
                        break;
                }
                must(store.set_show_settings(*subscription, settings));
                break;
            }
            default:
                must(store.set_episode_current(episode, pick(2) == 0));
                break;
        }
    }

  private:
    std::vector<std::string> feeds_;
    const FeedCatalogue& catalogue_;
    std::mt19937 random_;
};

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
