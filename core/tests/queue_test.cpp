/*
 * Drives the store's queue calls and checks what they leave in up to three places: the local
 * queue_entries table, the outbox of operations to send, and the replicated queue inside the
 * stored sync state. Each test builds its own library of one show, apart from the parser test, and
 * reads results back with SQL as well as through the store. Naming a device enrolls the library,
 * and only then are operations expected in the outbox. Throughout, positions must run from 0
 * without gaps, and a failed change must leave the queue as it was.
 */
#include "quillora/core/queue/queue.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "queue_support.hpp"
#include "quillora/core/outbox/outbox.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::must;
using testing::ShowLibrary;
using Rows = std::vector<std::vector<std::string>>;

// Imported with rising dates, from 10 January for a to 14 January for e, so e is the newest
// episode and a starts out as not current.
const std::vector<std::string> kFive = {"a", "b", "c", "d", "e"};

// The queue as (episode publisher, position) rows.
Rows queue_rows(ShowLibrary& library) {
    // The rowid settles ties in position by insertion order. Numbers come back as text, so the
    // expected rows say "0", not 0.
    return library.rows(
        "SELECT e.publisher_id, q.position FROM queue_entries q JOIN episodes e "
        "ON e.id = q.episode_id ORDER BY q.position, q.rowid");
}

// Queueing is idempotent for an episode: a second call hands back the existing entry ID and leaves
// the order alone.
TEST(Queue, EnqueueAppendsOnceAndBringsTheEpisodeBack) {
    ShowLibrary library(kFive);
    Store& store = library.store();
    EXPECT_EQ(must(store.queue_head()), std::nullopt);

    const std::string first = must(store.enqueue(library.id("b")));
    // Surrounding whitespace is trimmed from the ID here, but is_queued compares it as given, so
    // the padded ID further down is not found.
    const std::string second = must(store.enqueue("  " + library.id("a") + "\n"));
    EXPECT_NE(first, second);
    EXPECT_EQ(must(store.enqueue(library.id("b"))), first);
    EXPECT_EQ(queue_rows(library), (Rows{{"b", "0"}, {"a", "1"}}));
    EXPECT_EQ(must(store.queue_ids()), (std::vector{library.id("b"), library.id("a")}));
    EXPECT_TRUE(must(store.is_queued(library.id("a"))));
    EXPECT_FALSE(must(store.is_queued(" " + library.id("a"))));
    // Only the newest episode of a first import is current; queueing brings the others back.
    EXPECT_EQ(library.value("SELECT current FROM episodes WHERE publisher_id = 'a'"), "1");
    // Without a device there is no replicated entry to link to, so both links stay NULL.
    EXPECT_EQ(library.value("SELECT count(*) FROM queue_entries WHERE sync_entry IS NULL"), "2");

    const auto head = must(store.queue_head());
    ASSERT_TRUE(head);
    EXPECT_EQ(head->entry_id, first);
    EXPECT_EQ(head->position, 0);
    EXPECT_EQ(head->episode.id, library.id("b"));
    EXPECT_EQ(head->episode.show_title, "Show");
    EXPECT_TRUE(head->episode.queued);
    EXPECT_EQ(head->episode.duration_ms, 60000);
    EXPECT_EQ(must(store.queue()).size(), 2u);
}

TEST(Queue, EnqueueRefusesBlankAndUnknownEpisodes) {
    ShowLibrary library(kFive);
    Store& store = library.store();
    must(store.enqueue(library.id("a")));
    // The second case ends in an ideographic space, U+3000, so trimming has to cover Unicode
    // whitespace and not just ASCII.
    for (const char* blank : {"", " \t\u3000"}) {
        const auto result = store.enqueue(blank);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().to_string(), "episode ID must not be empty");
    }
    const auto unknown = store.enqueue("no-such-episode");
    ASSERT_FALSE(unknown);
    // Only the prefix is fixed; the rest of the message is left open and printed if the check
    // fails.
    EXPECT_TRUE(
        unknown.error().to_string().starts_with("enqueue episode (verify episode exists): "))
        << unknown.error().to_string();
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}}));
    // A transaction left open by the failed call would swallow later changes on this connection.
    EXPECT_FALSE(library.store().in_transaction());
}

TEST(Queue, RemovalsAndMovesKeepPositionsDense) {
    ShowLibrary library(kFive);
    Store& store = library.store();
    for (const char* p : {"a", "b", "c", "d"})
        must(store.enqueue(library.id(p)));
    // Kept before the removal, since the removed entry must report the same ID afterwards.
    const std::string b_entry = must(store.queue())[1].entry_id;

    const auto removed = must(store.remove_from_queue(library.id("b")));
    // The result carries the position the entry had before the others closed up: 1, between a and
    // c.
    EXPECT_EQ(removed, (RemovedQueueEntry{b_entry, library.id("b"), 1}));
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}, {"c", "1"}, {"d", "2"}}));
    // Removing an episode that is not queued succeeds with an empty result, whereas moving one is
    // an error, as checked below.
    EXPECT_EQ(must(store.remove_from_queue(library.id("b"))), std::nullopt);

    // A target beyond the end means the end: with three entries, 99 becomes position 2.
    must(store.reorder_queue(library.id("a"), 99));
    EXPECT_EQ(queue_rows(library), (Rows{{"c", "0"}, {"d", "1"}, {"a", "2"}}));
    must(store.reorder_queue(library.id("a"), 0));
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}, {"c", "1"}, {"d", "2"}}));
    // The target is the index in the finished order: d goes from 2 to 1 and c slides from 1 to 2.
    must(store.reorder_queue(library.id("d"), 1));
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}, {"d", "1"}, {"c", "2"}}));

    const auto missing = store.reorder_queue(library.id("e"), 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "episode " + library.id("e") + " is not in the queue");

    // Positions written by someone else with gaps and ties: order by insertion, then dense again.
    testing::exec(library.db(), "UPDATE queue_entries SET position = 7");
    must(store.remove_from_queue(library.id("d")));
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}, {"c", "1"}}));
}

// The returned flag tells whether the episode is queued after the call. Adding it back makes a new
// entry with a new ID rather than reviving the old one.
TEST(Queue, ToggleRemovesThenAddsAgainAtTheEnd) {
    ShowLibrary library(kFive, "device-a");
    Store& store = library.store();
    const std::string entry = must(store.enqueue(library.id("a")));
    must(store.enqueue(library.id("b")));
    EXPECT_FALSE(must(store.toggle_queue(library.id("a"))));
    EXPECT_TRUE(must(store.toggle_queue(library.id("a"))));
    EXPECT_EQ(queue_rows(library), (Rows{{"b", "0"}, {"a", "1"}}));
    EXPECT_NE(must(store.queue())[1].entry_id, entry);

    const auto ops = library.outbox();
    // Two adds, a remove and another add make at least four. Counting from the back leaves room
    // for operations recorded before these, and the assertion guards the index below.
    ASSERT_GE(ops.size(), 4u);
    EXPECT_EQ(ops[ops.size() - 2].kind.type_name(), "queue_remove");
    EXPECT_EQ(ops.back().kind.type_name(), "queue_add");
}

TEST(Queue, AdvanceMarksPlayedAndHandsOverTheNextEpisode) {
    ShowLibrary library(kFive);
    Store& store = library.store();
    for (const char* p : {"a", "b", "c"})
        must(store.enqueue(library.id(p)));

    // The next episode is the one behind the finished one, not the head of the queue: finishing b
    // yields c, although a still waits in front.
    const auto next = must(store.advance_queue(library.id("b")));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->id, library.id("c"));
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}, {"c", "1"}}));
    // Nothing follows c, so playback ends here; the queue does not wrap round to a.
    EXPECT_EQ(must(store.advance_queue(library.id("c"))), std::nullopt);
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}}));
    // An episode that was never queued is still marked played, but hands over nothing and leaves
    // the queue alone.
    EXPECT_EQ(must(store.advance_queue(library.id("e"))), std::nullopt);
    EXPECT_EQ(library.rows("SELECT publisher_id FROM episodes WHERE played = 1 ORDER BY 1"),
              (Rows{{"b"}, {"c"}, {"e"}}));

    const auto unknown = store.advance_queue("nope");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().to_string(), "cannot advance unknown episode nope");
    EXPECT_EQ(queue_rows(library), (Rows{{"a", "0"}}));
}

TEST(Queue, ChangesRecordTheirOperations) {
    ShowLibrary library(kFive, "device-a");
    Store& store = library.store();
    for (const char* p : {"a", "b", "c"})
        must(store.enqueue(library.id(p)));
    must(store.enqueue(library.id("a")));  // already queued: nothing recorded
    auto adds = library.outbox_of("queue_add");
    ASSERT_EQ(adds.size(), 3u);
    // Each local row links to its replicated entry through the dot of the operation that added it,
    // written as text. Later moves and removals name the entry by that dot.
    EXPECT_EQ(library.rows("SELECT sync_entry FROM queue_entries ORDER BY position"),
              (Rows{{sync_entry_text(adds[0].dot())},
                    {sync_entry_text(adds[1].dot())},
                    {sync_entry_text(adds[2].dot())}}));

    // To the front: a move without anchor, placed before the first replicated entry.
    must(store.reorder_queue(library.id("c"), 0));
    auto moves = library.outbox_of("queue_move");
    ASSERT_EQ(moves.size(), 1u);
    const auto& move = std::get<OpKind::QueueMove>(moves[0].kind.change);
    EXPECT_EQ(move.entry, adds[2].dot());
    // Local positions are plain indexes, but the replicated ones are ordered keys, so moving to
    // the front needs a key below that of the first entry.
    EXPECT_LT(move.position, std::get<OpKind::QueueAdd>(adds[0].kind.change).position);

    // An already played episode still records set_played, and it comes before the removal.
    const std::size_t before = library.outbox().size();
    // The first call records set_played and queue_remove; the second finds c played and no longer
    // queued, and records set_played alone. That gives the three operations expected below.
    must(store.advance_queue(library.id("c")));
    must(store.advance_queue(library.id("c")));
    const auto ops = library.outbox();
    std::vector<std::string_view> tail;
    // Starting at the earlier outbox size skips the adds and the move, leaving what the two
    // advances recorded.
    for (std::size_t i = before; i < ops.size(); ++i)
        tail.push_back(ops[i].kind.type_name());
    EXPECT_EQ(tail, (std::vector<std::string_view>{"set_played", "queue_remove", "set_played"}));
    // Stops before the indexing below could run past the end.
    ASSERT_EQ(tail.size(), 3u);
    EXPECT_EQ(std::get<OpKind::QueueRemove>(ops[before + 1].kind.change).entry, adds[2].dot());
}

// Runs enqueue, move, advance and toggle on a library that was never enrolled: neither an outbox
// row nor a stored sync state may appear.
TEST(Queue, WithoutSyncOnlyTheTableChanges) {
    ShowLibrary library(kFive);
    Store& store = library.store();
    must(store.enqueue(library.id("a")));
    must(store.enqueue(library.id("b")));
    must(store.reorder_queue(library.id("b"), 0));
    must(store.advance_queue(library.id("b")));
    must(store.toggle_queue(library.id("a")));
    EXPECT_EQ(library.count("sync_outbox"), 0);
    EXPECT_EQ(must(store.sync_meta_value("state")), std::nullopt);
}

TEST(Queue, AnEpisodeTheReplicatedQueueHoldsGetsAnUnlinkedEntry) {
    ShowLibrary library(kFive, "device-a");
    Store& store = library.store();
    // Another device queued episode a; this library has no entry for it yet.
    sync::State state = must(store.load_sync_state());
    // Built and applied by hand under another device's name, so the replicated queue gains the
    // episode while the local table stays empty.
    const sync::Op theirs = new_operation(
        state, "device-b", OpKind{OpKind::QueueAdd{ShowLibrary::key("a"), {{{7, "device-b"}}}}});
    ASSERT_TRUE(state.apply(theirs));
    must(store.save_sync_state(state));

    // Recording another queue_add would put the episode into the replicated queue twice. The local
    // row is still made, but with no link, as its entry was not added by this call.
    must(store.enqueue(library.id("a")));
    EXPECT_EQ(library.value("SELECT sync_entry FROM queue_entries"), std::nullopt);
    EXPECT_TRUE(library.outbox_of("queue_add").empty());
}

// The text splits at the last colon, so a device name may itself contain colons or be empty. The
// counter takes digits with an optional plus sign and must fit 64 unsigned bits:
// 18446744073709551615 is accepted, one more is refused.
TEST(Queue, ParseSyncEntry) {
    const struct {
        const char* text;
        std::optional<sync::Dot> dot;
    } cases[] = {
        {"device-a:12", sync::Dot{"device-a", 12}},
        {"host:with:colons:5", sync::Dot{"host:with:colons", 5}},
        {":7", sync::Dot{"", 7}},
        {"d:+5", sync::Dot{"d", 5}},
        {"d:18446744073709551615", sync::Dot{"d", 18446744073709551615ULL}},
        {"d:18446744073709551616", std::nullopt},
        {"d:", std::nullopt},
        {"d:+", std::nullopt},
        {"d:-1", std::nullopt},
        {"d:1a2", std::nullopt},
        {"d: 1", std::nullopt},
        {"no colon", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_sync_entry(c.text), c.dot) << c.text;
    // The opposite direction: the device name goes in unescaped, which works because parsing looks
    // for the last colon.
    EXPECT_EQ(sync_entry_text({"host:x", 9}), "host:x:9");
}

// Random changes with sync on: the local order always equals the replicated queue mapped through
// each entry's link, and positions stay dense.
TEST(Queue, RandomChangesKeepTheLocalAndReplicatedOrdersEqual) {
    const std::vector<std::string> publishers = {"a", "b", "c", "d", "e", "f", "g", "h"};
    // Fixed seeds make a failure repeatable. Adding or reordering draws from the generator changes
    // the sequence each seed covers.
    for (const unsigned seed : {1u, 2u, 3u}) {
        ShowLibrary library(publishers, "device-a");
        Store& store = library.store();
        std::mt19937 random(seed);
        const auto pick = [&] { return library.id(publishers[random() % publishers.size()]); };
        for (int step = 0; step < 120; ++step) {
            const std::string episode = pick();
            switch (random() % 5) {
                case 0:
                    must(store.enqueue(episode));
                    break;
                case 1:
                    must(store.remove_from_queue(episode));
                    break;
                case 2:
                    must(store.toggle_queue(episode));
                    break;
                case 3:
                    must(store.advance_queue(episode));
                    break;
                case 4:
                    // Moving an episode that is not queued is an error, which must() would not
                    // accept, so such a step does nothing.
                    if (must(store.is_queued(episode))) {
                        // At most eight episodes are queued, so targets up to 9 also exercise
                        // moves past the end.
                        must(store.reorder_queue(episode, random() % 10));
                    }
                    break;
            }
            const sync::State state = must(store.load_sync_state());
            Rows replicated;
            // Replicated entries name an episode by feed and publisher ID, so each is mapped to
            // the local episode ID before the two orders are compared.
            for (const auto& [dot, key] : state.queue()) {
                replicated.push_back({sync_entry_text(dot), library.id(key.publisher_id)});
            }
            // Checked after every step and ending the test at the first mismatch, since later
            // steps would only build on a queue that is already wrong. Seed and step locate the
            // change at fault.
            ASSERT_EQ(library.rows("SELECT sync_entry, episode_id FROM queue_entries "
                                   "ORDER BY position, rowid"),
                      replicated)
                << "seed " << seed << " step " << step;
            // Positions 0, 1, 2 give count 3 and maximum 2 + 1. A gap such as 0, 2 fails the first
            // half (2 against 3), a tie such as 0, 2, 2 the second. For an empty queue max is
            // NULL, and COALESCE turns it into 0.
            ASSERT_EQ(library.value("SELECT count(*) = COALESCE(max(position) + 1, 0) AND "
                                    "count(DISTINCT position) = count(*) FROM queue_entries"),
                      "1");
        }
    }
}

// Each change must read the sync state, which no longer parses, so none may leave a partial result
// in the queue, the outbox or the played flag.
TEST(Queue, ACorruptStoredStateRollsBackTheWholeChange) {
    ShowLibrary library(kFive, "device-a");
    Store& store = library.store();
    must(store.enqueue(library.id("a")));
    must(store.enqueue(library.id("b")));
    // Written through another connection, as this one keeps the state it last wrote.
    library.overwrite_sync_state("{");
    const Rows queue_before = library.rows("SELECT * FROM queue_entries ORDER BY rowid");
    const Rows outbox_before = library.rows("SELECT * FROM sync_outbox");

    // Generic because the four calls return different result types. Success becomes an empty
    // string, which then fails the prefix check.
    const auto error_text = [](const auto& result) {
        return result ? std::string() : result.error().to_string();
    };
    // The changes run one after another on the same library, so each depends on the one before
    // having left everything as it was.
    for (const auto& change : std::vector<std::function<std::string()>>{
             [&] { return error_text(store.enqueue(library.id("c"))); },
             [&] { return error_text(store.remove_from_queue(library.id("a"))); },
             [&] { return error_text(store.advance_queue(library.id("a"))); },
             [&] { return error_text(store.reorder_queue(library.id("b"), 0)); },
         }) {
        EXPECT_TRUE(change().starts_with("stored sync state is corrupt"));
        EXPECT_EQ(library.rows("SELECT * FROM queue_entries ORDER BY rowid"), queue_before);
        EXPECT_EQ(library.rows("SELECT * FROM sync_outbox"), outbox_before);
        // The unreadable text must stay as it is; replacing it with a fresh state would lose the
        // replicated queue.
        EXPECT_EQ(library.value("SELECT value FROM sync_meta WHERE key = 'state'"), "{");
        // Advancing a would set this flag, so it shows that the rollback reaches beyond the queue
        // table.
        EXPECT_EQ(library.value("SELECT played FROM episodes WHERE publisher_id = 'a'"), "0");
    }
}

TEST(Queue, AMoveAfterAnEntryRemovedElsewhereFailsAndChangesNothing) {
    ShowLibrary library(kFive, "device-a");
    Store& store = library.store();
    for (const char* p : {"a", "b"})
        must(store.enqueue(library.id(p)));
    // Another device removed a's replicated entry; the local table has not caught up yet.
    sync::State state = must(store.load_sync_state());
    // The link stored with a's row yields the dot that the other device's removal has to name.
    const auto a_entry = parse_sync_entry(*library.value(
        "SELECT sync_entry FROM queue_entries WHERE episode_id = '" + library.id("a") + "'"));
    ASSERT_TRUE(
        state.apply(new_operation(state, "device-b", OpKind{OpKind::QueueRemove{*a_entry}})));
    must(store.save_sync_state(state));
    const Rows before = queue_rows(library);

    // Position 1 lies behind a, so a's entry becomes the anchor of the move. It is gone from the
    // replicated queue, so the whole move fails, even though the local table still shows a in
    // front.
    const Status moved = store.reorder_queue(library.id("b"), 1);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().to_string(), "queue anchor is not in the sync queue");
    EXPECT_EQ(queue_rows(library), before);
}

TEST(Queue, TwoConnectionsWritingAtOnceBothSucceed) {
    const std::vector<std::string> publishers = {"a", "b", "c", "d", "e", "f"};
    ShowLibrary library(publishers, "device-a");
    // Each thread opens its own store on the same file. What they share of the library object is
    // only its path and the ID map, which is filled in the constructor and merely read afterwards.
    const auto work = [&](std::vector<std::string> mine, std::string session) {
        Store store = must(Store::open(library.path()));
        // Ten rounds toggle each episode on and off five times. The threads use separate episodes,
        // so the end result does not depend on how they interleave, while both keep writing the
        // same queue and sync state.
        for (int round = 0; round < 10; ++round) {
            for (const std::string& p : mine) {
                must(store.toggle_queue(library.id(p)));
                must(store.save_checkpoint(library.id(p), session, 1000 * round, 1.0));
            }
        }
    };
    std::thread first(work, std::vector<std::string>{"a", "b", "c"}, "s1");
    std::thread second(work, std::vector<std::string>{"d", "e", "f"}, "s2");
    // Both threads must be done before the tables are read, and a thread object still joinable at
    // destruction would end the program.
    first.join();
    second.join();
    // Every episode was toggled an even number of times.
    EXPECT_EQ(library.count("queue_entries"), 0);
    // The last round is 9, which saves 1000 * 9; six rows are two threads with three episodes
    // each.
    EXPECT_EQ(library.value("SELECT count(*) FROM playback_checkpoints WHERE position_ms = 9000"),
              "6");
    // A state write lost between the connections could leave an entry here even with the local
    // table empty.
    EXPECT_EQ(must(library.store().load_sync_state()).queue().size(), 0u);
}

}  // namespace
}  // namespace quillora::core
