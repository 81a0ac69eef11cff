#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

#include "queue_support.hpp"
#include "quillora/core/outbox/outbox.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::must;
using testing::ShowLibrary;
using Rows = std::vector<std::vector<std::string>>;

const std::vector<std::string> kThree = {"a", "b", "c"};

const OpKind::Checkpoint& checkpoint_of(const sync::Op& op) {
    return std::get<OpKind::Checkpoint>(op.kind.change);
}

TEST(Checkpoints, SavesOnlyValidCheckpoints) {
    ShowLibrary library(kThree);
    Store& store = library.store();
    const std::string a = library.id("a");
    EXPECT_EQ(must(store.resume_position(a)), std::nullopt);

    must(store.save_checkpoint(a, "s", 0, 0.5));
    must(store.save_checkpoint(a, "s", 1500, 3.0));
    EXPECT_EQ(must(store.resume_position(a)), 1500);

    const struct {
        const char* session;
        int64_t position;
        double speed;
    } refused[] = {
        {"s", 10, 0.49},
        {"s", 10, 3.01},
        {"s", 10, std::numeric_limits<double>::infinity()},
        {"s", 10, std::nan("")},
        {"s", -1, 1.0},
        {"", 10, 1.0},
    };
    for (const auto& c : refused) {
        const Status saved = store.save_checkpoint(a, c.session, c.position, c.speed);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().to_string(), "invalid playback checkpoint");
    }
    EXPECT_EQ(library.rows("SELECT session_id, position_ms, speed FROM playback_checkpoints"),
              (Rows{{"s", "1500", "3"}}));

    EXPECT_FALSE(store.save_checkpoint("no-such-episode", "s", 10, 1.0));
    EXPECT_EQ(library.count("playback_checkpoints"), 1);
    EXPECT_FALSE(library.store().in_transaction());
}

TEST(Checkpoints, ANewSessionMakesTheEpisodeCurrentAgain) {
    ShowLibrary library(kThree);
    Store& store = library.store();
    const std::string a = library.id("a");
    const auto current = [&] {
        return library.value("SELECT current FROM episodes WHERE id = '" + a + "'");
    };
    const auto archive = [&] { testing::exec(library.db(), "UPDATE episodes SET current = 0"); };

    archive();
    must(store.save_checkpoint(a, "first", 10, 1.0));
    EXPECT_EQ(current(), "1");
    archive();
    must(store.save_checkpoint(a, "first", 20, 1.0));
    EXPECT_EQ(current(), "0");
    must(store.save_checkpoint(a, "second", 30, 1.0));
    EXPECT_EQ(current(), "1");
}

TEST(Checkpoints, SavesOfOneSessionFoldIntoItsPendingOperation) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    const std::string a = library.id("a");
    must(store.save_checkpoint(a, "s1", 1000, 1.0));
    const sync::Op first = library.outbox_of("checkpoint").at(0);
    must(store.save_checkpoint(a, "s1", 5000, 1.5));

    const auto ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].seq, first.seq);
    // Under a new id, in the row too: a copy of this library may have sent the operation as first
    // written, and a server must not take the folded one for a resend of it.
    EXPECT_NE(ops[0].id, first.id);
    EXPECT_EQ(
        library.value("SELECT op_id FROM sync_outbox WHERE seq = " + std::to_string(first.seq)),
        ops[0].id);
    EXPECT_GE(ops[0].wall_time_ms, first.wall_time_ms);
    EXPECT_EQ(checkpoint_of(ops[0]),
              (OpKind::Checkpoint{ShowLibrary::key("a"), "s1", std::nullopt, true, 5000, 1.5}));

    const sync::State state = must(store.load_sync_state());
    const auto choices = state.resume_choices(ShowLibrary::key("a"));
    ASSERT_EQ(choices.size(), 1u);
    EXPECT_EQ(choices[0].position_ms, 5000u);
    EXPECT_EQ(choices[0].speed, 1.5);
    EXPECT_EQ(must(store.sync_meta_value("local_playback_selection_rank")),
              std::to_string(state.version.total()));

    // Another session, or another episode in the same session, records its own operation.
    must(store.save_checkpoint(a, "s2", 100, 1.0));
    must(store.save_checkpoint(library.id("b"), "s2", 200, 1.0));
    const auto more = library.outbox_of("checkpoint");
    ASSERT_EQ(more.size(), 3u);
    EXPECT_TRUE(checkpoint_of(more[1]).start);
    EXPECT_EQ(checkpoint_of(more[2]).episode, ShowLibrary::key("b"));
}

// A session's pending operation keeps the stamp it was recorded with. Once something newer stands
// above it in the merged state (another session heard since, a played mark that ended the
// sessions), a save of that session is a new operation: folded into the old one it would stay
// below, and the session this device last heard, which its own row shows, would not be the one
// the merged state offers to resume.
TEST(Checkpoints, ASessionHeardAgainAfterSomethingNewerRecordsANewOperation) {
    const struct {
        const char* name;
        std::function<void(Store&, const std::string&)> between;
    } cases[] = {
        {"another session",
         [](Store& store, const std::string& episode) {
             must(store.save_checkpoint(episode, "s2", 2000, 1.0));
         }},
        {"a played mark",
         [](Store& store, const std::string& episode) { must(store.set_played(episode, true)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ShowLibrary library(kThree, "device-a");
        Store& store = library.store();
        const std::string a = library.id("a");
        must(store.save_checkpoint(a, "s1", 1000, 1.0));
        c.between(store, a);
        must(store.save_checkpoint(a, "s1", 2500, 1.0));
        const std::size_t recorded = library.outbox_of("checkpoint").size();
        // The saves after that fold into the new operation.
        must(store.save_checkpoint(a, "s1", 3000, 1.25));
        EXPECT_EQ(library.outbox_of("checkpoint").size(), recorded);

        EXPECT_EQ(library.rows("SELECT session_id, position_ms FROM playback_checkpoints"),
                  (Rows{{"s1", "3000"}}));
        const auto choices = must(store.load_sync_state()).resume_choices(ShowLibrary::key("a"));
        ASSERT_FALSE(choices.empty());
        EXPECT_EQ(choices[0].session, "s1");
        EXPECT_EQ(choices[0].position_ms, 3000u);
        EXPECT_EQ(choices[0].speed, 1.25);
        // The state read afresh from the file says the same as the connection's own copy.
        Store other = must(Store::open(library.path()));
        EXPECT_EQ(must(other.load_sync_state()), must(store.load_sync_state()));
    }
}

// A sync pass reads the outbox with pending_operations and deletes what the server acknowledges.
// A save made after that read must not change a row the pass took, or its position would be lost
// with the row.
TEST(Checkpoints, OperationsTakenByASyncPassAreNeverAmended) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    const std::string a = library.id("a");
    must(store.save_checkpoint(a, "s1", 1000, 1.0));
    const std::vector<sync::Op> sent = must(store.pending_operations(400));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(checkpoint_of(sent.back()).position_ms, 1000u);

    must(store.save_checkpoint(a, "s1", 2000, 1.0));
    must(store.save_checkpoint(a, "s1", 3000, 1.0));
    auto ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], sent.back());
    // The newer saves fold into one new operation of the same session, which starts nothing.
    EXPECT_EQ(checkpoint_of(ops[1]),
              (OpKind::Checkpoint{ShowLibrary::key("a"), "s1", std::nullopt, false, 3000, 1.0}));

    // The server acknowledges what was sent; the newer position still waits to go.
    must(store.mark_operations_acked(sent.back().seq));
    ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(checkpoint_of(ops[0]).position_ms, 3000u);
    // That operation was never handed to a pass, so the next saves amend it.
    must(store.save_checkpoint(a, "s1", 4000, 1.0));
    must(store.save_checkpoint(a, "s1", 5000, 1.0));
    ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(checkpoint_of(ops[0]).position_ms, 5000u);
    EXPECT_EQ(must(store.load_sync_state()).resume_choices(ShowLibrary::key("a")).at(0).position_ms,
              5000u);
}

// Saves fold into the session's operation until a pass takes it. The pass's mark names that very
// operation, which must stay as it was sent; the next save starts a new one.
TEST(Checkpoints, TheOperationAtTheHandedMarkIsNeverAmended) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    const std::string a = library.id("a");
    must(store.save_checkpoint(a, "s1", 1000, 1.0));
    must(store.save_checkpoint(a, "s1", 2000, 1.0));
    const std::vector<sync::Op> sent = must(store.pending_operations(400));
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(checkpoint_of(sent.back()).position_ms, 2000u);

    must(store.save_checkpoint(a, "s1", 3000, 1.0));
    const auto ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0], sent.back());
    EXPECT_EQ(checkpoint_of(ops[1]),
              (OpKind::Checkpoint{ShowLibrary::key("a"), "s1", std::nullopt, false, 3000, 1.0}));
    EXPECT_EQ(must(store.load_sync_state()).resume_choices(ShowLibrary::key("a")).at(0).position_ms,
              3000u);
}

// The audio thread and the main thread save checkpoints of the same session on their own
// connections, while a sync pass takes and acknowledges operations on a third.
TEST(Checkpoints, ConnectionsFoldIntoTheSameOperation) {
    ShowLibrary library(kThree, "device-a");
    const std::string a = library.id("a");
    Store audio = must(Store::open(library.path()));
    Store main = must(Store::open(library.path()));
    Store& sync_pass = library.store();

    must(audio.save_checkpoint(a, "s1", 1000, 1.0));
    must(main.save_checkpoint(a, "s1", 2000, 1.0));
    must(audio.save_checkpoint(a, "s1", 3000, 1.0));
    auto ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(checkpoint_of(ops[0]).position_ms, 3000u);

    const auto sent = must(sync_pass.pending_operations(400));
    must(main.save_checkpoint(a, "s1", 4000, 1.0));
    must(audio.save_checkpoint(a, "s1", 5000, 1.0));
    must(sync_pass.mark_operations_acked(sent.back().seq));
    must(main.save_checkpoint(a, "s1", 6000, 1.0));
    must(audio.save_checkpoint(a, "s1", 7000, 1.0));
    // The 5000 operation was never handed to the pass: the later saves, on either connection,
    // fold into it.
    ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(checkpoint_of(ops[0]).position_ms, 7000u);
    EXPECT_FALSE(checkpoint_of(ops[0]).start);
    for (Store* connection : {&audio, &main, &sync_pass}) {
        EXPECT_EQ(must(connection->load_sync_state())
                      .resume_choices(ShowLibrary::key("a"))
                      .at(0)
                      .position_ms,
                  7000u);
    }
}

TEST(Checkpoints, TheHandedMarkBelongsToItsDevice) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    const std::string a = library.id("a");
    must(store.save_checkpoint(a, "s1", 1000, 1.0));
    must(store.pending_operations(400));
    EXPECT_EQ(must(store.sync_meta_value("outbox_handed")),
              "device-a:" + std::to_string(must(store.load_sync_state()).version.get("device-a")));

    // A mark of another device identity leaves this device's operations free to amend.
    must(store.set_sync_meta_value("outbox_handed", "device-z:99"));
    must(store.save_checkpoint(a, "s1", 2000, 1.0));
    EXPECT_EQ(library.outbox_of("checkpoint").size(), 1u);
    // A mark that does not read protects everything until a pass writes it again.
    must(store.set_sync_meta_value("outbox_handed", "garbage"));
    must(store.save_checkpoint(a, "s1", 3000, 1.0));
    EXPECT_EQ(library.outbox_of("checkpoint").size(), 2u);
    must(store.pending_operations(400));
    must(store.save_checkpoint(a, "s2", 1, 1.0));
    must(store.save_checkpoint(a, "s2", 2, 1.0));
    EXPECT_EQ(library.outbox_of("checkpoint").size(), 3u);
}

TEST(Checkpoints, AnOutboxRowThatDoesNotReadIsPassedOver) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    must(store.save_checkpoint(library.id("a"), "s1", 1000, 1.0));
    // The stored state takes the operation in, so that only the checkpoint bookkeeping reads its
    // outbox row (a broken row of the tail leaves the state unreadable, as a test below shows).
    must(store.save_sync_state(must(store.load_sync_state())));
    testing::exec(library.db(),
                  "UPDATE sync_outbox SET op_json = substr(op_json, 1, length(op_json) - 1) "
                  "WHERE op_json LIKE '%checkpoint%'");
    const Rows broken = library.rows("SELECT * FROM sync_outbox WHERE op_json LIKE '%checkpoint%'");
    must(store.save_checkpoint(library.id("a"), "s1", 2000, 1.0));
    const auto ops = library.outbox_of("checkpoint");
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(checkpoint_of(ops[0]).position_ms, 2000u);
    EXPECT_EQ(library.rows("SELECT * FROM sync_outbox WHERE seq = " + broken[0][0]), broken);
}

TEST(Checkpoints, WithoutSyncOrSyncIdentityOnlyTheRowChanges) {
    ShowLibrary unsynced(kThree);
    must(unsynced.store().save_checkpoint(unsynced.id("a"), "s", 10, 1.0));
    EXPECT_EQ(unsynced.count("sync_outbox"), 0);
    EXPECT_EQ(must(unsynced.store().sync_meta_value("local_playback_selection_rank")),
              std::nullopt);

    ShowLibrary no_identity(kThree, "device-a");
    testing::exec(no_identity.db(), "UPDATE subscriptions SET sync_id = NULL");
    const auto outbox = no_identity.count("sync_outbox");
    must(no_identity.store().save_checkpoint(no_identity.id("a"), "s", 10, 1.0));
    EXPECT_EQ(no_identity.count("sync_outbox"), outbox);
    EXPECT_EQ(must(no_identity.store().sync_meta_value("local_playback_selection_rank")),
              std::nullopt);
    EXPECT_EQ(must(no_identity.store().resume_position(no_identity.id("a"))), 10);
}

TEST(Checkpoints, ACorruptStoredStateRollsBackTheSave) {
    ShowLibrary library(kThree, "device-a");
    Store& store = library.store();
    must(store.save_checkpoint(library.id("a"), "s1", 1000, 1.0));
    library.overwrite_sync_state("[");
    testing::exec(library.db(), "UPDATE episodes SET current = 0");
    const Rows outbox = library.rows("SELECT * FROM sync_outbox");

    for (const char* session : {"s1", "s2"}) {
        const Status saved = store.save_checkpoint(library.id("a"), session, 2000, 1.0);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().to_string().starts_with("stored sync state is corrupt"));
        EXPECT_EQ(library.rows("SELECT session_id, position_ms, current FROM playback_checkpoints "
                               "JOIN episodes ON id = episode_id"),
                  (Rows{{"s1", "1000", "0"}}));
        EXPECT_EQ(library.rows("SELECT * FROM sync_outbox"), outbox);
    }
}

// Continue lists the episodes heard last first, in the order they were heard here, even when the
// clock is set back between two of them (after a dual boot, by a time server): a stamp never goes
// below the newest one stored, and keeps the stored form, UTC to the millisecond.
TEST(Checkpoints, ContinueKeepsTheOrderOfListeningWhenTheClockIsSetBack) {
    ShowLibrary library(kThree);
    Store& store = library.store();
    const auto now = std::chrono::system_clock::now();
    auto clock = now;
    store.set_clock([&] { return clock; });
    const auto continued = [&] {
        std::vector<std::string> order;
        for (const auto& episode : must(store.continue_listening(10))) {
            for (const std::string& publisher : kThree) {
                if (library.id(publisher) == episode.id) order.push_back(publisher);
            }
        }
        return order;
    };

    // "a" was heard while the clock read two days ahead; the clock has been set right since.
    clock = now + std::chrono::hours(48);
    must(store.save_checkpoint(library.id("a"), "s1", 1000, 1.0));
    testing::exec(
        library.db(),
        fmt::format("UPDATE playback_checkpoints SET updated_at = strftime("
                    "'%Y-%m-%dT%H:%M:%fZ', {} / 1000.0, 'unixepoch')",
                    std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch())
                        .count()));
    clock = now;
    must(store.save_checkpoint(library.id("b"), "s2", 1000, 1.0));
    EXPECT_EQ(continued(), (std::vector<std::string>{"b", "a"}));
    // Heard again, at the same moment by the clock: above the two others.
    must(store.save_checkpoint(library.id("c"), "s3", 1000, 1.0));
    must(store.save_checkpoint(library.id("a"), "s1", 2000, 1.0));
    EXPECT_EQ(continued(), (std::vector<std::string>{"a", "c", "b"}));

    const Rows stamps =
        library.rows("SELECT updated_at FROM playback_checkpoints ORDER BY updated_at");
    ASSERT_EQ(stamps.size(), 3u);
    for (const auto& row : stamps) {
        EXPECT_EQ(row[0].size(), 24u) << row[0];
        EXPECT_TRUE(row[0].ends_with("Z")) << row[0];
        EXPECT_EQ(row[0][10], 'T') << row[0];
    }
    // Each one millisecond after the one before.
    EXPECT_EQ(library.rows("SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '" + stamps[0][0] +
                           "', '+0.001 seconds'), strftime('%Y-%m-%dT%H:%M:%fZ', '" + stamps[0][0] +
                           "', '+0.002 seconds')"),
              (Rows{{stamps[1][0], stamps[2][0]}}));

    // Once the clock is past them again, its own time is the stamp.
    clock = now + std::chrono::hours(49);
    must(store.save_checkpoint(library.id("b"), "s2", 3000, 1.0));
    EXPECT_EQ(continued(), (std::vector<std::string>{"b", "a", "c"}));
    const auto newest = library.value("SELECT max(updated_at) FROM playback_checkpoints");
    const auto expected = library.value(fmt::format(
        "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', {} / 1000.0, 'unixepoch')",
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.time_since_epoch()).count()));
    EXPECT_EQ(newest, expected);
}

TEST(SavedEpisodes, ToggleSavesAndUnsaves) {
    ShowLibrary library(kThree);
    Store& store = library.store();
    testing::exec(library.db(), "UPDATE episodes SET current = 0");
    EXPECT_TRUE(must(store.toggle_saved(" " + library.id("a") + "\t")));
    EXPECT_EQ(library.value("SELECT current FROM episodes WHERE publisher_id = 'a'"), "1");
    EXPECT_TRUE(must(store.toggle_saved(library.id("b"))));
    EXPECT_TRUE(must(store.toggle_saved(library.id("c"))));
    EXPECT_FALSE(must(store.toggle_saved(library.id("b"))));

    // Most recently saved first, also within one instant.
    testing::exec(library.db(), "UPDATE saved_episodes SET saved_at = '2024-05-01T00:00:00.000Z'");
    const auto saved = must(store.saved_episodes());
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[0].episode.id, library.id("c"));
    EXPECT_EQ(saved[1].episode.id, library.id("a"));
    EXPECT_EQ(saved[0].saved_at, "2024-05-01T00:00:00.000Z");
    EXPECT_TRUE(saved[0].episode.saved);

    const auto blank = store.toggle_saved("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().to_string(), "episode ID must not be empty");
    const auto unknown = store.toggle_saved("no-such-episode");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().to_string().starts_with("save episode (verify episode exists): "));
    EXPECT_EQ(library.count("sync_outbox"), 0);
}

}  // namespace
}  // namespace quillora::core
