#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "queue_support.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "sync_harness.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::must;
using testing::ShowLibrary;

const std::vector<std::string> kEpisodes = {"a", "b", "c", "d"};

// Runs the structural backfill in a transaction, as sign-in and the sync pass do.
void structural_backfill(ShowLibrary& library) {
    auto transaction = must(library.store().transaction(sqlite::TransactionMode::Immediate));
    must(library.store().structural_backfill());
    must(transaction.commit());
}

TEST(StructuralBackfill, RecordsSubscriptionsQueueAndPositionsOnce) {
    ShowLibrary library(kEpisodes);
    Store& store = library.store();
    // A second show without a sync identity gets no operation.
    must(store.import_feed("https://other.example/feed.xml",
                           testing::document("Other", {testing::item("x")})));
    must(library.db().execute("UPDATE subscriptions SET sync_id = NULL WHERE title = 'Other'"));
    for (const char* publisher : {"c", "a", "d"})
        must(store.enqueue(library.id(publisher)));
    must(store.save_checkpoint(library.id("b"), "s1", 7000, 1.5));
    must(store.save_checkpoint(library.id("c"), "s2", 0, 1.0));  // at 0: not backfilled

    structural_backfill(library);  // sync off: nothing, and no marker
    EXPECT_EQ(library.count("sync_outbox"), 0);
    EXPECT_EQ(library.value("SELECT value FROM sync_meta WHERE key = 'structural_backfill'"),
              std::nullopt);

    library.enroll("device-a");
    // Another device queued d already: that row stays unlinked.
    sync::State state = must(store.load_sync_state());
    ASSERT_TRUE(state.apply(new_operation(
        state, "device-b", OpKind{OpKind::QueueAdd{ShowLibrary::key("d"), {{{1, "device-b"}}}}})));
    must(store.save_sync_state(state));
    structural_backfill(library);

    std::vector<std::string> types;
    for (const sync::Op& op : library.outbox())
        types.emplace_back(op.kind.type_name());
    EXPECT_EQ(types, (std::vector<std::string>{"subscribe", "queue_add", "queue_add", "checkpoint",
                                               "set_current", "set_current", "set_current"}));
    // The episodes made current here (queued, played) beside the newest, which an import makes
    // current everywhere.
    std::vector<std::string> made_current;
    for (const sync::Op& op : library.outbox_of("set_current")) {
        const auto& current = std::get<OpKind::SetCurrent>(op.kind.change);
        if (current.current) made_current.push_back(current.episode.publisher_id);
    }
    EXPECT_EQ(made_current, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(library.rows("SELECT e.publisher_id, q.sync_entry FROM queue_entries q "
                           "JOIN episodes e ON e.id = q.episode_id ORDER BY q.position"),
              (std::vector<std::vector<std::string>>{
                  {"c", "device-a:2"}, {"a", "device-a:3"}, {"d", "NULL"}}));
    // The replicated queue takes the local order, after what was there.
    std::vector<std::string> replicated;
    for (const auto& [dot, episode] : must(store.load_sync_state()).queue())
        replicated.push_back(episode.publisher_id);
    EXPECT_EQ(replicated, (std::vector<std::string>{"d", "c", "a"}));
    const auto checkpoint =
        std::get<OpKind::Checkpoint>(library.outbox_of("checkpoint")[0].kind.change);
    EXPECT_EQ(checkpoint,
              (OpKind::Checkpoint{ShowLibrary::key("b"), "s1", std::nullopt, true, 7000, 1.5}));

    // "done" stops a second run; any other text lets it run again.
    structural_backfill(library);
    EXPECT_EQ(library.count("sync_outbox"), 7);
    must(store.set_sync_meta_value("structural_backfill", ""));
    structural_backfill(library);
    EXPECT_EQ(library.outbox_of("subscribe").size(), 2u);
    EXPECT_EQ(library.outbox_of("queue_add").size(), 2u);    // the queue is in the state now
    EXPECT_EQ(library.outbox_of("set_current").size(), 3u);  // and so are the current flags
}

TEST(StructuralBackfill, APositionOfAPlayedEpisodeCarriesItsGeneration) {
    ShowLibrary library(kEpisodes, "device-a");
    must(library.store().set_played(library.id("a"), true));
    const sync::Dot generation = library.outbox_of("set_played")[0].dot();
    // A position the replicated state does not know yet.
    must(
        library.db().execute("INSERT INTO playback_checkpoints (episode_id, session_id, "
                             "position_ms, speed) VALUES (?1, 's', 900, 1.0)",
                             library.id("a")));
    structural_backfill(library);
    const auto checkpoints = library.outbox_of("checkpoint");
    ASSERT_EQ(checkpoints.size(), 1u);
    EXPECT_EQ(std::get<OpKind::Checkpoint>(checkpoints[0].kind.change).generation, generation);
    EXPECT_EQ(must(library.store().load_sync_state()).resume_choices(ShowLibrary::key("a")).size(),
              1u);
}

// One step of the structural backfill in a transaction of its own, as the sync pass runs it.
bool backfill_step(Store& store, std::size_t rows) {
    auto transaction = must(store.transaction(sqlite::TransactionMode::Immediate));
    const bool more = must(store.structural_backfill_step(rows));
    must(transaction.commit());
    return more;
}

// "{type} {publisher}" for each operation about an episode, "{type}" for the others, sorted.
std::vector<std::string> described(const std::vector<sync::Op>& ops) {
    std::vector<std::string> lines;
    for (const sync::Op& op : ops) {
        std::string line(op.kind.type_name());
        std::visit(
            [&](const auto& change) {
                if constexpr (requires { change.episode.publisher_id; }) {
                    line += " " + change.episode.publisher_id;
                }
            },
            op.kind.change);
        lines.push_back(std::move(line));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(StructuralBackfill, StepsThatARestartComesBetweenRecordEveryEpisodeOnce) {
    const std::vector<std::string> episodes = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
    // The same library twice: positions, a queue and current flags set while sync was off.
    const auto fill = [&](ShowLibrary& library) {
        Store& store = library.store();
        for (const char* publisher : {"c", "a"})
            must(store.enqueue(library.id(publisher)));
        for (const char* publisher : {"h", "b", "f", "d"})
            must(store.save_checkpoint(library.id(publisher), std::string("s-") + publisher, 9000,
                                       1.0));
        must(store.set_episode_current(library.id("e"), true));
        must(store.set_episode_current(library.id("j"), false));  // the newest
        library.enroll("device-a");
    };
    ShowLibrary whole(episodes);
    fill(whole);
    structural_backfill(whole);
    const std::vector<std::string> expected = described(whole.outbox());
    ASSERT_EQ(std::adjacent_find(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                            [](const std::string& line) { return line.starts_with("checkpoint"); }),
              4);

    ShowLibrary stepped(episodes);
    fill(stepped);
    int steps = 0;
    // The library is opened afresh after every step, as after a restart.
    while (backfill_step(stepped.store(), 2)) {
        ++steps;
        stepped.reopen();
    }
    EXPECT_GE(steps, 6);  // the first, two of positions, five of episodes
    EXPECT_EQ(described(stepped.outbox()), expected);
    EXPECT_EQ(stepped.value("SELECT value FROM sync_meta WHERE key = 'structural_backfill'"),
              "done");
    EXPECT_EQ(stepped.value("SELECT value FROM sync_meta WHERE key = 'structural_backfill_step'"),
              std::nullopt);
    EXPECT_FALSE(backfill_step(stepped.store(), 2));
    EXPECT_EQ(described(stepped.outbox()), expected);
}

TEST(PlayedBackfill, PendingWhileAPlayedEpisodeLiesAboveTheMark) {
    ShowLibrary library(kEpisodes);
    Store& store = library.store();
    EXPECT_FALSE(must(store.played_backfill_pending()));
    must(store.set_played(library.id("b"), true));
    const std::string rowid =
        *library.value("SELECT rowid FROM episodes WHERE id = '" + library.id("b") + "'");

    const struct {
        std::optional<std::string> mark;
        bool pending;
    } cases[] = {
        {std::nullopt, true},
        {"", true},
        {"+", true},
        {"-", true},
        {"x1", true},
        {"-5", true},
        {rowid, false},
        {"+" + rowid, false},
        {"99", false},
        {"+-99", true},
        {"99999999999999999999", true},
    };
    for (const auto& c : cases) {
        must(library.db().execute("DELETE FROM sync_meta WHERE key = 'played_rowid'"));
        if (c.mark) must(store.set_sync_meta_value("played_rowid", *c.mark));
        EXPECT_EQ(must(store.played_backfill_pending()), c.pending) << c.mark.value_or("absent");
    }
}

// A library used without sync enters sync: the other device receives its shows, queue order,
// positions, played episodes and per-show settings through the backfills.
TEST(Backfills, AnExistingLibraryArrivesOnTheOtherDevice) {
    testing::FeedCatalogue catalogue;
    const std::string first = catalogue.add_show(1, {"a", "b", "c", "d"});
    const std::string second = catalogue.add_show(2, {"x", "y"});
    testing::SyncExchange exchange(catalogue);
    testing::SyncPeer& old = exchange.add_peer("device-a", false);
    testing::SyncPeer& other = exchange.add_peer("device-b");

    Store& store = old.store();
    const std::string show = must(store.import_feed(first, catalogue.document_of(first)));
    must(store.import_feed(second, catalogue.document_of(second)));
    for (const char* publisher : {"c", "a", "d"})
        must(store.enqueue(*old.episode(first, publisher)));
    must(store.enqueue(*old.episode(second, "y")));
    must(store.save_checkpoint(*old.episode(first, "b"), "s1", 42000, 1.25));
    must(store.set_played(*old.episode(first, "d"), true));
    must(store.set_played(*old.episode(second, "x"), true));
    ShowSettings settings;
    settings.pinned = true;
    settings.skip_intro_seconds = 30;
    must(store.set_show_settings(show, settings));
    EXPECT_EQ(old.count("sync_outbox"), 0);

    old.enroll(old.device());
    exchange.settle();
    const testing::LibraryTables tables = old.tables();
    EXPECT_EQ(tables.queue.size(), 4u);
    EXPECT_EQ(tables.played.size(), 2u);
    EXPECT_EQ(tables.positions.size(), 1u);
    EXPECT_EQ(tables.settings.size(), 1u);
    EXPECT_EQ(other.tables(), tables);
    EXPECT_EQ(must(other.store().load_sync_state()), must(store.load_sync_state()));
}

}  // namespace
}  // namespace quillora::core
