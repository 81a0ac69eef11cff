/*
 * Tests how the store records sync operations: each recording adds a row to sync_outbox and
 * advances the sync state kept as text in sync_meta, from which the next sequence number follows.
 * A Library supplies the database, and enrolling it gives the device id without which nothing is
 * recorded. Besides the normal path of recording, listing and acknowledging, the tests cover a
 * second connection to the same file, rollback, and stored texts that do not parse. Some rows are
 * written with plain SQL to reach states the store's own methods would not produce.
 */
#include "quillora/core/outbox/outbox.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "library_support.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::Library;
using testing::must;

// The feed address is fixed, so the publisher id alone tells the episodes in these tests apart.
OpKind played(std::string publisher_id, bool value = true) {
    return OpKind{OpKind::SetPlayed{{"https://example.com/feed", std::move(publisher_id)}, value}};
}

TEST(Outbox, NothingIsRecordedWhileSyncIsOff) {
    Library library;
    const auto kind = OpKind{OpKind::QueueAdd{{"https://example.com/feed", "p1"},
                                              sync::Position{{{65536, "device-a"}}}}};
    // With sync off, recording succeeds with an empty result instead of failing, so callers need
    // no check of their own. Loading a state that was never stored likewise gives an empty one.
    EXPECT_EQ(must(library.store().record_operation(kind)), std::nullopt);
    EXPECT_EQ(library.count("sync_outbox"), 0);
    EXPECT_EQ(must(library.store().sync_meta_value("state")), std::nullopt);
    EXPECT_EQ(must(library.store().load_sync_state()), sync::State{});
}

TEST(Outbox, OperationsAreNumberedFromOneWithTheirContext) {
    Library library;
    library.enroll("device-a");
    Store& store = library.store();

    const sync::Op first = *must(store.record_operation(played("p1")));
    EXPECT_EQ(first.schema_version, 1u);
    EXPECT_EQ(first.device, "device-a");
    EXPECT_EQ(first.seq, 1u);
    // The context holds what the device had seen before the operation, not the operation itself:
    // empty for the first, and device-a at 1 for the second.
    EXPECT_TRUE(first.context.empty());
    // The form of a random (version 4) UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(
        first.id,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Read after the recording, so the stored time cannot be later unless the clock is set back.
    // The lower bound allows a minute and adds instead of subtracting, as these are unsigned
    // values.
    const std::uint64_t now = wall_time_ms();
    EXPECT_LE(first.wall_time_ms, now);
    EXPECT_GT(first.wall_time_ms + 60000, now);

    const sync::Op second = *must(store.record_operation(played("p2")));
    EXPECT_EQ(second.seq, 2u);
    EXPECT_EQ(second.context, (sync::VersionVector{{"device-a", 1}}));
    const sync::Op third = *must(store.record_operation(played("p1", false)));

    EXPECT_EQ(library.rows("SELECT seq, op_id FROM sync_outbox ORDER BY seq"),
              (std::vector<std::vector<std::string>>{
                  {"1", first.id}, {"2", second.id}, {"3", third.id}}));
    EXPECT_TRUE(must(store.pending_operations(0)).empty());
    EXPECT_EQ(must(store.pending_operations(2)), (std::vector<sync::Op>{first, second}));
    EXPECT_EQ(must(store.pending_operations(10)), (std::vector<sync::Op>{first, second, third}));
    EXPECT_EQ(must(store.pending_operation_count()), 3u);

    const sync::State state = must(store.load_sync_state());
    EXPECT_EQ(state.version, (sync::VersionVector{{"device-a", 3}}));
    // The third operation took back what the first one set for p1, so the state reflects the
    // latest value per episode.
    EXPECT_FALSE(state.is_played({"https://example.com/feed", "p1"}));
    EXPECT_TRUE(state.is_played({"https://example.com/feed", "p2"}));
    // The returned rank is not looked at; what counts is that the call stores it under its own
    // key, which the next line reads.
    must(store.next_playback_selection_rank(state));
    EXPECT_EQ(must(store.sync_meta_value("local_playback_selection_rank")), "3");

    // Acknowledging covers every operation up to and including the given number and returns how
    // many left the outbox. So 0 removes nothing, 2 removes the first two, and the largest
    // possible number clears the one that is left.
    EXPECT_EQ(must(store.mark_operations_acked(0)), 0u);
    EXPECT_EQ(must(store.mark_operations_acked(2)), 2u);
    EXPECT_EQ(must(store.pending_operations(10)), (std::vector<sync::Op>{third}));
    EXPECT_EQ(must(store.mark_operations_acked(std::numeric_limits<std::uint64_t>::max())), 1u);
    EXPECT_EQ(must(store.pending_operation_count()), 0u);
}

TEST(Outbox, StoredStateChangedElsewhereIsReadAgain) {
    Library library;
    library.enroll("device-a");
    // A second connection to the same database file. The numbers below run on across both, which
    // works only if neither trusts a copy of the state it read earlier.
    auto other = must(Store::open(library.path()));
    Store& store = library.store();

    EXPECT_EQ(must(store.record_operation(played("p1")))->seq, 1u);
    EXPECT_EQ(must(other.record_operation(played("p2")))->seq, 2u);
    EXPECT_EQ(must(store.record_operation(played("p3")))->seq, 3u);

    // A rolled-back recording leaves no trace, also not in this connection's view of the state.
    {
        // Never committed, so leaving the block rolls it back. Number 4 is then given out again,
        // to p5, and p4 is unknown to the state.
        auto transaction = must(store.transaction(sqlite::TransactionMode::Immediate));
        EXPECT_EQ(must(store.record_operation(played("p4")))->seq, 4u);
    }
    EXPECT_EQ(must(store.record_operation(played("p5")))->seq, 4u);
    EXPECT_EQ(must(other.load_sync_state()).version, (sync::VersionVector{{"device-a", 4}}));
    EXPECT_FALSE(must(store.load_sync_state()).generation({"https://example.com/feed", "p4"}));

    // A state saved by a caller is what the next recording builds on.
    sync::State reset;
    // Jumps ahead of the numbers used so far, so that 11 and 12 can come only from the saved
    // state, on the other connection as well as on this one.
    reset.version.set("device-a", 10);
    must(store.save_sync_state(reset));
    EXPECT_EQ(must(other.record_operation(played("p6")))->seq, 11u);
    EXPECT_EQ(must(store.record_operation(played("p7")))->seq, 12u);
}

TEST(Outbox, TheStateIsWrittenOnlyThroughItsOwnMethods) {
    Library library;
    library.enroll();
    Store& store = library.store();
    sync::State saved;
    saved.version.set("device-a", 2);
    must(store.save_sync_state(saved));

    // The general setter refuses this one key, so a text that is no valid state cannot get in that
    // way. Other keys, such as the cursor, pass.
    const auto refused = store.set_sync_meta_value("state", "{}");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), "the sync state is written only by save_sync_state");
    EXPECT_EQ(must(store.load_sync_state()).version, saved.version);
    must(store.set_sync_meta_value("cursor", "7"));
    EXPECT_EQ(must(store.sync_cursor()), 7u);
}

TEST(Outbox, CorruptStoredTextsAreReported) {
    Library library;
    library.enroll();
    Store& store = library.store();
    // Inserted with SQL because set_sync_meta_value refuses the "state" key.
    testing::exec(library.db(),
                  "INSERT INTO sync_meta (key, value) VALUES ('state', '{not a state')");

    auto loaded = store.load_sync_state();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().to_string().starts_with("stored sync state is corrupt: "))
        << loaded.error().to_string();
    // Recording has to read the state first, so it fails with the same error. It must neither
    // replace the corrupt text with a fresh state nor leave a row in the outbox.
    auto recorded = store.record_operation(played("p1"));
    ASSERT_FALSE(recorded);
    EXPECT_TRUE(recorded.error().to_string().starts_with("stored sync state is corrupt: "));
    EXPECT_EQ(must(store.sync_meta_value("state")), "{not a state");
    EXPECT_EQ(library.count("sync_outbox"), 0);

    testing::exec(library.db(),
                  "INSERT INTO sync_outbox (seq, op_id, op_json) VALUES (1, 'x', 'garbage')");
    auto pending = store.pending_operations(5);
    ASSERT_FALSE(pending);
    EXPECT_TRUE(pending.error().to_string().starts_with("stored outbox operation is corrupt: "))
        << pending.error().to_string();
}

TEST(Outbox, CursorReadsDecimalDigitsOnly) {
    // One leading "+" is accepted besides digits, and leading zeros are harmless. Anything else
    // reads as 0 and not as an error, including the number one above the 64-bit maximum, which is
    // neither wrapped nor capped.
    const struct {
        std::optional<std::string> stored;
        std::uint64_t cursor;
    } cases[] = {
        {std::nullopt, 0},
        {"", 0},
        {"42", 42},
        {"+42", 42},
        {"0007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", 0},
        {"-1", 0},
        {"+", 0},
        {"++1", 0},
        {" 42", 0},
        {"42 ", 0},
        {"4x2", 0},
    };
    Library library;
    for (const auto& c : cases) {
        // Clears the previous case's value; for the case without one, the row is then really
        // absent.
        testing::exec(library.db(), "DELETE FROM sync_meta");
        if (c.stored) must(library.store().set_sync_meta_value("cursor", *c.stored));
        EXPECT_EQ(must(library.store().sync_cursor()), c.cursor) << c.stored.value_or("(none)");
    }
}

TEST(Outbox, SyncKeysOfShowsAndEpisodes) {
    Library library;
    // Both episodes have the publisher id p1, so only the show tells them apart. The second show
    // has no sync_id, which leaves its episode without a sync key.
    testing::exec(library.db(), R"sql(
INSERT INTO subscriptions (id, feed_url, title, sync_id) VALUES
    ('s1', 'https://example.com/feed', 'Show', 'https://example.com/feed'),
    ('s2', 'https://example.com/other', 'Other', NULL);
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) VALUES
    ('e1', 's1', 'p1', 'One', 'https://cdn/1.mp3'),
    ('e2', 's2', 'p1', 'Two', 'https://cdn/2.mp3');
)sql");
    Store& store = library.store();
    EXPECT_EQ(must(store.subscription_sync_id("s1")), "https://example.com/feed");
    EXPECT_EQ(must(store.subscription_sync_id("s2")), std::nullopt);
    EXPECT_EQ(must(store.subscription_sync_id("nope")), std::nullopt);
    EXPECT_EQ(must(store.episode_sync_key("e1")),
              (sync::EpisodeKey{"https://example.com/feed", "p1"}));
    EXPECT_EQ(must(store.episode_sync_key("e2")), std::nullopt);
    EXPECT_EQ(must(store.episode_sync_key("nope")), std::nullopt);
    EXPECT_EQ(must(store.episode_for_sync_key({"https://example.com/feed", "p1"})), "e1");
    // Episode e2 matches this feed address and publisher id, yet is not found, because the lookup
    // goes by the show's sync_id and not by its feed_url.
    EXPECT_EQ(must(store.episode_for_sync_key({"https://example.com/other", "p1"})), std::nullopt);
    EXPECT_EQ(must(store.sync_device_id()), std::nullopt);
    library.enroll("device-b");
    EXPECT_EQ(must(store.sync_device_id()), "device-b");
}

}  // namespace
}  // namespace quillora::core
