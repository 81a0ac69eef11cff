/*
 * Checks how merged sync state reaches a show's rows in the library database. The helpers build
 * operations and apply them to a state in memory; the test saves that state and then projects it,
 * through apply_synced_show_state or a first import, before reading the tables with SQL. Saving
 * has to come before projecting, because the projection is given only the show's id and works from
 * what is stored. The last test goes the other way and rebuilds the state from the outbox.
 */
#include <gtest/gtest.h>

#include "library_support.hpp"
#include "quillora/core/outbox/outbox.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::document;
using testing::item;
using testing::Library;
using testing::must;
using Rows = std::vector<std::vector<std::string>>;

// Operations name a show by its feed address, not by its local row id, so the show under test is
// imported from this same address.
constexpr const char* kFeed = "https://example.com/feed.xml";

sync::EpisodeKey key(const char* publisher_id) {
    return {kFeed, publisher_id};
}

// Lower digits sort first: the entries made below with 10 and 30 end up in that order in the
// queue.
sync::Position position(std::uint32_t digit) {
    return sync::Position{{{digit, "device-b"}}};
}

// Applies another device's change to `state` and returns its dot.
sync::Dot apply(sync::State& state, OpKind kind, const char* device = "device-b") {
    const sync::Op op = new_operation(state, device, std::move(kind));
    // An ASSERT macro would not compile here, since it needs a function that returns void. Callers
    // keep the dot of a queue entry because the projected row stores it as device:seq in
    // sync_entry.
    EXPECT_TRUE(state.apply(op).has_value());
    return op.dot();
}

OpKind setting(sync::ShowSetting value) {
    return OpKind{OpKind::SetShowSetting{kFeed, std::move(value)}};
}

TEST(ShowProjection, AnImportedShowTakesItsMergedState) {
    Library library;
    library.enroll("device-a");
    Store& store = library.store();
    const auto doc = document("News", {item("p1"), item("p2"), item("p3"), item("p4")});
    const std::string show = must(store.import_feed(kFeed, doc));
    // The second show owns local-x, which shows that projecting one show keeps another show's
    // unsynced queue row.
    const std::string other =
        must(store.import_feed("https://other.example/f", document("Other", {item("x")})));
    const auto id = [&](const char* publisher) {
        return *library.value(std::string("SELECT id FROM episodes WHERE subscription_id = '") +
                              show + "' AND publisher_id = '" + publisher + "'");
    };
    // Local rows: a queue made while sync was off, settings and checkpoints of this device.
    testing::exec(
        library.db(),
        "INSERT INTO queue_entries (id, episode_id, position) VALUES "
        "('local-p4', '" +
            id("p4") +
            "', 0), "
            "('local-x', (SELECT id FROM episodes WHERE subscription_id = '" +
            other +
            "'), 1);"
            "INSERT INTO subscription_settings (subscription_id, skip_intro_seconds, "
            "level_speech) VALUES ('" +
            show +
            "', 30, 1);"
            "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms) VALUES "
            "('" +
            id("p2") + "', 'mine', 7000)");

    // Loading first keeps what the two imports recorded in the state that is saved below.
    sync::State state = must(store.load_sync_state());
    apply(state, setting({sync::ShowSetting::PlaybackSpeed{1.5}}));
    apply(state, setting({sync::ShowSetting::Pinned{true}}));
    // A follow value of true reads back as NULL from the settings table, not as 1.
    apply(state, setting({sync::ShowSetting::Follow{true}}));
    apply(state, setting({sync::ShowSetting::NextEpisode{sync::NextEpisodeMode::SamePodcast}}));
    // Clearing is an operation of its own: the local 30 seconds become NULL. The local
    // level_speech has no operation against it and stays 1.
    apply(state, setting(sync::ShowSetting::cleared(sync::ShowSettingField::SkipIntroSeconds)));
    apply(state, OpKind{OpKind::SetPlayed{key("p1"), true}});
    apply(state, OpKind{OpKind::SetCurrent{key("p1"), true}});
    apply(state, OpKind{OpKind::Checkpoint{key("p3"), "theirs", std::nullopt, true, 42000, 1.25}});
    // This device's own session of p2 is preferred: its local row stays as it is.
    apply(state, OpKind{OpKind::Checkpoint{key("p2"), "mine", std::nullopt, true, 9000, 1.0}},
          "device-a");
    const sync::Dot queued_p3 = apply(state, OpKind{OpKind::QueueAdd{key("p3"), position(10)}});
    // No episode matches this key, so the entry gets no row and leaves no gap: digits 10, 20 and
    // 30 become positions 0 and 1, and local-x follows at 2.
    apply(state, OpKind{OpKind::QueueAdd{key("not-here"), position(20)}});
    const sync::Dot queued_p4 = apply(state, OpKind{OpKind::QueueAdd{key("p4"), position(30)}});
    must(store.save_sync_state(state));

    must(store.apply_synced_show_state(show));

    // p4 is current from the import, as the newest item; marking p1 current adds to that and does
    // not move the flag.
    EXPECT_EQ(library.rows("SELECT publisher_id, played, current FROM episodes "
                           "WHERE subscription_id = '" +
                           show + "' ORDER BY publisher_id"),
              (Rows{{"p1", "1", "1"}, {"p2", "0", "0"}, {"p3", "0", "0"}, {"p4", "0", "1"}}));
    EXPECT_EQ(library.rows("SELECT playback_speed, skip_intro_seconds, next_episode_mode, follow, "
                           "pinned, level_speech FROM subscription_settings"),
              (Rows{{"1.5", "NULL", "same_podcast", "NULL", "1", "1"}}));
    EXPECT_EQ(library.rows("SELECT episode_id, session_id, position_ms, speed "
                           "FROM playback_checkpoints ORDER BY position_ms"),
              (Rows{{id("p2"), "mine", "7000", "1"}, {id("p3"), "theirs", "42000", "1.25"}}));
    // The merged queue first (episodes the library lacks left out), then the unsynced rows. The
    // unsynced row of p4, which the merged queue also holds, became that entry's row.
    EXPECT_EQ(library.rows("SELECT id = 'local-p4', episode_id, position, sync_entry "
                           "FROM queue_entries ORDER BY position"),
              (Rows{{"0", id("p3"), "0", "device-b:" + std::to_string(queued_p3.seq)},
                    {"1", id("p4"), "1", "device-b:" + std::to_string(queued_p4.seq)},
                    {"0",
                     *library.value("SELECT episode_id FROM queue_entries "
                                    "WHERE id = 'local-x'"),
                     "2", "NULL"}}));
    EXPECT_EQ(library.value("SELECT position FROM queue_entries WHERE id = 'local-p4'"), "1");

    // A second projection keeps the rows' ids; nothing was recorded beyond the two imports'
    // subscribes and the current flags of their newest items.
    const auto queue = library.rows("SELECT id, sync_entry FROM queue_entries ORDER BY position");
    must(store.apply_synced_show_state(show));
    EXPECT_EQ(library.rows("SELECT id, sync_entry FROM queue_entries ORDER BY position"), queue);
    // Each import gives one subscribe and one current flag, so 2 x 2 = 4. The operations made with
    // apply() went into the state alone and never entered the outbox.
    EXPECT_EQ(must(store.pending_operation_count()), 4u);
}

TEST(ShowProjection, ImportFeedAppliesTheStoredStateOfANewShow) {
    Library library;
    library.enroll("device-a");
    Store& store = library.store();
    // The show arrived by sync: another device subscribed and marked an episode played.
    sync::State state;
    apply(state, OpKind{OpKind::Subscribe{kFeed, "News"}});
    apply(state, OpKind{OpKind::SetPlayed{key("p1"), true}});
    must(store.save_sync_state(state));

    // No projection is asked for here: the import itself must find the stored operations, or p1
    // would come out unplayed.
    must(store.import_feed(kFeed, document("News", {item("p1"), item("p2")})));
    EXPECT_EQ(library.rows("SELECT publisher_id, played FROM episodes ORDER BY publisher_id"),
              (Rows{{"p1", "1"}, {"p2", "0"}}));
}

TEST(ShowProjection, NothingHappensWithoutSyncOrIdentity) {
    Library library;
    Store& store = library.store();
    const std::string show = must(store.import_feed(kFeed, document("News", {item("p1")})));
    sync::State state;
    apply(state, OpKind{OpKind::SetPlayed{key("p1"), true}});
    must(store.save_sync_state(state));
    // Before enrolment the call succeeds and leaves the rows alone, even though a played mark is
    // stored.
    must(store.apply_synced_show_state(show));
    EXPECT_EQ(library.value("SELECT played FROM episodes"), "0");

    library.enroll();
    // The show now has no sync identity to match against the state. That, like an unknown show id,
    // is a successful call without effect, not an error.
    testing::exec(library.db(), "UPDATE subscriptions SET sync_id = NULL");
    must(store.apply_synced_show_state(show));
    EXPECT_EQ(library.value("SELECT played FROM episodes"), "0");
    must(store.apply_synced_show_state("no-such-show"));
}

// With sync on and no sync pass run, the outbox holds every change since enrolment: replaying it
// into an empty state must give exactly the stored state.
TEST(ShowProjection, ReplayingTheOutboxGivesTheStoredState) {
    Library library;
    library.enroll("device-a");
    Store& store = library.store();
    const std::string news = must(store.import_feed(kFeed, document("News", {item("p1")})));
    must(store.subscribe("https://other.example/f", "Other"));
    must(store.record_operation(OpKind{OpKind::SetPlayed{key("p1"), true}}));
    must(store.record_operation(OpKind{OpKind::QueueAdd{key("p1"), position(5)}}));
    must(store.record_operation(
        OpKind{OpKind::Checkpoint{key("p1"), "s1", std::nullopt, true, 1000, 1.0}}));
    must(store.unsubscribe(news));
    must(store.import_feed(kFeed, document("News again", {item("p1"), item("p2")})));
    must(store.record_operation(setting({sync::ShowSetting::EpisodeLimit{5}})));
    // A failed import records nothing.
    auto bad = document("Bad", {item("z")});
    // The ftp image address is what makes this import fail; had it recorded anything, the version
    // below would go past 10.
    bad.episodes[0].image_url = "ftp://x/y.png";
    EXPECT_FALSE(store.import_feed("https://bad.example/f", bad));

    sync::State replayed;
    // The limit is far above the ten operations recorded, so one call returns the whole outbox.
    for (const sync::Op& op : must(store.pending_operations(1000))) {
        ASSERT_TRUE(replayed.apply(op).has_value());
    }
    EXPECT_EQ(replayed, must(store.load_sync_state()));
    // The ten are two for the first import, one each for the subscribe, played mark, queue entry,
    // checkpoint and unsubscribe, two for the second import and one for the episode limit.
    EXPECT_EQ(replayed.version, (sync::VersionVector{{"device-a", 10}}));
}

}  // namespace
}  // namespace quillora::core
