#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "queue_support.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"
#include "watched_files.hpp"

namespace quillora::core {
namespace {

using sync::OpKind;
using testing::must;
using testing::ShowLibrary;

const std::vector<std::string> kEpisodes = {"a", "b", "c"};

// Another device of the library: it makes its operations on a state of its own.
class Remote {
  public:
    explicit Remote(std::string device) : device_(std::move(device)) {}

    sync::Op make(OpKind kind) {
        sync::Op op = new_operation(state_, device_, std::move(kind));
        EXPECT_TRUE(state_.apply(op).has_value());
        return op;
    }
    // Takes in operations of other devices, so that its next ones depend on them.
    void merge(const std::vector<sync::Op>& ops) {
        for (const sync::Op& op : ops)
            EXPECT_TRUE(state_.apply(op).has_value());
    }
    sync::State& state() { return state_; }

  private:
    std::string device_;
    sync::State state_;
};

OpKind played(const std::string& publisher, bool value = true) {
    return {OpKind::SetPlayed{ShowLibrary::key(publisher), value}};
}

// What a refused call must leave as it was.
struct Stored {
    std::optional<std::string> state, cursor;
    std::vector<std::vector<std::string>> pending, played, merged;

    static Stored of(ShowLibrary& library) {
        return {library.value("SELECT value FROM sync_meta WHERE key = 'state'"),
                library.value("SELECT value FROM sync_meta WHERE key = 'cursor'"),
                library.rows("SELECT device, seq, op_json FROM sync_pending ORDER BY 1, 2"),
                library.rows("SELECT publisher_id, played FROM episodes ORDER BY 1"),
                library.rows("SELECT id, after_seq, op_json FROM sync_state_tail ORDER BY id")};
    }
    bool operator==(const Stored&) const = default;
};

TEST(RemoteApply, AnEchoedPageIsSkippedAndMovesTheCursor) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.set_played(library.id("a"), true));
    must(store.enqueue(library.id("b")));
    const auto sent = must(store.pending_operations(100));
    const sync::State before = must(store.load_sync_state());

    EXPECT_EQ(must(store.apply_remote_operations(sent, 7)), (RemoteApplyCounts{0, 0, sent.size()}));
    EXPECT_EQ(must(store.load_sync_state()), before);
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(must(store.sync_cursor()), 7u);
}

TEST(RemoteApply, AnOperationWaitsForTheOneItDependsOn) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote b("device-b");
    const sync::Op b1 = b.make(played("a"));
    const sync::Op b2 = b.make(played("b"));

    // The later one arrives first, twice: it waits, and the copy is skipped.
    EXPECT_EQ(must(store.apply_remote_operations({b2, b2}, 1)), (RemoteApplyCounts{0, 1, 1}));
    EXPECT_EQ(library.rows("SELECT device, seq FROM sync_pending"),
              (std::vector<std::vector<std::string>>{{"device-b", "2"}}));
    EXPECT_EQ(must(store.load_sync_state()).version.get("device-b"), 0u);

    // It waits across connections, and again when it arrives once more.
    Store reopened = must(Store::open(library.path()));
    EXPECT_EQ(must(reopened.apply_remote_operations({b2}, 2)), (RemoteApplyCounts{0, 1, 1}));
    EXPECT_EQ(must(reopened.apply_remote_operations({b1}, 3)), (RemoteApplyCounts{2, 0, 0}));
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(must(store.load_sync_state()).version.get("device-b"), 2u);
    EXPECT_TRUE(must(store.is_played(library.id("a"))));
    EXPECT_TRUE(must(store.is_played(library.id("b"))));
}

TEST(RemoteApply, ChainsOfSeveralDevicesMergeWhateverOrderTheirPagesArriveIn) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    // Three devices that take in each other's operations as they go, so that each chain also
    // waits for operations of the others.
    Remote devices[] = {Remote("device-b"), Remote("device-c"), Remote("device-d")};
    std::vector<sync::Op> made;
    sync::State expected = must(store.load_sync_state());
    for (int n = 0; n < 60; ++n) {
        Remote& author = devices[(n * 7 + n / 5) % 3];
        author.merge(made);
        made.push_back(author.make(played(kEpisodes[n % 3], n % 4 != 0)));
        ASSERT_TRUE(expected.apply(made.back()));
    }
    // Last page first, each page backwards, one operation twice.
    std::vector<std::vector<sync::Op>> pages;
    for (std::size_t end = made.size(); end > 0; end -= 15) {
        pages.emplace_back(made.rbegin() + static_cast<long>(made.size() - end),
                           made.rbegin() + static_cast<long>(made.size() - end + 15));
    }
    pages[1].push_back(pages[0].front());

    RemoteApplyCounts total;
    std::uint64_t cursor = 0;
    for (const auto& page : pages) {
        const RemoteApplyCounts counts = must(store.apply_remote_operations(page, ++cursor));
        total.applied += counts.applied;
        total.skipped += counts.skipped;
        EXPECT_EQ(counts.pending, static_cast<std::uint64_t>(library.count("sync_pending")));
    }
    EXPECT_EQ(total.applied, made.size());
    EXPECT_EQ(total.skipped, 1u);
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(must(store.load_sync_state()), expected);
    for (const std::string& publisher : kEpisodes) {
        EXPECT_EQ(must(store.is_played(library.id(publisher))),
                  expected.is_played(library.key(publisher)))
            << publisher;
    }
}

TEST(RemoteApply, AnOperationNamingManyDevicesWaitsForEachOfThemInTurn) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    // Forty devices of two operations each, and one that has merged all of them: it comes first
    // and waits for each of them in turn, while they arrive newest first over two pages (the
    // first page brings both operations of ten devices, and the later ones of the others).
    std::vector<Remote> devices;
    for (int d = 0; d < 40; ++d)
        devices.emplace_back(fmt::format("device-{:02}", (d * 17) % 40));
    Remote z("device-z");
    std::vector<sync::Op> made;
    sync::State expected = must(store.load_sync_state());
    for (int round = 0; round < 2; ++round) {
        for (std::size_t d = 0; d < devices.size(); ++d) {
            made.push_back(devices[d].make(played(kEpisodes[d % 3], (d + round) % 2 == 0)));
            ASSERT_TRUE(expected.apply(made.back()));
        }
    }
    z.merge(made);
    const sync::Op last = z.make(played("a", false));
    ASSERT_EQ(last.context.size(), 40u);
    ASSERT_TRUE(expected.apply(last));

    std::vector<sync::Op> first_page{last};
    first_page.insert(first_page.end(), made.rbegin(), made.rbegin() + 50);
    const std::vector<sync::Op> second_page(made.rbegin() + 50, made.rend());
    EXPECT_EQ(must(store.apply_remote_operations(first_page, 1)), (RemoteApplyCounts{20, 31, 0}));
    EXPECT_EQ(must(store.apply_remote_operations(second_page, 2)), (RemoteApplyCounts{61, 0, 0}));
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(must(store.load_sync_state()), expected);
    EXPECT_FALSE(must(store.is_played(library.id("a"))));
}

TEST(RemoteApply, AnEmptyPageRetriesWaitingOperationsAndTheCursorOnlyRises) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote b("device-b");
    const sync::Op b1 = b.make(played("a"));
    const sync::Op b2 = b.make(played("b"));
    must(store.apply_remote_operations({b2}, 10));
    // The waiting operation's predecessor came in by a snapshot meanwhile.
    sync::State state = must(store.load_sync_state());
    ASSERT_TRUE(state.apply(b1));
    must(store.save_sync_state(state));

    EXPECT_EQ(must(store.apply_remote_operations({}, 4)), (RemoteApplyCounts{1, 0, 0}));
    EXPECT_EQ(must(store.sync_cursor()), 10u);
    EXPECT_TRUE(must(store.is_played(library.id("b"))));
    EXPECT_EQ(must(store.apply_remote_operations({}, 12)), (RemoteApplyCounts{0, 0, 0}));
    EXPECT_EQ(must(store.sync_cursor()), 12u);
}

// The devices a page brings are placed in the version for the time of the merge: none stays
// behind with a counter of 0, not even one whose operation keeps waiting, and an entry of 0 the
// state held before stays as it was.
TEST(RemoteApply, AMergeLeavesTheVersionAsMergingOneByOneWould) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    sync::State state = must(store.load_sync_state());
    state.version.set("device-q", 0);
    must(store.save_sync_state(state));
    Remote b("device-b");
    Remote c("device-c");
    const sync::Op b1 = b.make(played("a"));
    c.make(played("b"));
    const sync::Op c2 = c.make(played("c"));
    EXPECT_EQ(must(store.apply_remote_operations({c2, b1}, 1)), (RemoteApplyCounts{1, 1, 0}));
    const sync::State merged = must(store.load_sync_state());
    std::vector<sync::VersionVector::Entry> expected;
    for (const auto& entry : state.version.entries())
        expected.push_back(entry);
    expected.emplace_back("device-b", 1);
    EXPECT_EQ(merged.version, sync::VersionVector::from_entries(expected));
    Store reopened = must(Store::open(library.path()));
    EXPECT_EQ(must(reopened.load_sync_state()).version, merged.version);
}

TEST(RemoteApply, WaitingRowsTheStateHoldsAlreadyAreDropped) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote b("device-b");
    const sync::Op b1 = b.make(played("a"));
    const sync::Op b2 = b.make(played("b"));
    const sync::Op b3 = b.make(played("c"));
    must(store.apply_remote_operations({b2, b3}, 1));
    ASSERT_EQ(library.count("sync_pending"), 2);
    // The state came to hold b1 and b2 otherwise (a snapshot): the row of b2, the state's own
    // counter, is dropped with those below it, and b3 merges.
    sync::State state = must(store.load_sync_state());
    ASSERT_TRUE(state.apply(b1));
    ASSERT_TRUE(state.apply(b2));
    must(store.save_sync_state(state));
    EXPECT_EQ(must(store.apply_remote_operations({}, 2)), (RemoteApplyCounts{1, 0, 0}));
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(must(store.load_sync_state()).version.get("device-b"), 3u);
}

TEST(RemoteApply, AFailingPageChangesNothing) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote b("device-b");
    Remote c("device-c");
    const sync::Op awaited = c.make(played("c"));
    const sync::Op waiting = c.make(played("c", false));
    must(store.apply_remote_operations({waiting}, 3));
    const sync::Op good = b.make(played("a"));
    sync::Op newer = b.make(played("b"));
    newer.schema_version = 2;
    sync::Op zero = good;
    zero.seq = 0;
    sync::Op gap = good;
    gap.seq = 3;

    const struct {
        std::vector<sync::Op> page;
        const char* error;
    } cases[] = {
        {{good, newer}, "refusing operation batch: UnsupportedSchema(2)"},
        {{good, zero}, "refusing operation batch: Malformed"},
        {{gap, newer}, "refusing operation batch: Malformed"},
    };
    const Stored before = Stored::of(library);
    for (const auto& c : cases) {
        auto result = store.apply_remote_operations(c.page, 9);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), c.error);
        EXPECT_EQ(Stored::of(library), before) << c.error;
    }

    // A waiting operation that no longer reads fails the call that comes to it, which rolls back
    // whole.
    must(library.db().execute("UPDATE sync_pending SET op_json = '{'"));
    const Stored corrupt = Stored::of(library);
    EXPECT_FALSE(store.apply_remote_operations({good, awaited}, 9).has_value());
    EXPECT_EQ(Stored::of(library), corrupt);
    EXPECT_EQ(must(store.load_sync_state()).version.get("device-b"), 0u);
}

TEST(RemoteApply, AnUnsyncedQueueRowBecomesTheReplicatedEntrysRow) {
    ShowLibrary library(kEpisodes);
    Store& store = library.store();
    // Queued while sync was off, then enrolled: the row has no replicated entry.
    const std::string row = must(store.enqueue(library.id("a")));
    must(store.enqueue(library.id("b")));
    library.enroll("device-a");
    Remote b("device-b");
    const sync::Op add = b.make({OpKind::QueueAdd{ShowLibrary::key("a"), {{{5, "device-b"}}}}});

    must(store.apply_remote_operations({add}, 1));
    // One row per episode: the replicated entry takes the old row, the unsynced one stays last.
    EXPECT_EQ(library.rows("SELECT id, sync_entry FROM queue_entries ORDER BY position")[0],
              (std::vector<std::string>{row, "device-b:1"}));
    EXPECT_EQ(library.count("queue_entries"), 2);
    // Later queue operations project again without tripping over the episode.
    must(store.apply_remote_operations(
        {b.make({OpKind::QueueAdd{ShowLibrary::key("c"), {{{9, "device-b"}}}}})}, 2));
    EXPECT_EQ(library.rows("SELECT e.publisher_id, q.sync_entry FROM queue_entries q "
                           "JOIN episodes e ON e.id = q.episode_id ORDER BY q.position"),
              (std::vector<std::vector<std::string>>{
                  {"a", "device-b:1"}, {"c", "device-b:2"}, {"b", "NULL"}}));
}

TEST(RemoteApply, ARemoteUnsubscribeRemovesTheShowAndQueuesItsFiles) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    const auto file = library.dir() / "media" / "a.mp3";
    testing::write_file(file, 3);
    must(library.db().execute(
        "INSERT INTO downloads (episode_id, status, local_path) VALUES (?1, 'ready', ?2)",
        library.id("a"), file.native()));
    must(store.save_checkpoint(library.id("b"), "s", 5000, 1.0));
    Remote b("device-b");
    b.merge(must(store.pending_operations(100)));

    must(store.apply_remote_operations({b.make({OpKind::Unsubscribe{testing::kShowFeed}})}, 1));
    EXPECT_EQ(library.count("subscriptions"), 0);
    EXPECT_EQ(library.count("episodes"), 0);
    EXPECT_EQ(library.count("playback_checkpoints"), 0);
    EXPECT_EQ(library.rows("SELECT path FROM pending_file_deletions"),
              (std::vector<std::vector<std::string>>{{file.native()}}));
    EXPECT_TRUE(must(store.retry_file_cleanup()).empty());
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(RemoteApply, AShowSubscribedAgainInTheSamePageStaysButStartsOver) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.set_played(library.id("a"), true));
    must(store.save_checkpoint(library.id("b"), "s", 5000, 1.0));
    must(store.enqueue(library.id("c")));
    Remote b("device-b");
    b.merge(must(store.pending_operations(100)));
    const std::string show = library.show();

    const std::vector<sync::Op> page = {
        b.make({OpKind::Unsubscribe{testing::kShowFeed}}),
        b.make({OpKind::Subscribe{testing::kShowFeed, "Show"}}),
        b.make(played("c")),
    };
    must(store.apply_remote_operations(page, 3));
    EXPECT_EQ(library.value("SELECT id FROM subscriptions"), show);
    EXPECT_EQ(library.rows("SELECT publisher_id FROM episodes WHERE played = 1"),
              (std::vector<std::vector<std::string>>{{"c"}}));
    EXPECT_EQ(library.count("playback_checkpoints"), 0);
    EXPECT_EQ(library.count("queue_entries"), 0);
}

TEST(RemoteApply, ProjectionOfWhatThePageTouched) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.save_checkpoint(library.id("a"), "mine", 5000, 1.0));
    Remote b("device-b");
    b.merge(must(store.pending_operations(100)));

    // Their position of a (older than ours) and of b, and settings of the show.
    must(store.apply_remote_operations(
        {
            b.make({OpKind::Checkpoint{ShowLibrary::key("b"), "theirs", std::nullopt, true, 9000,
                                       1.5}}),
            b.make({OpKind::SetShowSetting{testing::kShowFeed,
                                           {sync::ShowSetting::SkipIntroSeconds{30}}}}),
            b.make({OpKind::SetShowSetting{testing::kShowFeed, {sync::ShowSetting::Follow{true}}}}),
            b.make({OpKind::SetCurrent{ShowLibrary::key("c"), false}}),
        },
        4));
    EXPECT_EQ(library.rows("SELECT e.publisher_id, c.session_id, c.position_ms, c.speed "
                           "FROM playback_checkpoints c JOIN episodes e ON e.id = c.episode_id "
                           "ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"a", "mine", "5000", "1"},
                                                     {"b", "theirs", "9000", "1.5"}}));
    EXPECT_EQ(library.rows("SELECT skip_intro_seconds, follow FROM subscription_settings"),
              (std::vector<std::vector<std::string>>{{"30", "NULL"}}));
    EXPECT_EQ(library.value("SELECT current FROM episodes WHERE publisher_id = 'c'"), "0");

    // A newer position of ours in the state leaves our row alone even where it differs.
    must(library.db().execute(
        "UPDATE playback_checkpoints SET position_ms = 1 WHERE episode_id = ?1", library.id("a")));
    sync::State state = must(store.load_sync_state());
    must(store.apply_remote_state(
        state,
        {b.make({OpKind::Checkpoint{ShowLibrary::key("a"), "x", std::nullopt, false, 1, 1.0}})}));
    EXPECT_EQ(library.value("SELECT position_ms FROM playback_checkpoints WHERE episode_id = '" +
                            library.id("a") + "'"),
              "1");
}

TEST(RemoteApply, MarkingPlayedHereEndsTheLocalPositionAsElsewhere) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.save_checkpoint(library.id("a"), "s", 5000, 1.0));
    must(store.save_checkpoint(library.id("b"), "s", 5000, 1.0));
    must(store.set_played(library.id("a"), true));
    must(store.advance_queue(library.id("b")));
    EXPECT_EQ(library.count("playback_checkpoints"), 0);

    // Without sync the position stays.
    ShowLibrary offline(kEpisodes);
    must(offline.store().save_checkpoint(offline.id("a"), "s", 5000, 1.0));
    must(offline.store().set_played(offline.id("a"), true));
    EXPECT_EQ(offline.count("playback_checkpoints"), 1);
}

// The second operation of a device whose first never arrives: it waits for good.
sync::Op stranded(int n) {
    Remote device(fmt::format("stranded-{:05}", n));
    device.make(played(kEpisodes[n % 3]));
    return device.make(played(kEpisodes[n % 3], false));
}

// Leaves `count` stranded devices waiting, in pages of 500.
void strand(Store& store, int count, std::uint64_t& cursor) {
    for (int n = 0; n < count; n += 500) {
        std::vector<sync::Op> page;
        for (int d = n; d < std::min(count, n + 500); ++d)
            page.push_back(stranded(d));
        must(store.apply_remote_operations(page, ++cursor));
    }
}

// What a page's merge looks at grows with what the page brings and wakes: the same page costs
// the same whether 100 or 2,000 devices wait for something else, when it merges at once and when
// it wakes one of them.
TEST(RemoteApply, APagesMergeLooksAtWhatItBringsNotAtWhatWaits) {
    std::vector<std::uint64_t> at_once, waking;
    for (const int stranded_devices : {100, 2000}) {
        SCOPED_TRACE(stranded_devices);
        ShowLibrary library(kEpisodes, "device-a");
        Store& store = library.store();
        std::uint64_t cursor = 0;
        strand(store, stranded_devices, cursor);
        ASSERT_EQ(library.count("sync_pending"), stranded_devices);

        Remote b("device-b");
        std::vector<sync::Op> page;
        for (int n = 0; n < 50; ++n)
            page.push_back(b.make(played(kEpisodes[n % 3], n % 2 == 0)));
        EXPECT_EQ(must(store.apply_remote_operations(page, ++cursor)),
                  (RemoteApplyCounts{50, static_cast<std::uint64_t>(stranded_devices), 0}));
        at_once.push_back(store.last_merge_visits());

        // The first operation of one stranded device arrives, with another of b that waits for
        // it.
        Remote first(fmt::format("stranded-{:05}", 7));
        const sync::Op awaited = first.make(played(kEpisodes[7 % 3]));
        b.merge({awaited});
        const sync::Op after = b.make(played("a"));
        EXPECT_EQ(must(store.apply_remote_operations({after, awaited}, ++cursor)),
                  (RemoteApplyCounts{3, static_cast<std::uint64_t>(stranded_devices - 1), 0}));
        waking.push_back(store.last_merge_visits());
        EXPECT_EQ(library.count("sync_pending"), stranded_devices - 1);
    }
    EXPECT_GT(at_once[0], 0u);
    EXPECT_EQ(at_once[1], at_once[0]);
    EXPECT_EQ(waking[1], waking[0]);
}

// A page that names many devices, each of whose operations waits within the page for the one
// before it, and one operation that waits for every one of them in turn: what its merge looks at
// doubles with the devices, as a merge linear in them does.
TEST(RemoteApply, APagesMergeGrowsLinearlyWithTheDevicesItNames) {
    std::vector<std::uint64_t> visits;
    for (const int devices : {200, 400, 800}) {
        SCOPED_TRACE(devices);
        ShowLibrary library(kEpisodes, "device-a");
        Store& store = library.store();
        std::vector<sync::Op> made;
        for (int d = 0; d < devices; ++d) {
            Remote device(fmt::format("device-{:04}", (d * 37) % devices));
            made.push_back(device.make(played(kEpisodes[d % 3])));
            made.push_back(device.make(played(kEpisodes[d % 3], false)));
        }
        Remote z("device-z");
        z.merge(made);
        std::vector<sync::Op> page{z.make(played("a"))};
        page.insert(page.end(), made.rbegin(), made.rend());
        EXPECT_EQ(must(store.apply_remote_operations(page, 1)),
                  (RemoteApplyCounts{page.size(), 0, 0}));
        EXPECT_EQ(library.count("sync_pending"), 0);
        visits.push_back(store.last_merge_visits());
    }
    for (std::size_t n = 1; n < visits.size(); ++n) {
        EXPECT_LT(visits[n], visits[n - 1] * 5 / 2) << visits[n - 1] << " then " << visits[n];
    }
}

// Rows stored before they named what they wait for, or after a snapshot may have brought it, are
// looked at once by the next page and then wait for what they name.
TEST(RemoteApply, RowsThatNameNothingTheyWaitForAreLookedAtOnce) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote b("device-b");
    const sync::Op b1 = b.make(played("a"));
    const sync::Op b2 = b.make(played("b"));
    const sync::Op b3 = b.make(played("c"));
    must(library.db().execute("INSERT INTO sync_pending (device, seq, op_json) VALUES (?1, ?2, ?3)",
                              b3.device, static_cast<int64_t>(b3.seq), sync::op_to_json(b3)));
    must(store.apply_remote_operations({b2}, 1));
    EXPECT_EQ(
        library.rows("SELECT seq, awaits_device, awaits_seq FROM sync_pending ORDER BY 1"),
        (std::vector<std::vector<std::string>>{{"2", "device-b", "1"}, {"3", "device-b", "2"}}));
    EXPECT_EQ(must(store.apply_remote_operations({b1}, 2)), (RemoteApplyCounts{3, 0, 0}));
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(must(store.load_sync_state()).version.get("device-b"), 3u);
}

// Past their bound, the waiting operations are dropped and the next pass loads a snapshot, which
// holds what of them the server could merge; the snapshot ends that wish.
TEST(RemoteApply, WaitingOperationsPastTheirBoundAreDroppedForASnapshot) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    // The table as a long life may leave it: 50,000 operations waiting for ones that never come.
    must(library.db().execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50000) "
        "INSERT INTO sync_pending (device, seq, op_json, awaits_device, awaits_seq) "
        "SELECT 'lost-' || i, 2, '{}', 'lost-' || i, 1 FROM n"));
    std::uint64_t cursor = 0;
    Remote b("device-b");
    const sync::Op merged = b.make(played("a"));
    EXPECT_EQ(must(store.apply_remote_operations({merged}, ++cursor)),
              (RemoteApplyCounts{1, 50000, 0}));
    EXPECT_FALSE(library.value("SELECT value FROM sync_meta WHERE key = 'snapshot_wanted'"));

    EXPECT_EQ(must(store.apply_remote_operations({stranded(1)}, ++cursor)),
              (RemoteApplyCounts{0, 0, 0}));
    EXPECT_EQ(library.count("sync_pending"), 0);
    EXPECT_EQ(library.value("SELECT value FROM sync_meta WHERE key = 'snapshot_wanted'"), "1");
    EXPECT_TRUE(must(store.is_played(library.id("a"))));

    must(store.load_sync_snapshot({1, 9, must(store.load_sync_state())}));
    EXPECT_FALSE(library.value("SELECT value FROM sync_meta WHERE key = 'snapshot_wanted'"));
    EXPECT_EQ(must(store.apply_remote_operations({stranded(2)}, ++cursor)),
              (RemoteApplyCounts{0, 1, 0}));
}

sync::Snapshot snapshot_of(sync::State state, std::uint64_t cursor, std::uint32_t schema = 1) {
    return {schema, cursor, std::move(state)};
}

TEST(Snapshot, ReplacesTheStateKeepingTheOutboxAndProjectsIt) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.set_sync_meta_value("cursor", "50"));
    must(store.set_played(library.id("a"), true));
    must(store.save_checkpoint(library.id("b"), "mine", 3000, 1.0));
    // The server has what we sent so far, and more of device b.
    Remote server("device-b");
    server.merge(must(store.pending_operations(100)));
    must(store.mark_operations_acked(100));
    must(store.enqueue(library.id("b")));  // still in the outbox
    server.make(played("c"));
    server.make(
        {OpKind::Checkpoint{ShowLibrary::key("a"), "theirs",
                            server.state().generation(ShowLibrary::key("a")), true, 700, 1.25}});
    server.make({OpKind::QueueAdd{ShowLibrary::key("c"), {{{1, "device-b"}}}}});
    server.make({OpKind::SetShowSetting{testing::kShowFeed, {sync::ShowSetting::Pinned{true}}}});
    server.make({OpKind::Subscribe{"https://elsewhere.example/feed", "Elsewhere"}});

    for (std::uint32_t schema : {0u, 1u}) {
        must(store.load_sync_snapshot(snapshot_of(server.state(), 20, schema)));
        sync::State expected = server.state();
        for (const sync::Op& op : must(store.pending_operations(100)))
            ASSERT_TRUE(expected.apply(op));
        EXPECT_EQ(must(store.load_sync_state()), expected);
        EXPECT_EQ(must(store.sync_cursor()), 20u);  // also when lower than the stored one
        EXPECT_EQ(library.count("sync_outbox"), 1);
        EXPECT_EQ(library.count("subscriptions"), 1);
        EXPECT_EQ(library.rows("SELECT publisher_id FROM episodes WHERE played = 1 ORDER BY 1"),
                  (std::vector<std::vector<std::string>>{{"a"}, {"c"}}));
        std::vector<std::vector<std::string>> queue;
        for (const auto& [dot, episode] : expected.queue())
            queue.push_back({episode.publisher_id});
        EXPECT_EQ(queue.size(), 2u);
        EXPECT_EQ(library.rows("SELECT e.publisher_id FROM queue_entries q "
                               "JOIN episodes e ON e.id = q.episode_id ORDER BY q.position"),
                  queue);
        EXPECT_EQ(
            library.rows("SELECT e.publisher_id, c.session_id, c.position_ms "
                         "FROM playback_checkpoints c JOIN episodes e ON e.id = c.episode_id "
                         "ORDER BY 1"),
            (std::vector<std::vector<std::string>>{{"a", "theirs", "700"}, {"b", "mine", "3000"}}));
        EXPECT_EQ(library.value("SELECT pinned FROM subscription_settings"), "1");
        EXPECT_EQ(
            must(store.shows_to_fetch()),
            (std::vector<outbox::ShowToFetch>{{"https://elsewhere.example/feed", "Elsewhere"}}));
    }
}

TEST(Snapshot, ProjectsTheEpisodesOfEveryShowBesideThoseTheLibraryLacks) {
    // Publisher ids whose byte order is not their reading order (digits, capitals, a non-ASCII
    // letter), in three shows: the state holds episodes between and around the library's, a
    // show the library lacks, and nothing of one library show.
    const std::vector<std::string> main = {"ep1", "ep10", "ep2", "Ep3", "\xc3\xa9p4"};
    ShowLibrary library(main, "device-a");
    Store& store = library.store();
    must(store.import_feed("https://a.example.com/feed.xml",
                           testing::document("A", {testing::item("x"), testing::item("y")})));
    must(store.import_feed("https://z.example.com/feed.xml",
                           testing::document("Z", {testing::item("z")})));
    const auto show_of = [&](const std::string& feed) {
        return *library.value("SELECT sync_id FROM subscriptions WHERE feed_url = '" + feed + "'");
    };
    const std::string a = show_of("https://a.example.com/feed.xml");

    Remote server("device-b");
    server.merge(must(store.pending_operations(100)));
    const auto checkpoint = [&](const sync::EpisodeKey& key, std::uint64_t position) {
        server.make({OpKind::Checkpoint{key, "theirs", server.state().generation(key), true,
                                        position, 1.5}});
    };
    for (const char* publisher : {"ep0", "ep10", "ep11", "Ep3", "\xc3\xa9p4"})
        server.make(played(publisher));
    // The import left only the newest episode of each show current.
    server.make({OpKind::SetCurrent{ShowLibrary::key("ep1"), true}});
    server.make({OpKind::SetCurrent{ShowLibrary::key("\xc3\xa9p4"), false}});
    checkpoint(ShowLibrary::key("ep2"), 2000);
    checkpoint(ShowLibrary::key("ep9"), 9000);
    server.make({OpKind::SetPlayed{{a, "y"}, true}});
    server.make({OpKind::SetCurrent{{a, "w"}, false}});
    checkpoint({a, "x"}, 4000);
    server.make({OpKind::SetPlayed{{"https://b.example.com/feed.xml", "b"}, true}});

    must(store.load_sync_snapshot(snapshot_of(server.state(), 3)));
    EXPECT_EQ(library.rows("SELECT s.feed_url, e.publisher_id, e.played, e.current "
                           "FROM episodes e JOIN subscriptions s ON s.id = e.subscription_id "
                           "ORDER BY 1, 2"),
              (std::vector<std::vector<std::string>>{
                  {"https://a.example.com/feed.xml", "x", "0", "0"},
                  {"https://a.example.com/feed.xml", "y", "1", "1"},
                  {testing::kShowFeed, "Ep3", "1", "0"},
                  {testing::kShowFeed, "ep1", "0", "1"},
                  {testing::kShowFeed, "ep10", "1", "0"},
                  {testing::kShowFeed, "ep2", "0", "0"},
                  {testing::kShowFeed, "\xc3\xa9p4", "1", "0"},
                  {"https://z.example.com/feed.xml", "z", "0", "1"},
              }));
    EXPECT_EQ(library.rows("SELECT e.publisher_id, c.session_id, c.position_ms, c.speed "
                           "FROM playback_checkpoints c JOIN episodes e ON e.id = c.episode_id "
                           "ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"ep2", "theirs", "2000", "1.5"},
                                                     {"x", "theirs", "4000", "1.5"}}));
}

TEST(Snapshot, RefusalsChangeNothing) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    must(store.set_played(library.id("a"), true));
    must(store.set_played(library.id("b"), true));
    must(store.mark_operations_acked(100));
    Remote behind("device-b");  // a server state that lacks our operations
    behind.make(played("c"));

    const auto refused = [&](const sync::Snapshot& snapshot, const std::string& error) {
        const Stored before = Stored::of(library);
        const auto outbox = library.rows("SELECT seq, op_json FROM sync_outbox");
        auto result = store.load_sync_snapshot(snapshot);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().to_string(), error);
        EXPECT_EQ(Stored::of(library), before) << error;
        EXPECT_EQ(library.rows("SELECT seq, op_json FROM sync_outbox"), outbox);
    };
    refused(snapshot_of(must(store.load_sync_state()), 1, 2),
            "snapshot schema 2 is newer than supported");
    refused(snapshot_of(behind.state(), 1),
            "snapshot would lose local operations; refusing to load it");
    // With an operation in the outbox that depends on those the snapshot lacks.
    must(store.set_played(library.id("c"), true));
    refused(snapshot_of(behind.state(), 1), "snapshot cannot absorb local operation: NotReady");

    ShowLibrary offline(kEpisodes);
    EXPECT_EQ(offline.store().load_sync_snapshot(snapshot_of({}, 1)).error().to_string(),
              "enroll a device identity before loading a snapshot");
}

// The played flags a snapshot changes come in runs of neighbouring rows or scattered, either way
// and mixed: each flag ends as the state holds it, and one between two runs that holds its value
// already keeps it.
TEST(Snapshot, SetsEveryPlayedFlagWhateverRunsTheyComeIn) {
    std::vector<std::string> items;
    for (int n = 0; n < 12; ++n)
        items.push_back(fmt::format("e{:02}", n));
    const struct {
        const char* what;
        const char* here;
        const char* state;
    } cases[] = {
        {"a run amid scattered ones", "000000000000", "011111100101"},
        {"every flag the other way", "010101010101", "101010101010"},
        {"two runs and one between that holds", "000000000011", "111101111000"},
        {"runs taken back", "111111111111", "000011110000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShowLibrary library(items, "device-a");
        Store& store = library.store();
        Remote server("device-b");
        server.merge(must(store.pending_operations(100)));
        must(store.mark_operations_acked(100));
        std::vector<std::vector<std::string>> expected;
        for (std::size_t n = 0; n < items.size(); ++n) {
            must(library.db().execute("UPDATE episodes SET played = ?1 WHERE publisher_id = ?2",
                                      c.here[n] == '1', items[n]));
            server.make(played(items[n], c.state[n] == '1'));
            expected.push_back({items[n], std::string(1, c.state[n])});
        }
        must(store.load_sync_snapshot(snapshot_of(server.state(), 1)));
        EXPECT_EQ(library.rows("SELECT publisher_id, played FROM episodes ORDER BY 1"), expected);
    }
}

// A snapshot refused after its state was written, while it projects into the tables, keeps
// nothing: the stored state, the tables and the cursor are as they were, for this store and for
// another connection, and the next load succeeds.
TEST(Snapshot, ARefusalWhileItProjectsKeepsNothing) {
    const struct {
        const char* what;
        const char* trigger;
    } cases[] = {
        {"played flags", "BEFORE UPDATE OF played ON episodes"},
        {"listening positions", "BEFORE INSERT ON playback_checkpoints"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShowLibrary library(kEpisodes, "device-a");
        Store& store = library.store();
        must(store.set_played(library.id("a"), true));
        Remote server("device-b");
        server.merge(must(store.pending_operations(100)));
        must(store.mark_operations_acked(100));
        server.make(played("a", false));
        server.make(played("b"));
        server.make({OpKind::Checkpoint{ShowLibrary::key("c"), "theirs",
                                        server.state().generation(ShowLibrary::key("c")), true, 700,
                                        1.25}});
        const std::string before = sync::write_state_json(must(store.load_sync_state()));
        const Stored stored = Stored::of(library);
        const auto positions = library.rows("SELECT episode_id FROM playback_checkpoints");
        must(library.db().execute_batch(fmt::format(
            "CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'refused'); END", c.trigger)));

        const Status refused = store.load_sync_snapshot(snapshot_of(server.state(), 7));
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().to_string().find("refused"), std::string::npos)
            << refused.error().to_string();
        EXPECT_EQ(sync::write_state_json(must(store.load_sync_state())), before);
        EXPECT_EQ(sync::write_state_json(must(must(Store::open(library.path())).load_sync_state())),
                  before);
        EXPECT_EQ(Stored::of(library), stored);
        EXPECT_EQ(library.rows("SELECT episode_id FROM playback_checkpoints"), positions);

        must(library.db().execute_batch("DROP TRIGGER refuse"));
        must(store.load_sync_snapshot(snapshot_of(server.state(), 7)));
        EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), server.state());
        EXPECT_EQ(library.rows("SELECT publisher_id, played FROM episodes ORDER BY 1"),
                  (std::vector<std::vector<std::string>>{{"a", "0"}, {"b", "1"}, {"c", "0"}}));
        EXPECT_EQ(library.rows("SELECT e.publisher_id, c.session_id FROM playback_checkpoints c "
                               "JOIN episodes e ON e.id = c.episode_id"),
                  (std::vector<std::vector<std::string>>{{"c", "theirs"}}));
    }
}

// The stored state row is written whole by a snapshot, replaced in place when the new text has
// the old one's size and deleted and written again otherwise: either way another connection
// reads the state the snapshot brought.
TEST(Snapshot, AnotherConnectionReadsTheStateOfEachLoad) {
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote server("device-b");
    server.merge(must(store.pending_operations(100)));
    must(store.mark_operations_acked(100));
    std::vector<sync::State> states;
    server.make(played("a"));
    states.push_back(server.state());
    // The same size: only a flag's value and its stamp's digits change.
    server.make(played("a", false));
    server.make(played("a"));
    states.push_back(server.state());
    ASSERT_EQ(sync::write_state_json(states[0]).size(), sync::write_state_json(states[1]).size());
    server.make(played("b"));
    states.push_back(server.state());
    states.push_back(states[0]);
    std::uint64_t cursor = 0;
    for (const sync::State& state : states) {
        must(store.load_sync_snapshot(snapshot_of(state, ++cursor)));
        EXPECT_EQ(must(must(Store::open(library.path())).load_sync_state()), state) << cursor;
    }
}

TEST(ShowsToFetch, ShowsSubscribedElsewhereUntilImported) {
    ShowLibrary offline(kEpisodes);
    EXPECT_TRUE(must(offline.store().shows_to_fetch()).empty());

    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Remote b("device-b");
    const std::string feed = "https://other.example/feed.xml";
    must(store.apply_remote_operations({b.make({OpKind::Subscribe{feed, "First title"}}),
                                        b.make({OpKind::Subscribe{feed, "Second title"}})},
                                       2));
    EXPECT_EQ(must(store.shows_to_fetch()),
              (std::vector<outbox::ShowToFetch>{{feed, "Second title"}}));
    must(store.import_feed(feed, testing::document("Other", {testing::item("x")})));
    EXPECT_TRUE(must(store.shows_to_fetch()).empty());
}

// A page refused after its operations were merged into the store's copy of the state leaves that
// copy as it was: the next read on the same store has none of them. The refusals come from
// triggers of the test's own: one in the projection, one where an operation that waited is taken
// out of the waiting ones (after the operation it waited for was merged).
TEST(RemoteApply, APageRefusedAfterItsMergeLeavesTheStatesCopyAsItWas) {
    const struct {
        const char* what;
        const char* trigger;
    } cases[] = {
        {"projection", "BEFORE UPDATE OF played ON episodes"},
        {"waiting operations", "BEFORE DELETE ON sync_pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ShowLibrary library(kEpisodes, "device-a");
        Store& store = library.store();
        Remote b("device-b");
        Remote c_device("device-c");
        const sync::Op c_first = c_device.make(played("c"));
        must(store.apply_remote_operations({c_device.make(played("c", false))}, 1));
        const std::string before = sync::write_state_json(must(store.load_sync_state()));
        const Stored stored = Stored::of(library);
        must(library.db().execute_batch(fmt::format(
            "CREATE TRIGGER refuse {} BEGIN SELECT RAISE(ABORT, 'refused'); END", c.trigger)));

        auto result = store.apply_remote_operations({b.make(played("a")), c_first}, 2);
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().to_string().find("refused"), std::string::npos)
            << result.error().to_string();
        EXPECT_EQ(sync::write_state_json(must(store.load_sync_state())), before);
        EXPECT_EQ(Stored::of(library), stored);
    }
}

// Sees the statements of every connection opened while it lives, and runs an action of the test
// once, at the first write of a transaction that has read already: between the read and the write
// of a call that reads the merged state and then writes.
class BetweenReadAndWrite {
  public:
    BetweenReadAndWrite() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    ~BetweenReadAndWrite() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    BetweenReadAndWrite(const BetweenReadAndWrite&) = delete;
    BetweenReadAndWrite& operator=(const BetweenReadAndWrite&) = delete;

    // Runs `action` at the next such moment, on the thread of that connection.
    void arm(std::function<void()> action) {
        next_action() = std::move(action);
        armed().store(true);
    }
    // Whether the action armed last has run.
    bool ran() const { return !armed().load(); }

  private:
    static std::atomic<bool>& armed() {
        static std::atomic<bool> flag = false;
        return flag;
    }
    static std::function<void()>& next_action() {
        static std::function<void()> action;
        return action;
    }
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    // Called before each statement runs. Statements run inside a transaction are counted per
    // connection (each connection stays on its thread).
    static int on_statement(unsigned, void*, void* statement_pointer, void*) {
        thread_local std::map<sqlite3*, int> run_in_transaction;
        auto* statement = static_cast<sqlite3_stmt*>(statement_pointer);
        sqlite3* db = sqlite3_db_handle(statement);
        if (sqlite3_get_autocommit(db) != 0) {
            run_in_transaction[db] = 0;  // none open, or this is its BEGIN
        } else if (sqlite3_stmt_readonly(statement) != 0) {
            ++run_in_transaction[db];
        } else if (run_in_transaction[db] > 0 && armed().load()) {
            std::function<void()> action = std::move(next_action());
            armed().store(false);
            action();
        }
        return 0;
    }
};

// A write of another connection, on a thread of its own, with the usual patience for the lock.
class OtherWriter {
  public:
    explicit OtherWriter(const std::filesystem::path& path) : db_(testing::side_connection(path)) {
        testing::exec(db_, "CREATE TABLE IF NOT EXISTS other_writes (n INTEGER)");
        sqlite3_busy_handler(db_.handle(), &wait_for_lock, this);
    }
    ~OtherWriter() {
        if (thread_.joinable()) thread_.join();
    }

    // Begins one write and returns once it has committed or waits for the lock.
    void start() {
        waiting_ = done_ = false;
        thread_ = std::thread([this] {
            Status written = db_.execute("INSERT INTO other_writes (n) VALUES (1)");
            const std::lock_guard lock(mutex_);
            written_ = std::move(written);
            done_ = true;
            changed_.notify_all();
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ || waiting_; });
    }
    // The write's outcome, once it has ended.
    Status finish() {
        thread_.join();
        return written_;
    }
    bool waited() const { return waiting_; }

  private:
    // Tries again a millisecond later, for at most about ten seconds.
    static int wait_for_lock(void* self, int tries) {
        auto* writer = static_cast<OtherWriter*>(self);
        {
            const std::lock_guard lock(writer->mutex_);
            writer->waiting_ = true;
            writer->changed_.notify_all();
        }
        if (tries >= 10000) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 1;
    }

    sqlite::Connection db_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool done_ = false;
    Status written_;
};

// A page and a snapshot take the write lock before the reads their writes rest on (for a page,
// the check that what it merged into still stands): another connection that writes in between
// waits for them, and both writes succeed. Had they only read at first, the other write would
// commit in between and theirs would fail as "locked".
TEST(RemoteApply, AWriteOfAnotherConnectionWaitsForAPageAndASnapshot) {
    BetweenReadAndWrite moment;
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    OtherWriter writer(library.path());
    Remote b("device-b");

    moment.arm([&] { writer.start(); });
    const auto applied = store.apply_remote_operations({b.make(played("a"))}, 1);
    ASSERT_TRUE(moment.ran());
    EXPECT_TRUE(writer.waited());
    must(writer.finish());
    ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    EXPECT_EQ(*applied, (RemoteApplyCounts{1, 0, 0}));

    b.make(played("b"));
    moment.arm([&] { writer.start(); });
    const Status loaded = store.load_sync_snapshot(snapshot_of(b.state(), 2));
    ASSERT_TRUE(moment.ran());
    EXPECT_TRUE(writer.waited());
    must(writer.finish());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().to_string();

    EXPECT_EQ(library.count("other_writes"), 2);
    EXPECT_EQ(library.rows("SELECT publisher_id FROM episodes WHERE played = 1 ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

// Runs an action of the test once, on the thread of the connection, before the first statement
// (of any connection opened while it lives) whose text begins with a given prefix.
class BeforeStatement {
  public:
    BeforeStatement() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    ~BeforeStatement() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    BeforeStatement(const BeforeStatement&) = delete;
    BeforeStatement& operator=(const BeforeStatement&) = delete;

    void arm(std::string prefix, std::function<void()> action) {
        prefix_() = std::move(prefix);
        action_() = std::move(action);
        armed().store(true);
    }
    bool ran() const { return !armed().load(); }

  private:
    static std::atomic<bool>& armed() {
        static std::atomic<bool> flag = false;
        return flag;
    }
    static std::string& prefix_() {
        static std::string prefix;
        return prefix;
    }
    static std::function<void()>& action_() {
        static std::function<void()> action;
        return action;
    }
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    static int on_statement(unsigned, void*, void* statement, void*) {
        const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (!armed().load() || sql == nullptr || !std::string_view(sql).starts_with(prefix_())) {
            return 0;
        }
        std::function<void()> action = std::move(action_());
        armed().store(false);
        action();
        return 0;
    }
};

// A page is merged before its write transaction begins: a write of another connection meanwhile
// (here a local change of the player's or the window's) neither waits for the merge nor is lost
// by it. That change marks unplayed the episode the page marks played, and wins, being later;
// its commit makes the page merge again, with the write lock held, on top of it, so that the
// library's flag is the merged state's. The operation that waited in the table from an earlier
// page is merged too and its row goes.
TEST(RemoteApply, AWriteWhileAPageMergesNeitherWaitsNorIsLost) {
    BeforeStatement moment;
    ShowLibrary library(kEpisodes, "device-a");
    Store& store = library.store();
    Store other = must(Store::open(library.path()));
    Remote b("device-b");
    const sync::Op b1 = b.make(played("a"));
    const sync::Op b2 = b.make(played("b"));
    EXPECT_EQ(must(store.apply_remote_operations({b2}, 1)), (RemoteApplyCounts{0, 1, 0}));

    Status written = Error("not written");
    moment.arm("SELECT 1 FROM sync_pending",
               [&] { written = other.set_played(library.id("a"), false); });
    const auto merged = store.apply_remote_operations({b1}, 2);
    ASSERT_TRUE(moment.ran());
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
    EXPECT_EQ(*merged, (RemoteApplyCounts{2, 0, 0}));

    EXPECT_EQ(library.count("sync_pending"), 0);
    const sync::State state = must(store.load_sync_state());
    EXPECT_EQ(state, must(must(Store::open(library.path())).load_sync_state()));
    EXPECT_EQ(state, must(other.load_sync_state()));
    EXPECT_EQ(state.version.get("device-b"), 2u);
    EXPECT_FALSE(state.is_played(ShowLibrary::key("a")));
    EXPECT_TRUE(state.is_played(ShowLibrary::key("b")));
    EXPECT_EQ(library.rows("SELECT publisher_id FROM episodes WHERE played = 1 ORDER BY 1"),
              (std::vector<std::vector<std::string>>{{"b"}}));
}

// A page overtaken by commits of another connection, once or on every try merged outside the
// write lock, is merged again on the state as that connection left it: every operation of the
// page is merged once (a subscribe merged twice would keep two records of the show), the writes
// of the other connection stay, and the connection's copy of the state is what the stored row and
// tail give.
TEST(RemoteApply, AnOvertakenPageIsMergedOnceOnWhatTheOtherConnectionWrote) {
    for (const int overtakings : {1, 3}) {
        SCOPED_TRACE(overtakings);
        BeforeStatement moment;
        ShowLibrary library(kEpisodes, "device-a");
        Store& store = library.store();
        Store other = must(Store::open(library.path()));
        must(store.enqueue(library.id("a")));
        Remote b("device-b");
        b.merge(must(store.pending_operations(100)));
        const auto entries = b.state().queue_entries();
        ASSERT_EQ(entries.size(), 1u);
        const std::vector<sync::Op> page = {
            b.make({OpKind::Subscribe{testing::kShowFeed, "Show again"}}),
            b.make(played("b")),
            b.make(
                {OpKind::Checkpoint{ShowLibrary::key("c"), "away", std::nullopt, true, 7000, 1.0}}),
            b.make({OpKind::QueueMove{
                entries[0].entry,
                must(sync_queue_position(b.state(), std::nullopt, std::nullopt, "device-b"))}}),
            b.make({OpKind::SetSetting{"theme", std::string("dark")}}),
        };

        int left = overtakings;
        std::vector<Status> written;
        std::function<void()> overtake = [&] {
            written.push_back(left % 2 == 1
                                  ? other.save_checkpoint(library.id("a"), "here", 1000 * left, 1.0)
                                  : other.set_played(library.id("c"), true));
            if (--left > 0) moment.arm("SELECT 1 FROM sync_pending", overtake);
        };
        moment.arm("SELECT 1 FROM sync_pending", overtake);
        const auto merged = store.apply_remote_operations(page, 1);
        ASSERT_TRUE(moment.ran());
        ASSERT_EQ(written.size(), static_cast<std::size_t>(overtakings));
        for (const Status& w : written)
            ASSERT_TRUE(w.has_value()) << w.error().to_string();
        ASSERT_TRUE(merged.has_value()) << merged.error().to_string();
        EXPECT_EQ(merged->applied, page.size());

        const sync::State state = must(store.load_sync_state());
        EXPECT_EQ(state, must(must(Store::open(library.path())).load_sync_state()));
        EXPECT_EQ(state.version.get("device-b"), page.size());
        EXPECT_EQ(state.shows.at(testing::kShowFeed).subscribes.size(), 1u);
        EXPECT_TRUE(state.is_played(ShowLibrary::key("b")));
        EXPECT_EQ(state.resume_choices(ShowLibrary::key("a")).size(), 1u);
        // Marked played here, the episode starts a generation the page's session is not of.
        EXPECT_EQ(state.is_played(ShowLibrary::key("c")), overtakings > 1);
        EXPECT_EQ(state.resume_choices(ShowLibrary::key("c")).size(), overtakings > 1 ? 0u : 1u);
        EXPECT_EQ(library.count("sync_state_tail"), static_cast<int>(page.size()))
            << "the page's operations, once";
    }
}

// A pulled page and a fold of the merged state's tail sync the log only after their commit has
// let the write lock go, not while a person's write waiting for the lock would wait through the
// sync; the log is synced before they return all the same. A person's commit on the same
// connection syncs the log after it lets the lock go too, before it returns.
TEST(RemoteApply, APageAndAFoldSyncTheLogAfterTheyLetTheLockGo) {
    testing::TempDir first;
    testing::raw_connection(first / "first.sqlite");  // the batched layer, under the watch
    std::atomic<bool> locked = false;
    std::atomic<int> syncs = 0;
    std::atomic<int> syncs_locked = 0;
    testing::WatchedFiles watched(
        [&](sqlite3_file*, int offset, int count, int flags) {
            // The log's write lock is the first of its shared-memory locks.
            if (offset != 0 || count != 1 || (flags & SQLITE_SHM_EXCLUSIVE) == 0) return;
            locked = (flags & SQLITE_SHM_LOCK) != 0;
        },
        nullptr,
        [&](sqlite3_file*, bool main_database) {
            if (main_database) return;
            ++syncs;
            if (locked) ++syncs_locked;
        });
    {
        ShowLibrary library(kEpisodes, "device-a");
        Store& store = library.store();
        Remote b("device-b");
        const std::optional<std::string> generation =
            library.value("SELECT value FROM sync_meta WHERE key = 'state_generation'");

        syncs = 0;
        syncs_locked = 0;
        const auto applied =
            store.apply_remote_operations({b.make(played("a")), b.make(played("b"))}, 2);
        ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
        EXPECT_EQ(applied->applied, 2u);
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(syncs_locked, 0);
        syncs = 0;
        must(store.fold_sync_state_tail(true));
        EXPECT_NE(library.value("SELECT value FROM sync_meta WHERE key = 'state_generation'"),
                  generation)
            << "the fold wrote the row";
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(syncs_locked, 0);

        syncs = 0;
        must(store.set_played(library.id("c"), true));
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(syncs_locked, 0);
        EXPECT_EQ(library.rows("SELECT publisher_id FROM episodes WHERE played = 1 ORDER BY 1"),
                  (std::vector<std::vector<std::string>>{{"a"}, {"b"}, {"c"}}));
        EXPECT_EQ(must(store.sync_cursor()), 2u);
    }
}

}  // namespace
}  // namespace quillora::core
