// A library put back from an older copy of its files while the copy's original and another device
// went on changing it: the passes after it is put back sync again, no change of either side is
// lost, and every device ends up with the same library.

#include <gtest/gtest.h>

#include <functional>

#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"
#include "server_device.hpp"

namespace quillora::core {
namespace {

using sync::testing::SyncServer;
using testing::FeedCatalogue;
using testing::LibraryTables;
using testing::must;
using Device = testing::ServerDevice;

const std::vector<std::string> kItems = {"e0", "e1", "e2"};
constexpr std::string_view kRestored = "this library was restored from an older copy";

// Two devices of one library; the laptop's files are copied and later put back.
struct Restore {
    FeedCatalogue catalogue;
    SyncServer server;
    Device laptop{catalogue, "laptop"};
    Device desktop{catalogue, "desktop"};
    std::string feed = catalogue.add_show(0, kItems);
    std::filesystem::path copy = laptop.path().parent_path() / "copy.sqlite";

    Restore() {
        must(laptop.store().import_feed(feed, catalogue.document_of(feed)));
        laptop.sign_in(server);
        desktop.sign_in(server);
    }
    std::string episode(Device& device, const char* publisher) {
        return *device.episode(feed, publisher);
    }
    void change_settings(Device& device, const std::function<void(ShowSettings&)>& change) {
        const std::string show = *device.subscription(feed);
        ShowSettings settings = must(device.store().show_settings(show));
        change(settings);
        must(device.store().set_show_settings(show, settings));
    }
    // The rows of a show's settings as LibraryTables gives them.
    std::string settings_row(const std::string& speed, const std::string& intro,
                             const std::string& pinned) {
        return fmt::format("{} | {} | {} | NULL | NULL | {} | NULL | NULL", feed, speed, intro,
                           pinned);
    }
    std::string key(const char* publisher) { return feed + " " + publisher; }
    void settle() {
        ASSERT_TRUE(laptop.settle());
        ASSERT_TRUE(desktop.settle());
        ASSERT_TRUE(laptop.settle());
    }
    void expect_converged() {
        settle();
        EXPECT_EQ(laptop.tables(), desktop.tables());
        EXPECT_EQ(must(laptop.store().load_sync_state()), must(desktop.store().load_sync_state()));
        EXPECT_EQ(server.operations(server.default_library_id()).size(),
                  must(laptop.store().load_sync_state()).version.total());
    }
};

// Each case: what both devices hold when the copy is made, what the original changes after it
// (and syncs), what the copy changes once it is put back and what the other device changes
// meanwhile; a fault may meet the pass that finds the library restored.
TEST(SyncRestore, ACopyPutBackSyncsAgainAndKeepsEveryChange) {
    using Step = std::function<void(Restore&)>;
    struct Case {
        std::string name;
        Step before_copy;
        Step on_original;
        Step on_copy;
        Step on_desktop;
        Step fault;
        std::function<void(Restore&, const LibraryTables&)> expect;
    };
    const Step nothing = [](Restore&) {};
    const auto queue_two = [](Restore& r) {
        must(r.laptop.store().enqueue(r.episode(r.laptop, "e0")));
        must(r.laptop.store().enqueue(r.episode(r.laptop, "e1")));
    };
    const std::vector<Case> cases = {
        {"the original pins the show, the copy changes its speed", nothing,
         [](Restore& r) { r.change_settings(r.laptop, [](ShowSettings& s) { s.pinned = true; }); },
         [](Restore& r) {
             r.change_settings(r.laptop, [](ShowSettings& s) { s.playback_speed = 1.5; });
         },
         nothing, nothing,
         [](Restore& r, const LibraryTables& t) {
             EXPECT_EQ(t.settings, std::vector<std::string>{r.settings_row("1.5", "NULL", "1")});
         }},
        {"the copy changes two settings", nothing,
         [](Restore& r) { r.change_settings(r.laptop, [](ShowSettings& s) { s.pinned = true; }); },
         [](Restore& r) {
             r.change_settings(r.laptop, [](ShowSettings& s) { s.playback_speed = 2.0; });
             r.change_settings(r.laptop, [](ShowSettings& s) { s.skip_intro_seconds = 30; });
         },
         nothing, nothing,
         [](Restore& r, const LibraryTables& t) {
             EXPECT_EQ(t.settings, std::vector<std::string>{r.settings_row("2", "30", "1")});
         }},
        {"the original and the copy each take an episode out of the queue", queue_two,
         [](Restore& r) { must(r.laptop.store().remove_from_queue(r.episode(r.laptop, "e0"))); },
         [](Restore& r) {
             must(r.laptop.store().remove_from_queue(r.episode(r.laptop, "e1")));
             must(r.laptop.store().enqueue(r.episode(r.laptop, "e2")));
         },
         nothing, nothing,
         [](Restore& r, const LibraryTables& t) {
             EXPECT_EQ(t.queue, std::vector<std::string>{r.key("e2")});
         }},
        {"the pull of the pass that finds the library restored fails", nothing,
         [](Restore& r) { r.change_settings(r.laptop, [](ShowSettings& s) { s.pinned = true; }); },
         [](Restore& r) {
             r.change_settings(r.laptop, [](ShowSettings& s) { s.playback_speed = 1.5; });
         },
         nothing,
         [](Restore& r) {
             r.server.answer("GET", "/v1/ops", SyncServer::Canned::json(500, "{}", 1));
         },
         [](Restore& r, const LibraryTables& t) {
             EXPECT_EQ(t.settings, std::vector<std::string>{r.settings_row("1.5", "NULL", "1")});
         }},
        {"a pull answer of the pass that finds the library restored is not read whole", nothing,
         [](Restore& r) { r.change_settings(r.laptop, [](ShowSettings& s) { s.pinned = true; }); },
         [](Restore& r) {
             r.change_settings(r.laptop, [](ShowSettings& s) { s.playback_speed = 1.5; });
             must(r.laptop.store().enqueue(r.episode(r.laptop, "e1")));
         },
         nothing,
         [](Restore& r) {
             r.server.answer("GET", "/v1/ops",
                             SyncServer::Canned::json(
                                 200, R"({"ops":[5,{"x":1}],"next":"7","more":false})", 1));
         },
         [](Restore& r, const LibraryTables& t) {
             EXPECT_EQ(t.settings, std::vector<std::string>{r.settings_row("1.5", "NULL", "1")});
             EXPECT_EQ(t.queue, std::vector<std::string>{r.key("e1")});
         }},
        {"played flags and changes of every device", queue_two,
         [](Restore& r) {
             must(r.laptop.store().set_played(r.episode(r.laptop, "e0"), true));
             must(r.laptop.store().remove_from_queue(r.episode(r.laptop, "e1")));
         },
         [](Restore& r) {
             must(r.laptop.store().set_played(r.episode(r.laptop, "e1"), true));
             r.change_settings(r.laptop, [](ShowSettings& s) { s.skip_intro_seconds = 20; });
         },
         [](Restore& r) {
             must(r.desktop.store().set_played(r.episode(r.desktop, "e2"), true));
             must(r.desktop.store().enqueue(r.episode(r.desktop, "e2")));
         },
         nothing,
         [](Restore& r, const LibraryTables& t) {
             EXPECT_EQ(t.played, (std::vector<std::string>{r.key("e0"), r.key("e1"), r.key("e2")}));
             EXPECT_EQ(t.queue, (std::vector<std::string>{r.key("e0"), r.key("e2")}));
             EXPECT_EQ(t.settings, std::vector<std::string>{r.settings_row("NULL", "20", "NULL")});
         }},
    };
    for (const Case& c : cases) {
        // The copy put back under the running application, or with the application started again.
        for (const bool restarted : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, restarted ? ", started again" : ""));
            Restore r;
            c.before_copy(r);
            r.settle();
            testing::back_up(r.laptop, r.copy);
            c.on_original(r);
            ASSERT_TRUE(r.laptop.settle());
            testing::restore(r.laptop, r.copy);
            if (restarted) r.laptop.restart();
            c.on_copy(r);
            c.on_desktop(r);
            ASSERT_TRUE(r.desktop.settle());

            // A pass the fault meets leaves the library as it is; the next one finds it restored
            // and sends the copy's changes, and the one after has nothing left to mend.
            c.fault(r);
            const std::uint64_t unsent = must(r.laptop.store().pending_operation_count());
            SyncReport report = r.laptop.pass();
            ASSERT_TRUE(report.error);
            if (!report.recorded_again) {
                EXPECT_EQ(must(r.laptop.store().pending_operation_count()), unsent);
                report = r.laptop.pass();
            }
            ASSERT_TRUE(report.error);
            EXPECT_EQ(report.error->message.rfind(kRestored, 0), 0u) << report.error->message;
            EXPECT_TRUE(report.recorded_again) << report.error->message;
            EXPECT_EQ(must(r.laptop.store().pending_operation_count()), 0u);
            const SyncReport next = r.laptop.pass();
            EXPECT_FALSE(next.error) << next.error->message;

            r.expect_converged();
            c.expect(r, r.laptop.tables());
        }
    }
}

// A listening position saved on the copy before it was made and not yet sent, which the original
// then sent: the copy's later saves of the same session once it is put back are its own changes,
// never folded into the operation the server holds already; a later save on the original wins over
// the copy's older one.
TEST(SyncRestore, ListeningPositionsOfTheCopyAndTheOriginal) {
    struct Case {
        std::string name;
        std::optional<std::uint64_t> on_original;  // a later save of the session, before it is sent
        std::optional<std::uint64_t> on_copy;      // a later save once the copy is put back
        std::uint64_t expected;
    };
    const std::vector<Case> cases = {
        {"the copy goes on listening", std::nullopt, 50'000, 50'000},
        {"the original went on listening", 3'000, std::nullopt, 3'000},
        {"both went on listening, the copy last", 3'000, 50'000, 50'000},
    };
    for (const Case& c : cases) {
        for (const bool restarted : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, restarted ? ", started again" : ""));
            Restore r;
            r.settle();
            const std::string episode = r.episode(r.laptop, "e1");
            must(r.laptop.store().save_checkpoint(episode, "evening", 1'000, 1.0));
            testing::back_up(r.laptop, r.copy);
            if (c.on_original) {
                must(r.laptop.store().save_checkpoint(episode, "evening", *c.on_original, 1.0));
            }
            ASSERT_TRUE(r.laptop.settle());
            ASSERT_TRUE(r.desktop.settle());
            testing::restore(r.laptop, r.copy);
            if (restarted) r.laptop.restart();
            if (c.on_copy) {
                must(r.laptop.store().save_checkpoint(episode, "evening", *c.on_copy, 1.0));
            }

            r.expect_converged();
            EXPECT_EQ(r.laptop.tables().positions,
                      std::vector<std::string>{
                          fmt::format("{} | evening | {} | 1", r.key("e1"), c.expected)});
        }
    }
}

// Shows removed on the server after the copy was made go from the copy put back even when its
// pull does not show the removal, which only the server's state holds; a show that state holds
// neither a subscribe nor an unsubscribe of is not taken for removed.
TEST(SyncRestore, ShowsTheServersStateEndedGoFromTheCopy) {
    Restore r;
    const std::string removed = r.catalogue.add_show(1, kItems);
    const std::string unclaimed = r.catalogue.add_show(2, kItems);
    for (const std::string& feed : {removed, unclaimed})
        must(r.laptop.store().import_feed(feed, r.catalogue.document_of(feed)));
    r.settle();
    testing::back_up(r.laptop, r.copy);
    r.change_settings(r.laptop, [](ShowSettings& s) { s.pinned = true; });
    ASSERT_TRUE(r.laptop.settle());
    must(r.desktop.store().unsubscribe(*r.desktop.subscription(removed)));
    ASSERT_TRUE(r.desktop.settle());
    testing::restore(r.laptop, r.copy);
    must(r.laptop.store().enqueue(r.episode(r.laptop, "e0")));

    // The pass that finds the library restored gets the server's state with the subscribes of the
    // third show left out, and a pull of the laptop's own operations alone.
    const std::string library = r.server.default_library_id();
    sync::Snapshot snapshot = r.server.snapshot(library);
    ASSERT_TRUE(snapshot.state.shows.at(removed).subscribes.empty());
    snapshot.state.shows.at(unclaimed).subscribes.clear();
    ASSERT_EQ(snapshot.state.shows.at(unclaimed).unsubscribed.total(), 0u);
    r.server.answer("GET", "/v1/snapshot",
                    SyncServer::Canned::json(
                        200,
                        fmt::format(R"({{"schema_version":1,"cursor":{},"state":{}}})",
                                    snapshot.cursor, sync::write_state_json(snapshot.state)),
                        1));
    const std::vector<sync::Op> log = r.server.operations(library);
    const std::string laptop = *must(r.laptop.store().sync_device_id());
    std::string ops;
    for (std::size_t n = must(r.laptop.store().sync_cursor()); n < log.size(); ++n) {
        if (log[n].device != laptop) continue;
        ops += (ops.empty() ? "" : ",") + sync::op_to_json(log[n]);
    }
    r.server.answer(
        "GET", "/v1/ops",
        SyncServer::Canned::json(
            200, fmt::format(R"({{"ops":[{}],"next":{},"more":false}})", ops, log.size()), 1));
    const SyncReport report = r.laptop.pass();
    ASSERT_TRUE(report.error);
    EXPECT_TRUE(report.recorded_again) << report.error->message;
    EXPECT_EQ(r.laptop.tables().subscriptions, (std::vector<std::string>{r.feed, unclaimed}));
}

// The second exchange of the pass that finds the library restored sends the changes it recorded
// again; when that fails, the pass says so rather than that they are sent, and keeps them.
TEST(SyncRestore, AFailedSendOfTheChangesRecordedAgainIsReported) {
    Restore r;
    r.settle();
    testing::back_up(r.laptop, r.copy);
    r.change_settings(r.laptop, [](ShowSettings& s) { s.pinned = true; });
    ASSERT_TRUE(r.laptop.settle());
    testing::restore(r.laptop, r.copy);
    must(r.laptop.store().enqueue(r.episode(r.laptop, "e0")));

    // The first push meets the server's operations; the second, of the changes recorded again,
    // fails.
    const std::uint64_t unsent = must(r.laptop.store().pending_operation_count());
    r.server.answer("POST", "/v1/ops", SyncServer::Canned::json(503, "{}", 1).after(1));
    const SyncReport report = r.laptop.pass();
    ASSERT_TRUE(report.error);
    EXPECT_EQ(report.error->message.rfind(kRestored, 0), std::string::npos)
        << report.error->message;
    EXPECT_NE(report.error->message.find("HTTP 503"), std::string::npos) << report.error->message;
    EXPECT_EQ(must(r.laptop.store().pending_operation_count()), unsent);
    r.expect_converged();
    EXPECT_EQ(r.desktop.tables().queue, std::vector<std::string>{r.key("e0")});
}

}  // namespace
}  // namespace quillora::core
