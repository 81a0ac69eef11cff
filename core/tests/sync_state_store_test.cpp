#include <gtest/gtest.h>

#include <map>
#include <random>
#include <variant>

#include "queue_support.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::must;
using testing::ShowLibrary;
using TransactionMode = sqlite::TransactionMode;

const std::vector<std::string> kEpisodes = {"a", "b", "c", "d"};

// Random changes over a few shows and episodes (the library's own show among them), so that
// episodes are added, changed and removed at the start, the middle and the end of the state.
class RandomChanges {
  public:
    explicit RandomChanges(unsigned seed) : random_(seed) {}

    OpKind next(const sync::State& state, const std::string& device) {
        const std::uint32_t s = pick(3);
        const sync::ShowKey show = s == 0 ? std::string(testing::kShowFeed)
                                          : "https://show-" + std::to_string(s) + ".example/feed";
        const sync::EpisodeKey episode{
            show, s == 0 ? kEpisodes[pick(4)] : "episode-" + std::to_string(pick(6))};
        switch (pick(9)) {
            case 0:
                return {OpKind::Subscribe{show, "Show title " + std::to_string(pick(100))}};
            case 1:
                return {OpKind::Unsubscribe{show}};
            case 2:
                return {OpKind::SetShowSetting{show, {sync::ShowSetting::PlaybackSpeed{1.25}}}};
            case 3:
                return {OpKind::SetCurrent{episode, pick(2) == 0}};
            case 4:
                return {OpKind::SetSaved{episode, pick(2) == 0}};
            case 5:
                return {OpKind::Checkpoint{episode, "session-" + std::to_string(pick(2)),
                                           state.generation(episode), pick(2) == 0,
                                           1000u * pick(5000), 1.5}};
            case 6:
                return {OpKind::QueueAdd{episode, sync::Position{{{1 + pick(1000), device}}}}};
            default:
                return {OpKind::SetPlayed{episode, pick(2) == 0}};
        }
    }

    std::uint32_t pick(std::uint32_t bound) {
        return std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
    }

  private:
    std::mt19937 random_;
};

// Everything merged into the library, in the order it was merged: this device's operations (by
// seq; their latest text, since a checkpoint operation may be amended while it waits), pages of
// another device's operations, and snapshots, each followed by this device's operations that were
// waiting in the outbox when it was loaded.
class History {
  public:
    struct Local {
        std::uint64_t seq;
    };
    struct Snapshot {
        sync::State state;
        std::vector<std::uint64_t> outbox;
    };

    // Takes in this device's operations as the outbox holds them now.
    void read_outbox(ShowLibrary& library) {
        for (sync::Op& op : library.outbox()) {
            const std::uint64_t seq = op.seq;
            if (!local_.contains(seq)) events_.push_back(Local{seq});
            local_.insert_or_assign(seq, std::move(op));
        }
    }
    void remote(const sync::Op& op) { events_.push_back(op); }
    void snapshot(sync::State state, std::vector<std::uint64_t> outbox) {
        events_.push_back(Snapshot{std::move(state), std::move(outbox)});
    }

    // Replays every event on the empty state; `local_up_to` leaves out this device's operations
    // above it (a server's view).
    sync::State replay(std::uint64_t local_up_to = UINT64_MAX) const {
        sync::State state;
        const auto apply = [&](const sync::Op& op) {
            auto applied = state.apply(op);
            EXPECT_TRUE(applied.has_value()) << applied.error().debug_text();
        };
        for (const auto& event : events_) {
            if (const auto* local = std::get_if<Local>(&event)) {
                if (local->seq <= local_up_to) apply(local_.at(local->seq));
            } else if (const auto* op = std::get_if<sync::Op>(&event)) {
                apply(*op);
            } else {
                const auto& snapshot = std::get<Snapshot>(event);
                state = snapshot.state;
                for (std::uint64_t seq : snapshot.outbox) {
                    if (seq <= local_up_to) apply(local_.at(seq));
                }
            }
        }
        return state;
    }

  private:
    std::map<std::uint64_t, sync::Op> local_;
    std::vector<std::variant<Local, sync::Op, Snapshot>> events_;
};

// What the sync pass does with a pulled page: the loaded state with the page applied, saved.
void merge_page(Store& store, const std::vector<sync::Op>& page, bool commit) {
    auto transaction = must(store.transaction(TransactionMode::Deferred));
    sync::State state = must(store.load_sync_state());
    for (const sync::Op& op : page)
        ASSERT_TRUE(state.apply(op).has_value());
    must(store.save_sync_state(state));
    if (commit) must(transaction.commit());
}

// What loading a snapshot does: the snapshot's state with this device's outbox applied, saved.
// `db` is the test's own connection on the library, for reading the outbox.
std::vector<std::uint64_t> load_snapshot(Store& store, sqlite::Connection& db,
                                         const sync::State& snapshot) {
    auto transaction = must(store.transaction(TransactionMode::Deferred));
    sync::State state = snapshot;
    std::vector<std::uint64_t> seqs;
    for (const auto& row : testing::rows(db, "SELECT op_json FROM sync_outbox ORDER BY seq")) {
        const sync::Op op = must(sync::read_op_json(row[0]));
        EXPECT_TRUE(state.apply(op).has_value());
        seqs.push_back(op.seq);
    }
    must(store.save_sync_state(state));
    must(transaction.commit());
    return seqs;
}

// Makes every merge of a pulled page that moves the cursor to an odd number fail at its end, after
// the page was merged and kept, as an interrupted transaction would.
void fail_pages_at_odd_cursors(ShowLibrary& library) {
    testing::exec(library.db(), R"sql(
CREATE TRIGGER fail_odd_cursor_insert BEFORE INSERT ON sync_meta
WHEN new.key = 'cursor' AND CAST(new.value AS INTEGER) % 2 = 1
BEGIN SELECT RAISE(ABORT, 'interrupted'); END;
CREATE TRIGGER fail_odd_cursor_update BEFORE UPDATE ON sync_meta
WHEN new.key = 'cursor' AND CAST(new.value AS INTEGER) % 2 = 1
BEGIN SELECT RAISE(ABORT, 'interrupted'); END;
)sql");
}

std::uint64_t handed_seq(ShowLibrary& library) {
    const auto mark = library.value("SELECT value FROM sync_meta WHERE key = 'outbox_handed'");
    return mark ? std::stoull(mark->substr(mark->find(':') + 1)) : 0;
}

// Random local changes, checkpoint saves (amending their session's operation or recording a new
// one), sync pass reads and acknowledgements, pulled pages (merged whole, or kept as merged
// operations of the tail), folds of the tail into the row and snapshots, on two connections, with
// some transactions rolled back: after every step both connections load exactly what replaying
// the whole history gives, a third that reads only now and then loads it too, and the stored row
// reads as a state.
TEST(SyncStateStore, LoadingAlwaysGivesTheReplayedHistory) {
    ShowLibrary library(kEpisodes, "device-a");
    fail_pages_at_odd_cursors(library);
    Store& store = library.store();
    Store other = must(Store::open(library.path()));
    Store lagging = must(Store::open(library.path()));
    RandomChanges changes(20240611);
    std::uint64_t cursor = 0;
    std::size_t pulled = 0;
    History history;
    history.read_outbox(library);
    std::uint64_t remote_seq = 0;
    const auto remote_op = [&](Store& reader) {
        sync::Op op;
        op.id = "remote-" + std::to_string(remote_seq + 1);
        op.device = "device-b";
        op.seq = ++remote_seq;
        if (op.seq > 1) op.context.set("device-b", op.seq - 1);
        op.wall_time_ms = 1'700'000'000'000 + op.seq;
        op.kind = changes.next(must(reader.load_sync_state()), "device-b");
        return op;
    };

    std::size_t acked = 0;
    std::size_t folds = 0;
    std::size_t snapshots = 0;
    std::size_t most_episodes = 0;
    for (int step = 0; step < 700; ++step) {
        Store& writer = changes.pick(3) == 0 ? other : store;
        const std::uint32_t what = changes.pick(22);
        if (what < 9) {  // local changes, one in nine rolled back
            auto transaction = must(writer.transaction(TransactionMode::Immediate));
            must(writer.record_operation(changes.next(must(writer.load_sync_state()), "device-a")));
            if (changes.pick(9) != 0) must(transaction.commit());
        } else if (what < 14) {  // checkpoint saves
            must(writer.save_checkpoint(library.id(kEpisodes[changes.pick(2)]),
                                        "session-" + std::to_string(changes.pick(2)),
                                        1000 * changes.pick(1000), 1.0 + 0.25 * changes.pick(4)));
        } else if (what < 16) {  // a sync pass sends and the server acknowledges
            must(writer.pending_operations(1 + changes.pick(40)));
            const std::uint64_t handed = handed_seq(library);
            if (handed > 0) acked += must(writer.mark_operations_acked(1 + changes.pick(handed)));
        } else if (what < 17) {  // a pulled page merged as the sync pass merges it
            std::vector<sync::Op> page;
            for (std::uint32_t n = 1 + changes.pick(6); n > 0; --n) {
                sync::Op op = remote_op(writer);
                // The library's own show stays, so that its episodes can take checkpoints.
                while (const auto* gone = std::get_if<OpKind::Unsubscribe>(&op.kind.change)) {
                    if (gone->show != testing::kShowFeed) break;
                    op.kind = changes.next(must(writer.load_sync_state()), "device-b");
                }
                page.push_back(std::move(op));
            }
            const bool interrupted = changes.pick(6) == 0;
            const auto merged =
                writer.apply_remote_operations(page, cursor + (interrupted ? 1 : 2));
            if (interrupted) {
                ASSERT_FALSE(merged) << "step " << step;
                remote_seq -= page.size();
            } else {
                cursor += 2;
                ASSERT_TRUE(merged) << merged.error().to_string();
                ASSERT_EQ(merged->applied, page.size());
                for (const sync::Op& op : page)
                    history.remote(op);
                ++pulled;
            }
        } else if (what < 19) {  // a whole merged state saved
            std::vector<sync::Op> page;
            for (std::uint32_t n = changes.pick(4); n > 0; --n)
                page.push_back(remote_op(writer));
            const bool commit = changes.pick(6) != 0;
            merge_page(writer, page, commit);
            if (commit) {
                for (const sync::Op& op : page)
                    history.remote(op);
            } else {
                remote_seq -= page.size();
            }
        } else if (what >= 20) {  // the tail folded into the row
            const auto generation = must(writer.sync_meta_value("state_generation"));
            must(writer.fold_sync_state_tail(true));
            if (must(writer.sync_meta_value("state_generation")) != generation) ++folds;
        } else {  // a snapshot: the server's view of this device's acknowledged operations
            const auto acked_up_to = library.value("SELECT min(seq) - 1 FROM sync_outbox");
            sync::State server =
                history.replay(acked_up_to ? std::stoull(*acked_up_to) : UINT64_MAX);
            const sync::Op extra = remote_op(writer);
            ASSERT_TRUE(server.apply(extra).has_value());
            history.remote(extra);
            history.snapshot(server, load_snapshot(writer, library.db(), server));
            ++snapshots;
        }
        history.read_outbox(library);

        const sync::State expected = history.replay();
        ASSERT_EQ(must(store.load_sync_state()), expected) << "step " << step;
        ASSERT_EQ(must(other.load_sync_state()), expected) << "step " << step;
        if (step % 7 == 0) {
            ASSERT_EQ(must(lagging.load_sync_state()), expected) << "step " << step;
        }
        if (const auto text = must(store.sync_meta_value("state"))) {
            ASSERT_TRUE(sync::read_state_json(*text).has_value()) << "step " << step;
        }
        most_episodes = std::max(most_episodes, expected.episodes.size());
    }
    EXPECT_GT(most_episodes, 10u);
    EXPECT_GT(acked, 20u);
    EXPECT_GT(folds, 20u);
    EXPECT_GT(snapshots, 5u);
    EXPECT_GT(pulled, 20u);
    // A third connection, reading everything afresh, agrees too.
    EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), history.replay());
}

// The number of this device's operations the stored row holds.
std::uint64_t row_counter(Store& store) {
    const auto text = must(store.sync_meta_value("state"));
    return text ? must(sync::read_state_json(*text)).version.get("device-a") : 0;
}

OpKind played(int episode) {
    return OpKind{OpKind::SetPlayed{{testing::kShowFeed, std::to_string(episode)}, true}};
}

// A local change only appends its operation. The background fold takes the tail into the row once
// it passes its bound; without one, a local change folds it only far past that bound.
TEST(SyncStateStore, TheRowIsWrittenWhenTheTailGrowsLong) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    const auto ops_until_folded = [&](bool background) {
        const std::uint64_t start = row_counter(store);
        std::uint64_t seq = must(store.load_sync_state()).version.get("device-a");
        std::uint64_t recorded = 0;
        while (row_counter(store) == start) {
            seq = must(store.record_operation(played(static_cast<int>(seq % 4))))->seq;
            ++recorded;
            if (background) must(store.fold_sync_state_tail());
            EXPECT_LT(recorded, 5000u);
            if (recorded >= 5000) break;
        }
        EXPECT_EQ(row_counter(store), seq);
        EXPECT_EQ(library.count("sync_outbox"), static_cast<int>(seq));
        EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()),
                  must(store.load_sync_state()));
        return recorded;
    };
    const std::uint64_t background = ops_until_folded(true);
    EXPECT_GT(background, 100u);
    EXPECT_GE(ops_until_folded(false), 3 * background);
}

// Pulled pages only append their operations to the tail, between this device's own operations;
// the row takes them all in once the tail passes its bound and the background folds it. The rows
// it took in stay beside it until the next fold, for readers of the row before. Every reader, a
// reopened store among them, loads the same state all along.
TEST(SyncStateStore, PulledPagesStayInTheTailUntilItPassesItsBound) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Store reader = must(Store::open(library.path()));
    sync::State remote = must(store.load_sync_state());
    std::uint64_t cursor = 0;
    int merged = 0;
    const auto merge_until_folded = [&] {
        const auto generation = must(store.sync_meta_value("state_generation"));
        while (must(store.sync_meta_value("state_generation")) == generation) {
            std::vector<sync::Op> page;
            for (int n = 0; n < 10; ++n) {
                // The other device and this one change the same flags in turn.
                page.push_back(new_operation(remote, "device-b", played(merged % 7)));
                ASSERT_TRUE(remote.apply(page.back()).has_value());
                ++merged;
            }
            must(store.apply_remote_operations(page, ++cursor));
            must(store.record_operation(OpKind{OpKind::SetPlayed{
                {testing::kShowFeed, std::to_string(merged % 7)}, merged % 3 == 0}}));
            must(store.fold_sync_state_tail());
            const sync::State loaded = must(store.load_sync_state());
            ASSERT_EQ(must(reader.load_sync_state()), loaded);
            ASSERT_EQ(must(must(Store::open(library.path())).load_sync_state()), loaded);
            ASSERT_LT(merged, 2000);
        }
    };
    merge_until_folded();
    EXPECT_GT(merged, 100);
    EXPECT_EQ(library.count("sync_state_tail"), merged);
    const int first_fold = merged;
    merge_until_folded();
    // The second fold deleted what the row before it held, and kept the rows it took in itself.
    EXPECT_EQ(library.count("sync_state_tail"), merged - first_fold);
    EXPECT_EQ(library.value("SELECT min(id) FROM sync_state_tail"), std::to_string(first_fold + 1));
    const sync::State loaded = must(store.load_sync_state());
    EXPECT_EQ(loaded.version.get("device-b"), static_cast<std::uint64_t>(merged));
    EXPECT_EQ(row_counter(store), loaded.version.get("device-a"));
    EXPECT_EQ(must(reader.load_sync_state()), loaded);
    EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), loaded);
}

// Acknowledged operations leave the outbox without a write of the row: those the row lacks stay
// in its tail among the merged rows, so every reader, one that kept the state from before among
// them, loads what it did.
TEST(SyncStateStore, AcknowledgedOperationsStayInTheTailUntilTheRowHoldsThem) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Store reader = must(Store::open(library.path()));
    must(store.save_sync_state(must(store.load_sync_state())));
    const std::uint64_t folded = row_counter(store);
    ASSERT_GT(folded, 0u);
    for (int e = 0; e < 5; ++e)
        must(store.record_operation(played(e)));
    const sync::State before = must(store.load_sync_state());
    ASSERT_EQ(must(reader.load_sync_state()), before);
    const std::uint64_t last = before.version.get("device-a");
    ASSERT_EQ(last, folded + 5);

    const auto generation = must(store.sync_meta_value("state_generation"));
    ASSERT_TRUE(generation);
    EXPECT_EQ(must(store.mark_operations_acked(folded)), folded);
    EXPECT_EQ(library.count("sync_state_tail"), 0);
    EXPECT_EQ(must(store.mark_operations_acked(last - 2)), 3u);
    EXPECT_EQ(must(store.sync_meta_value("state_generation")), generation);
    EXPECT_EQ(row_counter(store), folded);
    EXPECT_EQ(library.count("sync_outbox"), 2);
    EXPECT_EQ(library.count("sync_state_tail"), 3);
    EXPECT_EQ(must(store.load_sync_state()), before);
    EXPECT_EQ(must(reader.load_sync_state()), before);
    EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), before);

    // Folded, then acknowledged up to the end: the reader that kept the row before still finds the
    // operations it lacks, and the moved rows the new row holds are skipped.
    must(store.record_operation(played(1)));
    must(store.fold_sync_state_tail(true));
    EXPECT_EQ(row_counter(store), last + 1);
    EXPECT_EQ(must(store.mark_operations_acked(last + 1)), 3u);
    EXPECT_EQ(library.count("sync_outbox"), 0);
    const sync::State after = must(store.load_sync_state());
    EXPECT_EQ(after.version.get("device-a"), last + 1);
    EXPECT_EQ(must(reader.load_sync_state()), after);
    EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), after);
}

// A checkpoint operation already in the row is not amended, as that would mean writing the whole
// row: the next save records a new operation, and the one after that amends it.
TEST(SyncStateStore, SavesAfterAFoldRecordANewCheckpointOperation) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Store reader = must(Store::open(library.path()));
    const std::string a = library.id("a");
    must(store.save_checkpoint(a, "s1", 1000, 1.0));
    must(store.save_checkpoint(a, "s1", 2000, 1.0));
    EXPECT_EQ(library.outbox_of("checkpoint").size(), 1u);
    EXPECT_EQ(
        must(reader.load_sync_state()).resume_choices(ShowLibrary::key("a")).at(0).position_ms,
        2000u);

    must(store.save_sync_state(must(store.load_sync_state())));
    must(store.save_checkpoint(a, "s1", 3000, 1.0));
    must(store.save_checkpoint(a, "s1", 4000, 1.5));
    const auto ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(std::get<OpKind::Checkpoint>(ops[1].kind.change).position_ms, 4000u);
    EXPECT_FALSE(std::get<OpKind::Checkpoint>(ops[1].kind.change).start);
    for (Store* s : {&store, &reader}) {
        const auto choice = must(s->load_sync_state()).resume_choices(ShowLibrary::key("a")).at(0);
        EXPECT_EQ(choice.position_ms, 4000u);
        EXPECT_EQ(choice.speed, 1.5);
    }
}

// A saved state that counts fewer of this device's operations than the outbox holds gets the rest
// applied over it, on this connection as on any other.
TEST(SyncStateStore, ASavedStateGetsTheOutboxAboveItsCounter) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    const sync::State base = must(store.load_sync_state());
    must(store.record_operation(played(1)));
    must(store.record_operation(played(2)));
    const sync::State full = must(store.load_sync_state());
    must(store.save_sync_state(must(store.load_sync_state())));
    must(store.save_sync_state(base));
    EXPECT_EQ(must(store.load_sync_state()), full);
    EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), full);
}

TEST(SyncStateStore, AnOperationOfTheTailThatDoesNotApplyIsReported) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.record_operation(played(1)));
    must(store.record_operation(played(2)));
    // The first operation of the tail goes, so the second one comes too early.
    testing::exec(library.db(),
                  "DELETE FROM sync_outbox WHERE seq = (SELECT min(seq) FROM sync_outbox "
                  "WHERE op_json LIKE '%set_played%')");
    auto loaded = must(Store::open(library.path())).load_sync_state();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(
        loaded.error().to_string().starts_with("stored sync state is corrupt: outbox "
                                               "operation "))
        << loaded.error().to_string();
}

// A copy read ahead of a write is caught up by the write with what other connections wrote in
// between: a row written whole and then an operation appended to it.
TEST(SyncStateStore, AStateReadAheadIsCaughtUpByTheWrite) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    const std::uint64_t first = must(store.record_operation(played(1)))->seq;
    Store other = must(Store::open_existing(library.path()));
    must(store.read_sync_state_ahead());
    must(other.save_sync_state(must(other.load_sync_state())));
    must(other.record_operation(played(2)));
    must(store.read_sync_state_ahead());
    must(other.record_operation(played(3)));

    const auto op = must(store.record_operation(played(4)));
    ASSERT_TRUE(op);
    EXPECT_EQ(op->seq, first + 3);
    EXPECT_EQ(op->context.get("device-a"), first + 2);
    const sync::State state = must(store.load_sync_state());
    for (int episode = 1; episode <= 4; ++episode)
        EXPECT_TRUE(state.is_played({testing::kShowFeed, std::to_string(episode)})) << episode;
    EXPECT_EQ(state, must(other.load_sync_state()));

    // Inside a transaction, and with sync off, it reads nothing and fails nothing.
    auto transaction = must(store.transaction(TransactionMode::Immediate));
    must(store.read_sync_state_ahead());
    must(transaction.commit());
    testing::exec(library.db(), "DELETE FROM sync_meta WHERE key = 'device_id'");
    must(store.read_sync_state_ahead());
}

}  // namespace
}  // namespace quillora::core
