// Two devices that must show the same library: one that catches up through a snapshot after the
// other changed things, and both importing a feed that gained episodes between their imports.

#include <gtest/gtest.h>

#include <functional>

#include "server_device.hpp"

namespace quillora::core {
namespace {

using sync::testing::SyncServer;
using testing::FeedCatalogue;
using testing::must;
using Device = testing::ServerDevice;

const std::vector<std::string> kItems = {"e0", "e1", "e2"};

struct Pair {
    FeedCatalogue catalogue;
    SyncServer server;
    Device x{catalogue, "laptop"};
    Device y{catalogue, "desktop"};
    std::string feed;

    explicit Pair(const std::vector<std::string>& items = kItems) {
        feed = catalogue.add_show(0, items);
        x.sign_in(server);
        y.sign_in(server);
    }
    std::string episode(Device& device, const char* publisher) {
        return *device.episode(feed, publisher);
    }
    void settle() {
        ASSERT_TRUE(x.settle());
        ASSERT_TRUE(y.settle());
        ASSERT_TRUE(x.settle());
    }
};

// Each case: what the second device holds, then what the first changes while the second does not
// sync; the second then catches up through a snapshot and must show what the first shows.
TEST(SnapshotCatchUp, TakesBackWhatTheMergedStateNoLongerHolds) {
    struct Case {
        std::string name;
        std::function<void(Pair&)> on_y;
        std::function<void(Pair&)> on_x;
    };
    const std::vector<Case> cases = {
        {"an episode marked unplayed",
         [](Pair& p) { must(p.y.store().set_played(p.episode(p.y, "e1"), true)); },
         [](Pair& p) { must(p.x.store().set_played(p.episode(p.x, "e1"), false)); }},
        {"an episode marked played ends the session listened to here",
         [](Pair& p) {
             must(p.y.store().save_checkpoint(p.episode(p.y, "e1"), "here", 30'000, 1.5));
         },
         [](Pair& p) { must(p.x.store().set_played(p.episode(p.x, "e1"), true)); }},
        {"an unsubscribed show",
         [](Pair& p) {
             must(p.y.store().set_played(p.episode(p.y, "e0"), true));
             ShowSettings settings;
             settings.playback_speed = 1.5;
             must(p.y.store().set_show_settings(*p.y.subscription(p.feed), settings));
         },
         [](Pair& p) { must(p.x.store().unsubscribe(*p.x.subscription(p.feed))); }},
        {"a show unsubscribed and subscribed again starts over",
         [](Pair& p) {
             must(p.y.store().set_played(p.episode(p.y, "e0"), true));
             must(p.y.store().set_episode_current(p.episode(p.y, "e1"), true));
             must(p.y.store().save_checkpoint(p.episode(p.y, "e2"), "here", 30'000, 1.5));
             ShowSettings settings;
             settings.playback_speed = 1.5;
             must(p.y.store().set_show_settings(*p.y.subscription(p.feed), settings));
         },
         [](Pair& p) {
             must(p.x.store().unsubscribe(*p.x.subscription(p.feed)));
             must(p.x.store().import_feed(p.feed, p.catalogue.document_of(p.feed)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        must(p.x.store().import_feed(p.feed, p.catalogue.document_of(p.feed)));
        p.settle();
        c.on_y(p);
        p.settle();
        c.on_x(p);
        ASSERT_TRUE(p.x.settle());

        p.server.require_snapshot(1);
        const SyncReport report = p.y.pass();
        ASSERT_FALSE(report.error) << report.error->message;
        EXPECT_EQ(p.y.tables(), p.x.tables());
        // Nothing comes back on either side later.
        p.settle();
        EXPECT_EQ(p.y.tables(), p.x.tables());
    }
}

// A snapshot that holds a show with neither a subscribe nor an unsubscribe (a settings change
// that no subscribe came with) tells nothing of its removal: the library keeps the show.
TEST(SnapshotCatchUp, AShowTheStateHoldsNoSubscribeNorUnsubscribeOfStays) {
    Pair p;
    must(p.x.store().import_feed(p.feed, p.catalogue.document_of(p.feed)));
    ShowSettings settings;
    settings.playback_speed = 1.5;
    must(p.x.store().set_show_settings(*p.x.subscription(p.feed), settings));
    p.settle();
    ASSERT_TRUE(p.y.subscription(p.feed));

    sync::Snapshot snapshot = p.server.snapshot(p.server.default_library_id());
    ASSERT_EQ(snapshot.state.shows.size(), 1u);
    sync::ShowState& show = snapshot.state.shows.begin()->second;
    show.subscribes.clear();
    ASSERT_EQ(show.unsubscribed.total(), 0u);
    ASSERT_FALSE(show.settings.empty());
    must(p.y.store().load_sync_snapshot(std::move(snapshot)));
    EXPECT_TRUE(p.y.subscription(p.feed));
}

// The first import of a feed keeps only its newest item current, and later imports add new items
// as current: a device that subscribes when the feed has grown must still show what the device
// that subscribed earlier shows, in either order of the imports.
TEST(SnapshotCatchUp, AFeedThatGrewBetweenTwoFirstImportsIsCurrentAlikeOnBoth) {
    const auto current = [](Device& device) {
        return device.rows("SELECT publisher_id FROM episodes WHERE current = 1 ORDER BY 1");
    };
    using Rows = std::vector<std::vector<std::string>>;
    for (const bool refresh_first : {true, false}) {
        SCOPED_TRACE(refresh_first ? "refreshed before the other imports"
                                   : "refreshed after the other imports");
        Pair p;
        must(p.x.store().import_feed(p.feed, p.catalogue.document_of(p.feed)));
        ASSERT_TRUE(p.x.settle());
        p.catalogue.add_show(0, {"e0", "e1", "e2", "e3"});
        if (refresh_first) {
            p.x.refresh();
            ASSERT_TRUE(p.x.settle());
        }
        // The show arrives by sync and is imported with four items.
        ASSERT_TRUE(p.y.settle());
        if (!refresh_first) p.x.refresh();
        p.settle();
        EXPECT_EQ(current(p.x), (Rows{{"e2"}, {"e3"}}));
        EXPECT_EQ(current(p.y), (Rows{{"e2"}, {"e3"}}));
    }

    // An episode archived on one device before another device's refresh adds it stays archived.
    Pair p;
    must(p.x.store().import_feed(p.feed, p.catalogue.document_of(p.feed)));
    p.settle();
    p.catalogue.add_show(0, {"e0", "e1", "e2", "e3"});
    p.y.refresh();
    must(p.y.store().set_episode_current(p.episode(p.y, "e3"), false));
    p.settle();
    p.x.refresh();
    p.settle();
    EXPECT_EQ(current(p.x), (Rows{{"e2"}}));
    EXPECT_EQ(current(p.y), (Rows{{"e2"}}));
}

}  // namespace
}  // namespace quillora::core
