// Sync passes of real libraries against the loopback sync server: devices converging on every kind
// of change while the server fails or restarts, the batching of pushes, the pull, snapshots, the
// failures a pass records and the retry delays they give.

#include "quillora/core/sync_client/sync_pass.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillora/base/json_value.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "sync_harness.hpp"

namespace quillora::core {
namespace {

using namespace std::chrono_literals;
using base::testing::HttpServer;
using sync::testing::SyncServer;
using sync_client::FileTokenStore;
using sync_client::SyncErrorKind;
using testing::FeedCatalogue;
using testing::must;

const std::vector<std::string> kPublishers = {"e0", "e1", "e2"};

// A library on this machine that syncs through the server.
struct Device : testing::SyncPeer {
    Device(const FeedCatalogue& catalogue, std::string name)
        : SyncPeer(std::move(name), catalogue, /*enrolled=*/false), feeds_(catalogue) {}

    void sign_in(SyncServer& server, std::optional<std::string> library = std::nullopt) {
        must(store().sync_sign_in(server.url(), server.issue_code(std::move(library)), tokens,
                                  path(), device()));
    }
    SyncReport pass(std::optional<std::string> server = std::nullopt) {
        return store().sync_once(server, tokens, path());
    }
    // Passes, importing the shows that arrive, until one succeeds with nothing left to send,
    // import or backfill; false when that takes too long.
    bool settle() {
        for (int round = 0; round < 30; ++round) {
            const SyncReport report = pass();
            for (const outbox::ShowToFetch& show : report.shows_to_fetch)
                must(store().import_feed(show.show, feeds_.document_of(show.show)));
            if (!report.error && report.shows_to_fetch.empty() && !report.played_backfill_pending &&
                must(store().pending_operation_count()) == 0) {
                return true;
            }
        }
        return false;
    }
    SyncStatus status() { return must(store().sync_status(tokens, path())); }
    std::string episode_of(int show, const std::string& publisher) {
        return *episode(feeds_.feeds().at(static_cast<std::size_t>(show)), publisher);
    }
    std::string subscription_of(int show) {
        return *subscription(feeds_.feeds().at(static_cast<std::size_t>(show)));
    }
    void import(int show) {
        const std::string feed = feeds_.feeds().at(static_cast<std::size_t>(show));
        must(store().import_feed(feed, feeds_.document_of(feed)));
    }
    // Records `count` subscribe operations whose titles are `title_bytes` long.
    void record_subscribes(int count, std::size_t title_bytes) {
        for (int n = 0; n < count; ++n) {
            must(store().record_operation(sync::OpKind{
                sync::OpKind::Subscribe{fmt::format("https://bulk-{}.example/feed.xml", n),
                                        std::string(title_bytes, 't')}}));
        }
    }

    const FeedCatalogue& feeds_;
    FileTokenStore tokens;
};

FeedCatalogue catalogue_of(int shows) {
    FeedCatalogue catalogue;
    for (int n = 0; n < shows; ++n)
        catalogue.add_show(n, kPublishers);
    return catalogue;
}

std::vector<SyncServer::Request> requests_to(const SyncServer& server, std::string_view path) {
    std::vector<SyncServer::Request> found;
    for (const SyncServer::Request& request : server.requests()) {
        if (request.path == path) found.push_back(request);
    }
    return found;
}

std::size_t pushed_ops(const SyncServer::Request& request) {
    return must(base::json::parse_json(request.body))["ops"].size();
}

// Settles both devices, the first again for what the second sent last, and compares them.
void expect_converged(Device& a, Device& b) {
    ASSERT_TRUE(a.settle());
    ASSERT_TRUE(b.settle());
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(a.tables(), b.tables());
    EXPECT_EQ(must(a.store().load_sync_state()), must(b.store().load_sync_state()));
    EXPECT_EQ(a.count("sync_pending"), 0);
    EXPECT_EQ(b.count("sync_pending"), 0);
}

TEST(SyncPass, TwoDevicesConvergeWhileTheServerFailsAndRestarts) {
    const FeedCatalogue catalogue = catalogue_of(4);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    // A library with data from before sync, and one that starts empty.
    a.import(0);
    a.import(1);
    must(a.store().set_played(a.episode_of(0, "e0"), true));
    a.sign_in(server);
    b.sign_in(server);
    ASSERT_TRUE(a.settle());
    ASSERT_TRUE(b.settle());
    expect_converged(a, b);
    ASSERT_EQ(b.tables().subscriptions.size(), 2u);

    // Every kind of change, on both sides.
    a.import(2);
    must(a.store().enqueue(a.episode_of(0, "e1")));
    must(a.store().enqueue(a.episode_of(1, "e2")));
    must(a.store().save_checkpoint(a.episode_of(0, "e1"), "session-a", 42'000, 1.5));
    ShowSettings settings = must(a.store().show_settings(a.subscription_of(0)));
    settings.playback_speed = 1.25;
    settings.pinned = true;
    must(a.store().set_show_settings(a.subscription_of(0), settings));
    must(b.store().set_played(b.episode_of(0, "e2"), true));
    must(b.store().enqueue(b.episode_of(1, "e1")));
    must(b.store().unsubscribe(b.subscription_of(1)));
    b.import(3);

    // A push refused by a failing server, then the server gone and back.
    server.answer("POST", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
    EXPECT_EQ(a.pass().error->kind, SyncErrorKind::Server);
    server.stop();
    const SyncReport unreachable = b.pass();
    ASSERT_TRUE(unreachable.error);
    EXPECT_EQ(unreachable.error->kind, SyncErrorKind::Network);
    EXPECT_EQ(unreachable.error->retry_after_seconds, 5u);
    EXPECT_EQ(b.status().last_error.value_or("").rfind("Network: ", 0), 0u);
    server.restart();

    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(a.settle());
        ASSERT_TRUE(b.settle());
    }
    expect_converged(a, b);
    const testing::LibraryTables tables = a.tables();
    EXPECT_EQ(tables.subscriptions.size(), 3u);  // 0, 2 and 3: show 1 went
    EXPECT_EQ(tables.played.size(), 2u);
    EXPECT_FALSE(tables.queue.empty());
    EXPECT_FALSE(tables.settings.empty());
    EXPECT_FALSE(tables.positions.empty());
    EXPECT_EQ(a.status().last_error, std::nullopt);
    EXPECT_EQ(b.value("SELECT value FROM sync_meta WHERE key = 'sync_fail_count'"), "0");
}

// A copy of the library as it stands, as a backup keeps it.
void back_up(Device& device, const std::filesystem::path& copy) {
    std::filesystem::remove(copy);
    must(device.db().execute("VACUUM INTO ?1", copy.string()));
}

// Puts a copy back in place of the library, as restoring a backup does.
void restore(Device& device, const std::filesystem::path& copy) {
    sqlite3* source = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(device.db().handle(), "main", source, "main");
    ASSERT_NE(backup, nullptr);
    EXPECT_EQ(sqlite3_backup_step(backup, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(source);
}

std::string flag(Device& device, const std::string& episode, const char* column) {
    return *device.value(fmt::format("SELECT {} FROM episodes WHERE id = '{}'", column, episode));
}

TEST(SyncPass, AListeningSessionMakesAnArchivedEpisodeCurrentOnEveryDevice) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    a.sign_in(server);
    b.sign_in(server);
    expect_converged(a, b);
    // The newest episode is the current one after an import; the laptop archives it.
    ASSERT_EQ(flag(b, b.episode_of(0, "e2"), "current"), "1");
    must(a.store().set_episode_current(a.episode_of(0, "e2"), false));
    expect_converged(a, b);
    ASSERT_EQ(flag(b, b.episode_of(0, "e2"), "current"), "0");

    // Listening to it on the desktop makes it current there, and so everywhere.
    must(b.store().save_checkpoint(b.episode_of(0, "e2"), "session-b", 5000, 1.0));
    expect_converged(a, b);
    EXPECT_EQ(flag(a, a.episode_of(0, "e2"), "current"), "1");

    // A row that says current while the merged state says archived (made so while sync was off)
    // is recorded when asked to be current.
    must(a.store().set_episode_current(a.episode_of(0, "e2"), false));
    expect_converged(a, b);
    must(b.db().execute("UPDATE episodes SET current = 1 WHERE id = ?1", b.episode_of(0, "e2")));
    must(b.store().ensure_current(b.episode_of(0, "e2")));
    expect_converged(a, b);
    EXPECT_EQ(flag(a, a.episode_of(0, "e2"), "current"), "1");
}

TEST(SyncPass, ALibraryRestoredFromAnOlderCopySyncsAgainByItself) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    must(a.store().set_played(a.episode_of(0, "e0"), true));
    a.sign_in(server);
    b.sign_in(server);
    expect_converged(a, b);
    const std::filesystem::path copy = a.path().parent_path() / "copy.sqlite";
    back_up(a, copy);

    // Changes the server took after the copy was made, then the copy put back.
    must(a.store().enqueue(a.episode_of(0, "e1")));
    must(a.store().save_checkpoint(a.episode_of(0, "e1"), "before", 7000, 1.0));
    ASSERT_TRUE(a.settle());
    restore(a, copy);
    // Changes made on the restored library and on the other device meanwhile.
    must(a.store().set_played(a.episode_of(0, "e2"), true));
    must(a.store().enqueue(a.episode_of(0, "e2")));
    must(b.store().set_played(b.episode_of(0, "e1"), true));
    ASSERT_TRUE(b.settle());

    // One pass takes the server's state, says so in one line, and sends what the restored library
    // changed: the other device has it at its next pass.
    const SyncReport report = a.pass();
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
    EXPECT_EQ(report.error->message,
              "this library was restored from an older copy; 2 of its changes are sent again");
    EXPECT_EQ(report.error->message.find('\n'), std::string::npos);
    EXPECT_EQ(report.acknowledged, 2u);
    EXPECT_EQ(must(a.store().pending_operation_count()), 0u);
    EXPECT_EQ(server.operations(server.default_library_id()).size(),
              must(a.store().load_sync_state()).version.total());
    ASSERT_TRUE(b.settle());
    EXPECT_EQ(flag(b, b.episode_of(0, "e2"), "played"), "1");
    expect_converged(a, b);
    EXPECT_EQ(a.status().last_error, std::nullopt);
    const testing::LibraryTables tables = a.tables();
    const std::string show = catalogue.feeds()[0] + " ";
    EXPECT_EQ(tables.played, (std::vector<std::string>{show + "e0", show + "e1", show + "e2"}));
    EXPECT_EQ(tables.queue, (std::vector<std::string>{show + "e1", show + "e2"}));
    EXPECT_EQ(server.operations(server.default_library_id()).size(),
              must(a.store().load_sync_state()).version.total());
}

// A server that acknowledges more of this device than the pass sent holds operations the outbox
// does not know of: the pass takes the way of a restored library, deletes nothing of the outbox
// on that acknowledgement, and sends the changes again, so that the server holds every one.
TEST(SyncPass, AnAcknowledgementBeyondWhatWasSentDeletesNothing) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    a.import(0);
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    must(a.store().set_played(a.episode_of(0, "e0"), true));
    must(a.store().enqueue(a.episode_of(0, "e1")));
    const std::uint64_t unsent = must(a.store().pending_operation_count());
    ASSERT_GE(unsent, 2u);
    server.answer("POST", "/v1/ops", SyncServer::Canned::json(200, R"({"acked_seq": 999})", 1));
    const SyncReport report = a.pass();
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->message.rfind("this library was restored from an older copy", 0), 0u)
        << report.error->message;
    EXPECT_EQ(report.acknowledged, unsent);
    EXPECT_EQ(must(a.store().pending_operation_count()), 0u);
    EXPECT_EQ(server.operations(server.default_library_id()).size(),
              must(a.store().load_sync_state()).version.total());
    const testing::LibraryTables tables = a.tables();
    const std::string show = catalogue.feeds()[0] + " ";
    EXPECT_EQ(tables.played, std::vector<std::string>{show + "e0"});
    EXPECT_EQ(tables.queue, std::vector<std::string>{show + "e1"});
}

// The pull that tells which changes of a restored library the server holds does not reach the
// end of the log in the pass that finds the library restored: the pass takes nothing over, and a
// later one does, with every change of both sides kept and the one line said once.
TEST(SyncPass, ARestoredLibraryWhosePullBreaksOffKeepsEveryChange) {
    struct Case {
        std::string name;
        std::function<void(SyncServer&)> set_up;
        // What the pass that finds the library restored says.
        std::string message;
    };
    const std::string restored =
        "this library was restored from an older copy; 2 of its changes are sent again";
    const std::vector<Case> cases = {
        {"a snapshot asked for once", [](SyncServer& s) { s.require_snapshot(1); }, restored},
        {"a snapshot asked for again and again", [](SyncServer& s) { s.require_snapshot(100); },
         "sync server keeps asking for a snapshot; try later"},
        {"a failing pull",
         [](SyncServer& s) { s.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 1)); },
         "HTTP 500"},
        {"a pull that never ends", [](SyncServer& s) { s.endless_more(); },
         "sync server pull did not advance past cursor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FeedCatalogue catalogue = catalogue_of(1);
        SyncServer server;
        Device a(catalogue, "laptop");
        Device b(catalogue, "desktop");
        a.import(0);
        a.sign_in(server);
        b.sign_in(server);
        expect_converged(a, b);
        const std::filesystem::path copy = a.path().parent_path() / "copy.sqlite";
        back_up(a, copy);
        must(a.store().enqueue(a.episode_of(0, "e1")));
        must(a.store().set_played(a.episode_of(0, "e0"), true));
        ASSERT_TRUE(a.settle());
        restore(a, copy);
        must(a.store().set_played(a.episode_of(0, "e2"), true));
        must(a.store().enqueue(a.episode_of(0, "e2")));
        must(b.store().set_played(b.episode_of(0, "e1"), true));
        ASSERT_TRUE(b.settle());

        c.set_up(server);
        const SyncReport report = a.pass();
        server.endless_more(false);
        server.require_snapshot(0);
        ASSERT_TRUE(report.error);
        EXPECT_NE(report.error->message.find(c.message), std::string::npos)
            << report.error->message;
        EXPECT_EQ(report.error->message.find('\n'), std::string::npos);
        // Until it is taken over the server's state leaves the library as it was.
        if (report.error->message != restored) {
            EXPECT_EQ(a.status().pending, 2u);
            const SyncReport next = a.pass();
            ASSERT_TRUE(next.error);
            EXPECT_EQ(next.error->message, restored);
        }
        expect_converged(a, b);
        const std::string show = catalogue.feeds()[0] + " ";
        const testing::LibraryTables tables = a.tables();
        EXPECT_EQ(tables.played, (std::vector<std::string>{show + "e0", show + "e1", show + "e2"}));
        EXPECT_EQ(tables.queue, (std::vector<std::string>{show + "e1", show + "e2"}));
    }
}

// The copy put back holds a played flag and listening positions that the server's state has
// since changed: they follow the server's state, this device's own later position included.
TEST(SyncPass, ARestoredLibraryTakesBackWhatTheServerNoLongerHolds) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    must(a.store().set_played(a.episode_of(0, "e0"), true));
    must(a.store().save_checkpoint(a.episode_of(0, "e1"), "before", 5000, 1.0));
    a.sign_in(server);
    b.sign_in(server);
    expect_converged(a, b);
    const std::filesystem::path copy = a.path().parent_path() / "copy.sqlite";
    back_up(a, copy);

    must(b.store().set_played(b.episode_of(0, "e0"), false));
    must(a.store().save_checkpoint(a.episode_of(0, "e1"), "after", 9000, 1.5));
    ASSERT_TRUE(a.settle());
    ASSERT_TRUE(b.settle());
    restore(a, copy);
    must(a.store().enqueue(a.episode_of(0, "e2")));

    expect_converged(a, b);
    const std::string show = catalogue.feeds()[0] + " ";
    const testing::LibraryTables tables = a.tables();
    EXPECT_TRUE(tables.played.empty());
    EXPECT_EQ(tables.positions, (std::vector<std::string>{show + "e1 | after | 9000 | 1.5"}));
    EXPECT_EQ(tables.queue, (std::vector<std::string>{show + "e2"}));
}

// A copy put back that changes nothing afterwards sends nothing under a number the server holds:
// its own later operations come back in the pull, and their positions replace the copy's rows or
// fill in those it lacks, also for a show the copy had not subscribed yet.
TEST(SyncPass, ARestoredLibraryTakesItsOwnLaterPositionsFromThePull) {
    const FeedCatalogue catalogue = catalogue_of(2);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    must(a.store().save_checkpoint(a.episode_of(0, "e0"), "first", 5000, 1.0));
    a.sign_in(server);
    b.sign_in(server);
    expect_converged(a, b);
    const std::filesystem::path copy = a.path().parent_path() / "copy.sqlite";
    back_up(a, copy);

    must(a.store().save_checkpoint(a.episode_of(0, "e0"), "second", 8000, 1.25));
    a.import(1);
    must(a.store().save_checkpoint(a.episode_of(1, "e1"), "third", 3000, 1.0));
    ASSERT_TRUE(a.settle());
    restore(a, copy);

    expect_converged(a, b);
    EXPECT_EQ(a.status().last_error, std::nullopt);
    EXPECT_EQ(a.tables().positions,
              (std::vector<std::string>{catalogue.feeds()[0] + " e0 | second | 8000 | 1.25",
                                        catalogue.feeds()[1] + " e1 | third | 3000 | 1"}));
}

// Two devices that queue one episode before either has seen the other's add leave two entries
// for it, of which the queue shows one. Taking the episode out of the queue takes out both.
TEST(SyncPass, AnEpisodeQueuedOnTwoDevicesAtOnceLeavesTheQueueWhenRemoved) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    a.sign_in(server);
    b.sign_in(server);
    expect_converged(a, b);
    must(a.store().enqueue(a.episode_of(0, "e1")));
    must(b.store().enqueue(b.episode_of(0, "e1")));
    expect_converged(a, b);
    ASSERT_EQ(a.tables().queue.size(), 1u);
    ASSERT_EQ(must(a.store().load_sync_state()).queue_state.entries.size(), 2u);

    ASSERT_TRUE(must(a.store().remove_from_queue(a.episode_of(0, "e1"))));
    expect_converged(a, b);
    EXPECT_TRUE(a.tables().queue.empty());
    EXPECT_TRUE(must(b.store().load_sync_state()).queue().empty());
}

TEST(SyncPass, AResendAfterALostAnswerIsTakenOnce) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    a.import(0);
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    must(a.store().set_played(a.episode_of(0, "e1"), true));
    const std::size_t before = server.operations(server.default_library_id()).size();

    server.lose_answers("/v1/ops");
    const SyncReport lost = a.pass();
    ASSERT_TRUE(lost.error);
    EXPECT_EQ(lost.error->kind, SyncErrorKind::Server);
    EXPECT_EQ(a.status().pending, 1u);
    ASSERT_TRUE(a.settle());
    EXPECT_EQ(server.operations(server.default_library_id()).size(), before + 1);
    EXPECT_EQ(a.status().pending, 0u);
}

TEST(SyncPass, AServerThatLostThisDevicesChangesGetsItsOwnErrorText) {
    const FeedCatalogue catalogue;
    SyncServer server;
    Device a(catalogue, "laptop");
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    a.record_subscribes(3, 10);
    // Acknowledged by a server that has since lost them.
    must(a.store().mark_operations_acked(2));
    const SyncReport report = a.pass();
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
    EXPECT_EQ(report.error->message,
              "sync server lacks earlier changes of this device; they cannot be sent again: "
              "sequence 3 does not follow 0 (sequence_gap, HTTP 409)");
}

// What a pass does after a failed reply follows the reply's error code, compared exactly, never
// words of its message: a message may say anything, and a code with a control character in it is
// another code, though the text shown drops that character.
TEST(SyncPass, TheServersErrorCodeDecidesNotTheWordsOfItsMessage) {
    struct Case {
        const char* method;
        std::string body;
        bool snapshot;        // the pass fetches a snapshot and pulls again
        std::string message;  // the pass's error; empty when it succeeds
    };
    const Case cases[] = {
        {"GET", R"({"error":{"code":"snapshot_required","message":"the log was compacted"}})", true,
         ""},
        {"GET", R"({"error":{"code":"internal","message":"no snapshot_required here"}})", false,
         "no snapshot_required here (internal, HTTP 409)"},
        {"GET", R"({"error":{"code":"snapshot\u0007_required","message":"m"}})", false,
         "m (snapshot_required, HTTP 409)"},
        {"POST", R"({"error":{"code":"sequence_gap","message":"sequence 3 does not follow 0"}})",
         false,
         "sync server lacks earlier changes of this device; they cannot be sent again: "
         "sequence 3 does not follow 0 (sequence_gap, HTTP 409)"},
        {"POST", R"({"error":{"code":"conflict","message":"x (sequence_gap, y"}})", false,
         "x (sequence_gap, y (conflict, HTTP 409)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const FeedCatalogue catalogue = catalogue_of(1);
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        ASSERT_TRUE(a.settle());
        a.import(0);
        server.clear_requests();
        server.answer(c.method, "/v1/ops", SyncServer::Canned::json(409, c.body, 1));
        const SyncReport report = a.pass();
        if (c.message.empty()) {
            EXPECT_FALSE(report.error) << report.error->message;
        } else {
            ASSERT_TRUE(report.error);
            EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
            EXPECT_EQ(report.error->message, c.message);
        }
        EXPECT_EQ(requests_to(server, "/v1/snapshot").size(), c.snapshot ? 1u : 0u);
    }
}

// Four devices change their libraries at random and sync in random order while the server fails
// now and then (500s, answers lost after the work was done, so that the next pass sends again);
// midway one library is put back from a copy made earlier. After every device has synced, every
// device shows the same replicated values.
TEST(SyncPass, DevicesAgreeAfterRandomChangesFaultsAndARestore) {
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        const FeedCatalogue catalogue = catalogue_of(3);
        SyncServer server;
        std::vector<std::unique_ptr<Device>> devices;
        for (const char* name : {"laptop", "desktop", "tablet", "phone"}) {
            devices.push_back(std::make_unique<Device>(catalogue, name));
            devices.back()->sign_in(server);
        }
        testing::LocalChanges changes(catalogue, seed);
        const std::filesystem::path copy = devices[2]->path().parent_path() / "copy.sqlite";
        for (int step = 0; step < 160; ++step) {
            if (step == 60) back_up(*devices[2], copy);
            if (step == 110) restore(*devices[2], copy);
            Device& device = *devices[changes.pick(4)];
            if (changes.pick(10) < 6) {
                changes.change(device);
                continue;
            }
            switch (changes.pick(8)) {
                case 0:
                    server.answer("POST", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
                    break;
                case 1:
                    server.lose_answers("/v1/ops");
                    break;
                case 2:
                    server.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
                    break;
                case 3:
                    server.lose_answers("/v1/ack");
                    break;
                default:
                    break;
            }
            const SyncReport report = device.pass();
            for (const outbox::ShowToFetch& show : report.shows_to_fetch)
                must(device.store().import_feed(show.show, catalogue.document_of(show.show)));
        }
        // Settling a device can record changes of its own (a show that arrived is imported), so
        // rounds go on until one adds nothing to the server's log.
        const std::string library = server.default_library_id();
        std::size_t logged = std::numeric_limits<std::size_t>::max();
        for (int round = 0; logged != server.operations(library).size(); ++round) {
            ASSERT_LT(round, 10);
            logged = server.operations(library).size();
            for (auto& device : devices)
                ASSERT_TRUE(device->settle()) << device->device();
        }
        const testing::LibraryTables tables = devices[0]->tables();
        const sync::State state = must(devices[0]->store().load_sync_state());
        for (auto& device : devices) {
            EXPECT_EQ(device->tables(), tables) << device->device();
            EXPECT_EQ(must(device->store().load_sync_state()), state) << device->device();
            EXPECT_EQ(device->count("sync_pending"), 0);
        }
    }
}

TEST(SyncPass, PushesInBatchesByCountAndLimitsThePass) {
    struct Case {
        int operations;
        std::vector<std::size_t> pushes;
        std::uint64_t left;
    };
    for (const Case& c : {Case{250, {100, 100, 50}, 0}, Case{450, {100, 100, 100, 100}, 50}}) {
        SCOPED_TRACE(c.operations);
        const FeedCatalogue catalogue;
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        ASSERT_TRUE(a.settle());
        a.record_subscribes(c.operations, 1000);
        server.clear_requests();

        const SyncReport report = a.pass();
        ASSERT_FALSE(report.error) << report.error->message;
        std::vector<std::size_t> pushes;
        for (const auto& request : requests_to(server, "/v1/ops")) {
            if (request.method == "POST") pushes.push_back(pushed_ops(request));
        }
        EXPECT_EQ(pushes, c.pushes);
        EXPECT_EQ(report.acknowledged, static_cast<std::uint64_t>(c.operations) - c.left);
        EXPECT_EQ(a.status().pending, c.left);
    }
}

TEST(SyncPass, ABatchClosesBeforeItGrowsPastItsSize) {
    sync::State state;
    std::vector<sync::Op> ops;
    const auto add = [&](std::size_t title_bytes) {
        ops.push_back(new_operation(state, "device-a",
                                    sync::OpKind{sync::OpKind::Subscribe{
                                        fmt::format("https://show-{}.example/", ops.size()),
                                        std::string(title_bytes, 't')}}));
        ASSERT_TRUE(state.apply(ops.back()));
    };
    for (int n = 0; n < 3; ++n)
        add(1000);
    add(600'000);
    for (int n = 0; n < 2; ++n)
        add(1000);
    // Half a megabyte of smaller operations fills a batch before the count does.
    for (int n = 0; n < 60; ++n)
        add(10'000);

    std::vector<std::size_t> sizes;
    for (const auto& batch : sync_batches(ops))
        sizes.push_back(batch.size());
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_EQ(sizes[0], 3u);
    EXPECT_EQ(sizes[1], 1u);  // the large one alone
    EXPECT_EQ(sizes[2] + sizes[3], 62u);
    EXPECT_LT(sizes[2], 60u);
    for (const auto& batch : sync_batches(ops)) {
        std::size_t estimate = 2;
        for (const sync::Op& op : batch)
            estimate += sync::op_to_json(op).size() + 1;
        EXPECT_TRUE(batch.size() == 1 || estimate <= sync_pass::max_batch_bytes);
    }
}

TEST(SyncPass, AnAcknowledgementThatDoesNotGrowStopsThePush) {
    struct Case {
        const char* reply;
        std::size_t pushes;
    };
    for (const Case& c :
         {Case{R"({"acked_seq": 100})", 2}, Case{R"({"acked_seq": 0})", 3}, Case{R"({})", 3}}) {
        SCOPED_TRACE(c.reply);
        const FeedCatalogue catalogue;
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        ASSERT_TRUE(a.settle());
        a.record_subscribes(250, 10);
        server.clear_requests();
        server.answer("POST", "/v1/ops", SyncServer::Canned::json(200, c.reply));

        const SyncReport report = a.pass();
        EXPECT_FALSE(report.error);
        EXPECT_EQ(requests_to(server, "/v1/ops").size(), c.pushes + 1);  // and one pull
        // The acknowledged operations, and only those, leave the outbox.
        const std::uint64_t acked = std::string(c.reply).find("100") != std::string::npos ? 100 : 0;
        EXPECT_EQ(report.acknowledged, acked);
        EXPECT_EQ(a.status().pending, 250 - acked);
    }
}

TEST(SyncPass, AFirstPassTakesTheSnapshotBeforeItPulls) {
    const FeedCatalogue catalogue = catalogue_of(2);
    SyncServer server;
    Device a(catalogue, "laptop");
    a.import(0);
    a.import(1);
    a.sign_in(server);
    ASSERT_TRUE(a.settle());

    Device b(catalogue, "desktop");
    b.sign_in(server);
    server.clear_requests();
    const SyncReport report = b.pass();
    ASSERT_FALSE(report.error);
    std::vector<std::string> order;
    for (const auto& request : server.requests())
        order.push_back(request.method + " " + request.path + " " + request.query);
    const std::uint64_t cursor = server.snapshot(server.default_library_id()).cursor;
    EXPECT_EQ(order, (std::vector<std::string>{"GET /v1/snapshot ", fmt::format("POST /v1/ack "),
                                               "GET /v1/ops after=0&limit=100", "POST /v1/ack "}));
    EXPECT_EQ(requests_to(server, "/v1/ack").front().body,
              fmt::format(R"({{"cursor":{}}})", cursor));
    EXPECT_EQ(report.shows_to_fetch.size(), 2u);
    EXPECT_EQ(b.status().cursor, cursor);
    ASSERT_TRUE(b.settle());
    expect_converged(a, b);
}

TEST(SyncPass, ASnapshotAskedForIsLoadedBeforeThePulledPages) {
    const FeedCatalogue catalogue = catalogue_of(2);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    a.sign_in(server);
    b.sign_in(server);
    ASSERT_TRUE(a.settle());
    ASSERT_TRUE(b.settle());
    a.import(1);
    ASSERT_TRUE(a.settle());

    server.clear_requests();
    server.require_snapshot(1);
    const SyncReport report = b.pass();
    ASSERT_FALSE(report.error) << report.error->message;
    std::vector<std::string> order;
    for (const auto& request : server.requests())
        order.push_back(request.method + " " + request.path);
    EXPECT_EQ(order, (std::vector<std::string>{"GET /v1/ops", "GET /v1/snapshot", "GET /v1/ops",
                                               "POST /v1/ack"}));
    EXPECT_EQ(requests_to(server, "/v1/ops")[0].query, requests_to(server, "/v1/ops")[1].query);
    ASSERT_TRUE(b.settle());
    expect_converged(a, b);
}

// A library's merged state as a large library gives it: `episodes` episodes of shows with 300
// episodes each, every one with its current flag set and every third one played, written by one
// device whose id is as long as a real one.
sync::State large_state(int episodes) {
    const std::string device = "0f6c2a9e-3b71-4d5a-9c8e-5a1d7e2b4f60";
    sync::State state;
    std::uint64_t seq = 0;
    for (int n = 0; n < episodes; ++n) {
        const sync::EpisodeKey key{
            fmt::format("https://feeds.podcast-host.example/show-{:04}/rss.xml", n / 300),
            fmt::format("urn:uuid:7d3b{:04x}-5e2a-4c1f-9b8d-{:012x}", n / 300, n)};
        sync::EpisodeState& episode = state.episodes[key];
        ++seq;
        episode.current = sync::Lww<bool>{sync::Stamp{seq, device, seq}, false};
        if (n % 3 == 0) {
            ++seq;
            episode.played = sync::Lww<bool>{sync::Stamp{seq, device, seq}, true};
        }
    }
    state.version.set(device, seq);
    return state;
}

std::string snapshot_body(const sync::State& state, std::uint64_t cursor) {
    return fmt::format(R"({{"schema_version":{},"cursor":{},"state":{}}})",
                       sync::Op::current_schema_version, cursor, sync::write_state_json(state));
}

// The snapshot carries the whole merged state, so it is read under a cap of its own, far above
// what other replies may be; a pulled page of the same size is still refused, and so is a snapshot
// above its own cap.
TEST(SyncPass, ASnapshotLargerThanOtherRepliesIsReadUnderItsOwnCap) {
    const sync::State state = large_state(15'000);
    const std::string body = snapshot_body(state, 7);
    ASSERT_GT(body.size(), sync_client::max_reply_bytes);
    ASSERT_LT(body.size(), sync_client::max_snapshot_reply_bytes);
    const FeedCatalogue catalogue = catalogue_of(1);

    {
        SCOPED_TRACE("a snapshot above the cap of other replies");
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        server.answer("GET", "/v1/snapshot", SyncServer::Canned::json(200, body));
        const SyncReport report = a.pass();
        ASSERT_FALSE(report.error) << report.error->message;
        const sync::State loaded = must(a.store().load_sync_state());
        EXPECT_EQ(loaded.episodes, state.episodes);
        EXPECT_EQ(loaded.played().size(), 5'000u);
        EXPECT_EQ(a.status().cursor, 7u);
    }
    {
        SCOPED_TRACE("a pulled page of the same size");
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        ASSERT_TRUE(a.settle());
        server.answer("GET", "/v1/ops", SyncServer::Canned::json(200, body));
        const SyncReport report = a.pass();
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
        EXPECT_EQ(report.error->message, "sync server reply is larger than 4194304 bytes");
    }
    {
        SCOPED_TRACE("a snapshot above its own cap");
        std::string padded = body;
        padded.resize(sync_client::max_snapshot_reply_bytes + 1, ' ');
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        server.answer("GET", "/v1/snapshot", SyncServer::Canned::json(200, std::move(padded)));
        const SyncReport report = a.pass();
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
        EXPECT_EQ(report.error->message, "sync server reply is larger than 67108864 bytes");
        EXPECT_TRUE(must(a.store().load_sync_state()).episodes.empty());
    }
}

// How the loopback server below sends a reply: at once, in pieces over a while, or in pieces that
// stop halfway.
enum class Pace { AtOnce, Slowly, Stops };

// A body sent in 25 pieces 60 ms apart, so that a whole reply takes 1.5 s; one that stops sends
// half of them, then nothing until `let_go`.
void send_paced(httplib::Response& res, std::string body, Pace pace,
                const std::atomic<bool>& let_go) {
    if (pace == Pace::AtOnce) {
        res.set_content(std::move(body), "application/json");
        return;
    }
    constexpr std::size_t kPieces = 25;
    const std::size_t piece = body.size() / kPieces + 1;
    // Of a type that the server does not compress: its compressor would hold the pieces back.
    res.set_chunked_content_provider(
        "application/octet-stream",
        [body = std::move(body), piece, pace, &let_go, sent = std::size_t{0}](
            std::size_t, httplib::DataSink& sink) mutable {
            if (sent >= body.size()) {
                sink.done();
                return true;
            }
            if (pace == Pace::Stops && sent >= body.size() / 2) {
                while (!let_go)
                    std::this_thread::sleep_for(10ms);
                return false;
            }
            std::this_thread::sleep_for(60ms);
            const std::size_t n = std::min(piece, body.size() - sent);
            sent += n;
            return sink.write(body.data() + sent - n, n);
        });
}

// A snapshot too large for a whole request's limit over a slow link loads as long as it keeps
// coming, and one that stops fails the pass with a network failure that says so; the other
// requests keep their limit of a whole request. The limits are lowered to half a second here,
// under the 1.5 s that a reply sent slowly takes.
TEST(SyncPass, ASlowSnapshotLoadsWhileItKeepsComing) {
    const sync::State state = large_state(600);
    const std::string snapshot = snapshot_body(state, 7);
    const std::string page = R"({"ops":[],"next":7,"more":false})";
    struct Case {
        const char* what;
        Pace snapshot;
        Pace page;
        std::optional<std::string> error;  // none: the snapshot is loaded and the pull ends
    };
    const Case cases[] = {
        {"a snapshot sent slowly", Pace::Slowly, Pace::AtOnce, std::nullopt},
        {"a snapshot that stops", Pace::Stops, Pace::AtOnce,
         "cannot reach the sync server: the reply stopped coming (less than a byte a second for "
         "0.5 s)"},
        {"a pulled page sent as slowly", Pace::AtOnce, Pace::Slowly,
         "cannot reach the sync server: timeout: body"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::atomic<bool> let_go = false;
        HttpServer server([&](httplib::Server& s) {
            s.Get("/v1/snapshot", [&](const httplib::Request&, httplib::Response& res) {
                send_paced(res, snapshot, c.snapshot, let_go);
            });
            s.Get("/v1/ops", [&](const httplib::Request&, httplib::Response& res) {
                send_paced(res, page, c.page, let_go);
            });
            s.Post("/v1/ack", [](const httplib::Request&, httplib::Response& res) {
                res.set_content("{}", "application/json");
            });
        });
        // A reply held when the case ends goes before the server does.
        const struct LetGo {
            std::atomic<bool>& flag;
            ~LetGo() { flag = true; }
        } let_go_at_end{let_go};

        SyncPlan plan;
        plan.server_url = server.url("");
        plan.token = "device-token";
        plan.needs_snapshot = true;
        plan.timeouts = sync_client::SyncTimeouts{500ms, 500ms};
        const SyncOutcome outcome = std::move(plan).execute();
        if (c.error) {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->kind, SyncErrorKind::Network);
            EXPECT_EQ(outcome.error->message, *c.error);
            continue;
        }
        ASSERT_FALSE(outcome.error) << outcome.error->message;
        ASSERT_TRUE(outcome.snapshot);
        EXPECT_EQ(outcome.snapshot->cursor, 7u);
        EXPECT_EQ(outcome.snapshot->state.episodes, state.episodes);
        EXPECT_TRUE(outcome.pulled_to_end);
    }
}

TEST(SyncPass, APullThatCannotEndFailsThePass) {
    struct Case {
        std::string name;
        std::function<void(SyncServer&)> set_up;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"snapshot asked for again and again", [](SyncServer& s) { s.require_snapshot(100); },
         "sync server keeps asking for a snapshot; try later"},
        {"more without moving on", [](SyncServer& s) { s.endless_more(); },
         "sync server pull did not advance past cursor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FeedCatalogue catalogue;
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        ASSERT_TRUE(a.settle());
        c.set_up(server);
        const SyncReport report = a.pass();
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
        EXPECT_EQ(report.error->message.rfind(c.message, 0), 0u) << report.error->message;
        EXPECT_EQ(a.value("SELECT value FROM sync_meta WHERE key = 'sync_fail_count'"), "1");
    }
}

TEST(SyncPass, APulledPageMayLeaveOutItsCursorAndMore) {
    const FeedCatalogue catalogue;
    SyncServer server;
    Device a(catalogue, "laptop");
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    const std::uint64_t cursor = a.status().cursor;

    sync::State other;
    const sync::Op op = new_operation(
        other, "device-z",
        sync::OpKind{sync::OpKind::Subscribe{"https://show-z.example/feed.xml", "Z"}});
    // No "next" and no "more".
    server.answer(
        "GET", "/v1/ops",
        SyncServer::Canned::json(200, fmt::format(R"({{"ops": [{}]}})", sync::op_to_json(op))));
    server.clear_requests();
    const SyncReport report = a.pass();
    ASSERT_FALSE(report.error) << report.error->message;
    EXPECT_EQ(requests_to(server, "/v1/ops").size(), 1u);
    EXPECT_EQ(report.pulled, 1u);
    EXPECT_EQ(report.applied, 1u);
    EXPECT_EQ(a.status().cursor, cursor);
    ASSERT_EQ(report.shows_to_fetch.size(), 1u);
    EXPECT_EQ(report.shows_to_fetch[0].show, "https://show-z.example/feed.xml");
}

// A page in another shape than the protocol's fails the pass and changes nothing: what could be
// read of it is not merged, the cursor stays and is not acknowledged.
TEST(SyncPass, AMalformedPulledPageFailsThePassAndChangesNothing) {
    sync::State other;
    const std::string op = sync::op_to_json(new_operation(
        other, "device-z",
        sync::OpKind{sync::OpKind::Subscribe{"https://show-z.example/feed.xml", "Z"}}));
    struct Case {
        std::string name;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"no operation can be read, next a text", R"({"ops":[5,{"x":1}],"next":"7","more":false})"},
        {"one element of the list is no operation",
         fmt::format(R"({{"ops":[{},42],"next":900,"more":false}})", op)},
        {"ops not a list", R"({"ops":{"a":1},"next":900,"more":false})"},
        {"next negative", fmt::format(R"({{"ops":[{}],"next":-3,"more":false}})", op)},
        {"more a text", fmt::format(R"({{"ops":[{}],"next":900,"more":"no"}})", op)},
        {"not an object", "[1,2,3]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FeedCatalogue catalogue;
        SyncServer server;
        Device a(catalogue, "laptop");
        a.sign_in(server);
        // A change of its own, sent, so that the pass asks for no snapshot.
        a.record_subscribes(1, 4);
        ASSERT_FALSE(a.pass().error);
        const std::uint64_t cursor = a.status().cursor;
        const auto state = a.value("SELECT value FROM sync_meta WHERE key = 'state'");

        server.answer("GET", "/v1/ops", SyncServer::Canned::json(200, c.body));
        server.clear_requests();
        const SyncReport report = a.pass();
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->kind, SyncErrorKind::Server);
        EXPECT_EQ(report.error->message.rfind("invalid pull page: ", 0), 0u)
            << report.error->message;
        EXPECT_EQ(report.applied, 0u);
        EXPECT_TRUE(report.shows_to_fetch.empty());
        EXPECT_EQ(a.status().cursor, cursor);
        EXPECT_EQ(a.value("SELECT value FROM sync_meta WHERE key = 'state'"), state);
        EXPECT_EQ(a.count("sync_pending"), 0);
        EXPECT_EQ(a.value("SELECT value FROM sync_meta WHERE key = 'sync_fail_count'"), "1");
        EXPECT_TRUE(requests_to(server, "/v1/ack").empty());
    }
}

TEST(SyncPass, SignedOutInTheMiddleOfAPushKeepsWhatWasAcknowledged) {
    const FeedCatalogue catalogue;
    SyncServer server;
    Device a(catalogue, "laptop");
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    a.record_subscribes(250, 10);
    const std::string device = *a.status().device_id;
    const std::string token = *must(a.tokens.get(a.path()));

    // The server holds the first batch already (a pass that it answered took it)...
    const auto first = must(a.store().pending_operations(100));
    sync_client::SyncHttpClient client(server.url());
    base::json::Value list = base::json::Value::array();
    for (const sync::Op& op : first)
        list.push_back(sync::op_to_value(op));
    base::json::Value body = base::json::Value::object();
    body["ops"] = std::move(list);
    ASSERT_TRUE(sync_client::sync_request(client, "POST", "/v1/ops", token, body));
    ASSERT_EQ(server.operations(server.default_library_id()).size(), 100u);

    // ...and acknowledges it again in the pass, whose second push it refuses.
    server.answer("POST", "/v1/ops", SyncServer::Canned::json(200, R"({"acked_seq": 100})", 1));
    server.revoke(device);
    const SyncReport report = a.pass();
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->kind, SyncErrorKind::SignedOut);
    EXPECT_EQ(report.acknowledged, 100u);
    EXPECT_EQ(a.status().pending, 150u);
    EXPECT_FALSE(a.status().signed_in);
    EXPECT_FALSE(std::filesystem::exists(sync_client::token_path_beside(a.path())));
    EXPECT_EQ(a.status().last_error.value_or("").rfind("SignedOut: ", 0), 0u);

    // Signed out: every later pass says so until the device signs in again.
    const SyncReport later = a.pass();
    ASSERT_TRUE(later.error);
    EXPECT_EQ(later.error->kind, SyncErrorKind::SignedOut);
    EXPECT_EQ(later.error->message, "no device token; sign in again");

    // With the same identity back, only what the server lacks waits to be sent.
    must(a.store().sync_adopt_credentials(
        server.url(), sync_client::DeviceCredentials{device, token, std::nullopt, std::nullopt},
        a.tokens, a.path()));
    EXPECT_EQ(a.status().pending, 150u);
    EXPECT_EQ(a.value("SELECT min(seq) FROM sync_outbox"), "101");
}

TEST(SyncPass, FailuresBeforeTheExchangeAreRecordedWithGrowingDelays) {
    const FeedCatalogue catalogue;
    Device a(catalogue, "laptop");
    std::vector<std::uint64_t> delays;
    for (int n = 0; n < 9; ++n) {
        const SyncReport report = a.pass();
        ASSERT_TRUE(report.error);
        EXPECT_EQ(report.error->kind, SyncErrorKind::NotEnrolled);
        EXPECT_EQ(report.error->message, "no device identity enrolled");
        delays.push_back(report.error->retry_after_seconds.value_or(0));
    }
    EXPECT_EQ(delays, (std::vector<std::uint64_t>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
    EXPECT_EQ(a.value("SELECT value FROM sync_meta WHERE key = 'sync_fail_count'"), "9");
    EXPECT_EQ(a.status().last_error, "NotEnrolled: no device identity enrolled");

    a.enroll(a.device());
    SyncReport report = a.pass();
    EXPECT_EQ(report.error->message, "no sync server configured; sign in first");
    EXPECT_EQ(report.error->kind, SyncErrorKind::Server);

    SyncServer server;
    must(a.store().set_sync_meta_value(sync_meta::server_url, server.url()));
    report = a.pass();
    EXPECT_EQ(report.error->kind, SyncErrorKind::SignedOut);
    EXPECT_EQ(report.error->message, "no device token; sign in again");

    // Signed in, a pass succeeds and resets the counters; an invalid override is ignored.
    a.sign_in(server);
    report = a.pass("ftp://example.com");
    ASSERT_FALSE(report.error) << report.error->message;
    EXPECT_EQ(a.value("SELECT value FROM sync_meta WHERE key = 'sync_fail_count'"), "0");
    EXPECT_EQ(a.status().last_error, std::nullopt);

    // A valid override is used for that pass only.
    SyncServer elsewhere;
    report = a.pass(elsewhere.url());
    EXPECT_EQ(report.error->kind, SyncErrorKind::SignedOut);  // the token is not known there
    EXPECT_EQ(a.status().server_url, server.url());
}

TEST(SyncPass, AFailedFinalAcknowledgementStillSucceeds) {
    const FeedCatalogue catalogue = catalogue_of(1);
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    a.import(0);
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    b.sign_in(server);
    must(b.store().set_sync_meta_value(sync_meta::sync_fail_count, "3"));
    server.answer("POST", "/v1/ack", SyncServer::Canned::json(500, "{}"));
    const SyncReport report = b.pass();
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.shows_to_fetch.size(), 1u);
    EXPECT_EQ(b.value("SELECT value FROM sync_meta WHERE key = 'sync_fail_count'"), "0");
}

TEST(SyncPass, PlayedEpisodesAreBackfilledInBatches) {
    FeedCatalogue catalogue;
    std::vector<std::string> publishers;
    for (int n = 0; n < 1200; ++n)
        publishers.push_back(fmt::format("p{}", n));
    catalogue.add_show(0, publishers);
    SyncServer server;
    Device a(catalogue, "laptop");
    a.import(0);
    must(a.db().execute("UPDATE episodes SET played = 1"));
    a.sign_in(server);

    SyncReport report = a.pass();
    EXPECT_TRUE(report.played_backfill_pending);
    ASSERT_TRUE(a.settle());
    Device b(catalogue, "desktop");
    b.sign_in(server);
    ASSERT_TRUE(b.settle());
    EXPECT_EQ(b.tables().played.size(), 1200u);
}

// Sync passes on a worker's own connection while a person queues episodes and saves positions
// on the device all along (the window's and the player's writes): the first pass, which records
// what the library held before sync, and then a pull of many pages whose merges the person's
// commits keep overtaking, while the merged state's tail is folded into its row. Every person's
// write is kept and none waits long, and the devices still end with the same library.
TEST(SyncPass, APersonsWritesDuringPassesAreKeptAndTheDevicesStillAgree) {
    FeedCatalogue catalogue;
    for (int show = 0; show < 20; ++show) {
        std::vector<std::string> publishers;
        for (int n = 0; n < 30; ++n)
            publishers.push_back(fmt::format("s{}-p{}", show, n));
        catalogue.add_show(show, publishers);
    }
    SyncServer server;
    Device a(catalogue, "laptop");
    Device b(catalogue, "desktop");
    for (int show = 0; show < 20; ++show) {
        a.import(show);
        b.import(show);
    }
    a.sign_in(server);
    ASSERT_TRUE(a.settle());
    std::vector<std::string> person_episodes;
    for (const auto& row : b.rows("SELECT id FROM episodes ORDER BY rowid LIMIT 30"))
        person_episodes.push_back(row[0]);

    // Passes of the sync worker on `b` until nothing is left, while the person writes there.
    const auto passes_with_person = [&](bool sign_in) {
        std::atomic<bool> syncing = true;
        std::string failure;
        std::thread worker([&] {
            const BackgroundWork work;
            auto store = must(Store::open_existing(b.path()));
            if (sign_in) {
                must(store.sync_sign_in(server.url(), server.issue_code(), b.tokens, b.path(),
                                        "desktop"));
            }
            for (int round = 0; round < 30; ++round) {
                const SyncReport report = store.sync_once(std::nullopt, b.tokens, b.path());
                if (report.error) {
                    failure = report.error->message;
                    break;
                }
                if (!report.played_backfill_pending && report.pulled == 0 &&
                    must(store.pending_operation_count()) == 0)
                    break;
            }
            syncing = false;
        });
        std::vector<std::string> refused;
        std::chrono::steady_clock::duration longest{};
        int writes = 0;
        const auto generation = must(b.store().sync_meta_value("state_generation"));
        std::optional<std::pair<std::string, std::uint64_t>> last_position;
        for (std::size_t turn = 0; syncing; ++turn) {
            const std::string& id = person_episodes[turn / 2 % person_episodes.size()];
            const auto start = std::chrono::steady_clock::now();
            const base::Status written = [&]() -> base::Status {
                if (turn % 2 == 0) {
                    QUILLORA_TRY(const bool queued, b.store().toggle_queue(id));
                    (void)queued;
                    return base::Ok{};
                }
                last_position.emplace(id, 1000 * (turn + 1));
                return b.store().save_checkpoint(id, "person",
                                                 1000 * static_cast<std::int64_t>(turn + 1), 1.0);
            }();
            longest = std::max(longest, std::chrono::steady_clock::now() - start);
            ++writes;
            if (!written) refused.push_back(written.error().to_string());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        worker.join();
        EXPECT_EQ(failure, "");
        EXPECT_EQ(refused, std::vector<std::string>{});
        EXPECT_GT(writes, 0);
        EXPECT_LT(longest, std::chrono::seconds(1));
        // The row was written again while the person wrote.
        EXPECT_NE(must(b.store().sync_meta_value("state_generation")), generation);
        // The last position saved stands in the merged state, as a store reading it afresh
        // sees it.
        ASSERT_TRUE(last_position);
        const auto key = must(b.store().episode_sync_key(last_position->first));
        ASSERT_TRUE(key);
        const auto choices =
            must(must(Store::open(b.path())).load_sync_state()).resume_choices(*key);
        ASSERT_FALSE(choices.empty());
        EXPECT_EQ(choices.front().position_ms, last_position->second);
    };

    // The first passes: what the library held is recorded, then the server's state taken.
    passes_with_person(true);
    // The other device plays every episode: pages of its operations to pull.
    must(a.db().execute("UPDATE episodes SET played = 1"));
    must(a.db().execute("DELETE FROM sync_meta WHERE key = 'played_rowid'"));
    ASSERT_TRUE(a.settle());
    passes_with_person(false);

    expect_converged(a, b);
    EXPECT_EQ(b.tables().played.size(), 600u);
}

}  // namespace
}  // namespace quillora::core
