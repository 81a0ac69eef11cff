// The actions on the selected episode, taken as a person takes them: a click on a row, then the
// keys q, s, m, a, d and Enter; reordering the queue; downloads against a loopback server,
// refused addresses and workers that cannot start; the sync delay a change starts; subscribing
// to a directory result; Enter on the sources grid and the preview; and the empty panels.

#include <gtest/gtest.h>
#include <httplib.h>
#include <pthread.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "episode_list_fixture.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/sync_client/token_store.hpp"

namespace quillora::desktop {
namespace {

using base::testing::HttpServer;
using testing::EpisodeListTest;
using namespace std::chrono_literals;

class EpisodeActionsTest : public EpisodeListTest {
  protected:
    // The stored flags of an episode.
    core::Episode stored(const std::string& id) {
        auto episode = store().episode_by_id(id);
        EXPECT_TRUE(episode) << episode.error().to_string();
        return episode ? *episode : core::Episode{};
    }

    std::optional<core::DownloadRecord> download_row(const std::string& id) {
        auto row = store().download_status(id);
        EXPECT_TRUE(row) << row.error().to_string();
        return row ? *row : std::nullopt;
    }

    std::filesystem::path media_dir() const { return dir_ / "library" / "media"; }

    // The files in the media directory, part files and side files included.
    std::size_t media_files() const {
        std::error_code error;
        std::size_t count = 0;
        for (auto it = std::filesystem::recursive_directory_iterator(media_dir(), error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            if (it->is_regular_file()) ++count;
        }
        return count;
    }
};

TEST_F(EpisodeActionsTest, QueueSaveMarkPlayedAndArchiveFromARowAndTheKeys) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_list();
    open_show(d, show);
    const std::string id = d.library_lists().rows()[1].id;
    click_in_row(id, "row-title");
    ASSERT_EQ(d.library_lists().selected_episode(), id);

    ASSERT_TRUE(window().press("q"));

    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).queued);
    EXPECT_EQ(d.library_lists().queue_ids(), std::vector<std::string>{id});
    ASSERT_TRUE(window().press("s"));
    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).saved);
    EXPECT_EQ(d.library_lists().saved_ids(), std::vector<std::string>{id});
    window().draw();
    EXPECT_NE(in_row(id, "badge-saved"), nullptr);

    ASSERT_TRUE(window().press("m"));

    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).played);
    window().draw();
    EXPECT_NE(in_row(id, "row-finished"), nullptr);
    ASSERT_TRUE(window().press("m"));
    testing::settle_reload(d);
    EXPECT_FALSE(stored(id).played);

    ASSERT_TRUE(window().press("a"));

    testing::settle_reload(d);
    EXPECT_FALSE(stored(id).current);
    window().draw();
    EXPECT_EQ(in_row(id, "row-title")->effective_text_color(),
              ui::Hsla(d.settings_state().theme().dark_foreground));
    ASSERT_TRUE(window().press("a"));
    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).current);

    ASSERT_TRUE(window().press("q"));

    testing::settle_reload(d);
    ASSERT_TRUE(window().press("s"));
    testing::settle_reload(d);
    EXPECT_FALSE(stored(id).queued);
    EXPECT_FALSE(stored(id).saved);
    EXPECT_FALSE(d.status_lines().error_line());
}

TEST_F(EpisodeActionsTest, TheKeysWorkInTheWholeWindowToo) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 2);
    Desktop& d = start_listed();
    d.library_room().open_view(View::Sources, show);
    // Every episode listed, so that the selection stays on the episode once it is played.
    d.library_room().show_current_episodes(false);
    d.library_room().rebuild_rows();
    d.shell_room().give_keyboard_to(Pane::List);
    d.status_room().clear_error();
    const std::string id = *d.library_lists().selected_episode();
    for (const char* key : {"q", "s", "m", "a"}) {
        ASSERT_TRUE(window().press(key)) << key;
        testing::settle_reload(d);
    }
    const core::Episode episode = stored(id);
    EXPECT_TRUE(episode.queued);
    EXPECT_TRUE(episode.saved);
    EXPECT_TRUE(episode.played);
    EXPECT_FALSE(episode.current);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

TEST_F(EpisodeActionsTest, FailuresReplaceOrAppendToTheErrorLine) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 1);
    Desktop& d = start_list();
    open_show(d, show);
    const std::string id = *d.library_lists().selected_episode();
    // The library refuses every change of its queue, saved list and episodes.
    auto db = raw();
    ASSERT_TRUE(
        db.execute_batch("CREATE TRIGGER no_queue BEFORE INSERT ON queue_entries "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER no_saved BEFORE INSERT ON saved_episodes "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                         "CREATE TRIGGER no_change BEFORE UPDATE ON episodes "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END;"));
    struct Case {
        const char* name;
        std::function<void()> act;
        bool replaces;
    };
    const Case cases[] = {
        {"queue", [&] { d.library_room().toggle_queued_or_saved(false); }, true},
        {"saved", [&] { d.library_room().toggle_queued_or_saved(true); }, true},
        {"played", [&] { d.library_room().toggle_played(); }, false},
        {"archived", [&] { d.library_room().toggle_archived(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        d.status_room().clear_error();
        d.report_error("earlier");
        c.act();
        testing::settle_reload(d);
        ASSERT_TRUE(d.status_lines().error_line());
        EXPECT_TRUE(d.status_lines().error_line()->starts_with(
            c.replaces ? "Update library: " : "earlier\nUpdate library: "))
            << *d.status_lines().error_line();
        EXPECT_NE(d.status_lines().error_line()->find("refused"), std::string::npos)
            << *d.status_lines().error_line();
        EXPECT_EQ(d.library_lists().selected_episode(), id);
        // The lists show what is stored, not the change that was refused.
        const std::optional<core::EpisodeListing> listed = d.selected_listing();
        ASSERT_TRUE(listed);
        EXPECT_FALSE(listed->queued || listed->saved || listed->played);
        EXPECT_TRUE(listed->current);
        EXPECT_TRUE(d.library_lists().queue_ids().empty());
        EXPECT_TRUE(d.library_lists().saved_ids().empty());
    }
    // Without a selection nothing happens.
    d.library_room().select_episode(std::nullopt);
    d.status_room().clear_error();
    for (const Case& c : cases)
        c.act();
    EXPECT_FALSE(d.status_lines().error_line());
}

// While another connection holds the library's write lock (a refresh's import, a sync pass),
// the person's changes show at once and the window's thread goes on: the writes wait on a thread
// of their own, in the order they were made, and are stored once the lock is free. A reload that
// reads the library before they are stored still shows them.
TEST_F(EpisodeActionsTest, ChangesShowAtOnceAndAreStoredOnceTheLibraryIsFree) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_list();
    open_show(d, show);
    const std::string id = d.library_lists().rows()[1].id;
    d.library_room().select_episode(id);
    auto holder = raw();
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
    // Marked played, unmarked and marked again; queued and saved.
    d.library_room().toggle_played();
    d.library_room().toggle_played();
    d.library_room().toggle_played();
    d.library_room().toggle_queued_or_saved(false);
    d.library_room().toggle_queued_or_saved(true);
    const auto expect_shown = [&] {
        const std::optional<core::EpisodeListing> listed = d.selected_listing();
        ASSERT_TRUE(listed);
        EXPECT_TRUE(listed->played);
        EXPECT_TRUE(listed->queued);
        EXPECT_TRUE(listed->saved);
        EXPECT_EQ(d.library_lists().queue_ids(), std::vector<std::string>{id});
        EXPECT_EQ(d.library_lists().saved_ids(), std::vector<std::string>{id});
    };
    expect_shown();
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
    // Nothing is stored while the lock is held; the lists read meanwhile still show the changes.
    auto read = std::make_shared<std::optional<base::Status>>();
    d.library_room().reload([read](Desktop&, const base::Status& loaded) { *read = loaded; });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*read && std::chrono::steady_clock::now() < deadline) {
        if (!d.library_room().poll_reload_results()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(*read && **read) << "the lists were not read";
    expect_shown();
    EXPECT_FALSE(stored(id).played);
    ASSERT_TRUE(holder.execute_batch("COMMIT"));
    testing::settle_reload(d);
    const core::Episode episode = stored(id);
    EXPECT_TRUE(episode.played);
    EXPECT_TRUE(episode.queued);
    EXPECT_TRUE(episode.saved);
    expect_shown();
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

TEST_F(EpisodeActionsTest, EpisodesNotListedAreMarkedPlayedOrMadeCurrent) {
    Desktop& d = start_list();
    // A show the library gained after the lists were read: the lists have not caught up.
    const std::string show = add_show("https://feeds.test/a", "Show A", 2);
    const auto episodes = store().show_episodes_in_scope(show, false);
    ASSERT_TRUE(episodes);
    ASSERT_FALSE(episodes->empty());
    const std::string id = episodes->front().id;
    ASSERT_TRUE(store().set_episode_current(id, false));
    d.library_room().select_episode(id);
    ASSERT_FALSE(d.selected_listing()) << "the lists do not hold the episode";
    d.library_room().toggle_played();
    d.library_room().toggle_archived();
    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).played);
    EXPECT_TRUE(stored(id).current);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

TEST_F(EpisodeActionsTest, ReorderingMovesOnePlaceAndStopsAtBothEnds) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_list();
    std::vector<std::string> ids;
    for (const auto& e : d.library_lists().episodes())
        ids.push_back(e.id);
    for (const auto& id : ids)
        ASSERT_TRUE(store().toggle_queue(id));
    ASSERT_TRUE(testing::reload_now(d));
    d.library_room().open_view(View::Queue, std::nullopt);
    ASSERT_EQ(d.library_lists().queue_ids(), ids);

    d.library_room().select_episode(ids[0]);
    d.library_room().reorder_queue(false);
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids(), ids);
    d.library_room().select_episode(ids[2]);
    d.library_room().reorder_queue(true);
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids(), ids);
    d.library_room().select_episode(ids[0]);
    d.library_room().reorder_queue(true);
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids(), (std::vector<std::string>{ids[1], ids[0], ids[2]}));
    d.library_room().reorder_queue(true);
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids(), (std::vector<std::string>{ids[1], ids[2], ids[0]}));
    d.library_room().reorder_queue(false);
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().queue_ids(), (std::vector<std::string>{ids[1], ids[0], ids[2]}));
    EXPECT_FALSE(d.status_lines().error_line());

    // An episode that is not queued is not moved, and nothing is drawn for it.
    ASSERT_TRUE(store().toggle_queue(ids[2]));
    ASSERT_TRUE(testing::reload_now(d));
    d.library_room().select_episode(ids[2]);
    window().draw();
    d.library_room().reorder_queue(true);
    EXPECT_FALSE(window().window().needs_render());
}

TEST_F(EpisodeActionsTest, SyncedChangesStartTheSyncDelayButQueueingDoesNot) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 2);
    Desktop& d = start_list();
    ASSERT_TRUE(
        core::sync_client::FileTokenStore().set(d.settings_state().token_store_path(), "token"));
    ASSERT_TRUE(testing::reload_now(d));
    ASSERT_TRUE(d.sync_state().sync_status().signed_in);
    open_show(d, show);

    d.library_room().toggle_queued_or_saved(false);

    testing::settle_reload(d);
    d.library_room().toggle_queued_or_saved(true);
    testing::settle_reload(d);
    EXPECT_FALSE(d.sync_state().first_local_change_at());
    d.library_room().toggle_played();
    testing::settle_reload(d);
    ASSERT_TRUE(d.sync_state().first_local_change_at());
    // The first change sets it; later ones leave it.
    const auto first = *d.sync_state().first_local_change_at();
    d.library_room().toggle_archived();
    testing::settle_reload(d);
    EXPECT_EQ(d.sync_state().first_local_change_at(), first);

    testing::TestSeam::forget_local_change(d);
    d.library_room().reorder_queue(true);
    testing::settle_reload(d);
    EXPECT_TRUE(d.sync_state().first_local_change_at());
    testing::TestSeam::forget_local_change(d);
    d.library_room().toggle_archived();
    testing::settle_reload(d);
    EXPECT_TRUE(d.sync_state().first_local_change_at());

    // Without sync nothing is marked.
    ASSERT_TRUE(core::sync_client::FileTokenStore().remove(d.settings_state().token_store_path()));
    ASSERT_TRUE(testing::reload_now(d));
    testing::TestSeam::forget_local_change(d);
    d.library_room().toggle_played();
    testing::settle_reload(d);
    EXPECT_FALSE(d.sync_state().first_local_change_at());
}

// Counts, while it lives, the reads of the stored merged sync state made on the person's writer
// thread by any connection opened meanwhile.
class StateReadsOfThePersonsWriter {
  public:
    StateReadsOfThePersonsWriter() {
        reads() = 0;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
    }
    ~StateReadsOfThePersonsWriter() {
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch));
    }
    StateReadsOfThePersonsWriter(const StateReadsOfThePersonsWriter&) = delete;
    StateReadsOfThePersonsWriter& operator=(const StateReadsOfThePersonsWriter&) = delete;

    static std::atomic<int>& reads() {
        static std::atomic<int> count = 0;
        return count;
    }

  private:
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, nullptr);
        return SQLITE_OK;
    }
    static int on_statement(unsigned, void*, void* statement, void*) {
        char name[32] = {};
        if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 ||
            std::string_view(name) != "person-writes") {
            return 0;
        }
        char* sql = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql != nullptr && std::string_view(sql).find("FROM sync_meta WHERE key = 'state'") !=
                                  std::string_view::npos) {
            ++reads();
        }
        sqlite3_free(sql);
        return 0;
    }
};

// On a synced library the person's writer reads the merged state once the window has read the
// library, before any change of the person's; their first change then reads none of it.
TEST_F(EpisodeActionsTest, ThePersonsWriterReadsTheMergedStateBeforeTheFirstChange) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 2);
    ASSERT_TRUE(store().set_sync_meta_value(core::sync_meta::device_id, "device-a"));
    const StateReadsOfThePersonsWriter watched;
    Desktop& d = start_list();
    open_show(d, show);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (watched.reads() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(watched.reads(), 1) << "read ahead once the library was read";

    const std::string id = d.library_lists().rows()[0].id;
    d.library_room().select_episode(id);
    d.library_room().toggle_played();
    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).played);
    EXPECT_EQ(watched.reads(), 1) << "the change read the merged state again";
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

// Episode audio at /audio/{n}.mp3; /held/{n}.mp3 answers once the test lets it go.
class AudioHost {
  public:
    AudioHost()
        : server_([this](httplib::Server& s) {
              s.Get(R"(/audio/(\d+)\.mp3)", [](const httplib::Request&, httplib::Response& res) {
                  res.set_content(std::string(4096, 'a'), "audio/mpeg");
              });
          }) {}
    std::string url(const std::string& path) const { return server_.url(path); }

  private:
    HttpServer server_;
};

class DownloadActionsTest : public EpisodeActionsTest {
  protected:
    // A show of `count` episodes whose audio the loopback host serves.
    std::string add_served_show(int count) {
        feed::FeedDocument document;
        document.title = "Served";
        for (int i = 0; i < count; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = "served-" + std::to_string(i);
            episode.title = "Served " + std::to_string(i);
            episode.enclosure_url = host_.url("/audio/" + std::to_string(i) + ".mp3");
            episode.published_at = "2026-05-0" + std::to_string(1 + i) + "T00:00:00Z";
            document.episodes.push_back(std::move(episode));
        }
        auto id = store().import_feed(host_.url("/feed"), document);
        EXPECT_TRUE(id) << id.error().to_string();
        return id ? *id : std::string();
    }

    AudioHost host_;
};

TEST_F(DownloadActionsTest, DAndDAgainDownloadsAndRemovesTheFile) {
    const std::string show = add_served_show(2);
    Desktop& d = start_list();
    open_show(d, show);
    const std::string id = d.library_lists().rows()[0].id;
    click_in_row(id, "row-title");

    ASSERT_TRUE(window().press("d"));
    EXPECT_TRUE(d.workers().downloading_ids().contains(id));
    // A second press while it runs neither restarts nor removes it.
    ASSERT_TRUE(window().press("d"));
    EXPECT_FALSE(d.status_lines().error_line());
    poll_until(d, [&] {
        return d.workers().downloading_ids().empty() && !d.library_room().reload_pending();
    });
    ASSERT_EQ(download_row(id)->status, core::DownloadStatus::Ready);
    const std::filesystem::path file = *download_row(id)->local_path;
    EXPECT_TRUE(std::filesystem::exists(file));
    window().draw();
    EXPECT_NE(in_row(id, "badge-downloaded"), nullptr);

    ASSERT_TRUE(window().press("d"));
    testing::settle_reload(d);
    EXPECT_FALSE(download_row(id));
    EXPECT_FALSE(d.library_lists().downloads().contains(id));
    poll_until(d, [&] { return !std::filesystem::exists(file); });
    window().draw();
    EXPECT_NE(in_row(id, "badge-cloud"), nullptr);
    EXPECT_FALSE(d.status_lines().error_line());
}

TEST_F(DownloadActionsTest, AnAddressThatFailsTheCheckIsRefusedBeforeAnythingIsWritten) {
    const std::string show = add_served_show(2);
    Desktop& d = start_list();
    open_show(d, show);
    struct Case {
        std::string address;
        std::string reason;
    };
    const Case cases[] = {
        {"ftp://files.test/episode.mp3", "only HTTP and HTTPS feed/media URLs are supported"},
        {"https://user:secret@media.test/episode.mp3",
         "URLs with embedded credentials are not supported"},
    };
    const std::string id = d.library_lists().rows()[0].id;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        auto db = raw();
        ASSERT_TRUE(
            db.execute("UPDATE episodes SET enclosure_url = ?1 WHERE id = ?2", c.address, id));
        ASSERT_TRUE(testing::reload_now(d));
        d.library_room().select_episode(id);
        d.status_room().clear_error();
        d.downloads().toggle_download();
        EXPECT_EQ(d.status_lines().error_line(),
                  "Start download: the episode's audio address cannot be downloaded: " + c.reason);
        EXPECT_EQ(d.status_lines().error_line()->find("secret"), std::string::npos);
        EXPECT_FALSE(download_row(id));
        EXPECT_TRUE(d.workers().downloading_ids().empty());
        EXPECT_EQ(media_files(), 0u);
    }
}

TEST_F(DownloadActionsTest, AWorkerThatCannotStartLeavesAFailedDownloadThatCanBeRetried) {
    const std::string show = add_served_show(2);
    auto refuse = std::make_shared<bool>(true);
    DesktopEnvironment environment = without_player();
    environment.start_thread = [refuse](std::string name, std::function<void()> body) {
        if (*refuse && name == "download") {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        }
        std::thread(std::move(body)).detach();
    };
    Desktop& d = start_list(std::move(environment));
    open_show(d, show);
    const std::string id = d.library_lists().rows()[0].id;
    d.library_room().select_episode(id);
    d.status_room().clear_error();

    d.downloads().toggle_download();
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(
        d.status_lines().error_line()->starts_with("Start download: could not start worker: "))
        << *d.status_lines().error_line();
    EXPECT_TRUE(d.workers().downloading_ids().empty());
    ASSERT_TRUE(download_row(id));
    EXPECT_EQ(download_row(id)->status, core::DownloadStatus::Failed);

    // A failed download starts again.
    *refuse = false;
    d.downloads().toggle_download();
    EXPECT_TRUE(d.workers().downloading_ids().contains(id));
    poll_until(d, [&] { return d.workers().downloading_ids().empty(); });
    EXPECT_EQ(download_row(id)->status, core::DownloadStatus::Ready);
}

TEST_F(DownloadActionsTest, TheCommandDownloadsThePlayingEpisode) {
    const std::string show = add_served_show(2);
    Desktop& d = start_list();
    d.run_command(Command::DownloadPlaying);
    EXPECT_TRUE(d.workers().downloading_ids().empty());
    const std::string id = d.library_lists().episodes()[1].id;
    testing::TestSeam::load_in_player(d, id);
    d.run_command(Command::DownloadPlaying);
    EXPECT_TRUE(d.workers().downloading_ids().contains(id));
    poll_until(d, [&] { return d.workers().downloading_ids().empty(); });
    EXPECT_EQ(download_row(id)->status, core::DownloadStatus::Ready);
}

// ---- subscribe and Enter ----

TEST_F(EpisodeActionsTest, ADirectoryFeedIsFetchedUnlessSubscribedOrBeingFetched) {
    add_show("https://feeds.test/known", "Known", 1);
    Desktop& d = start_list();
    EXPECT_TRUE(d.library_room().subscribe_to_directory_feed("https://feeds.test/known"));
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);

    const std::string fresh = "http://127.0.0.1:9/feed";
    EXPECT_TRUE(d.library_room().subscribe_to_directory_feed(fresh));
    EXPECT_EQ(d.workers().refreshing_ids(), std::set<std::string>{fresh});
    EXPECT_FALSE(d.workers().open_show_after_refresh());
    // While it is fetched a second press does nothing more.
    d.status_room().clear_notice();
    EXPECT_TRUE(d.library_room().subscribe_to_directory_feed(fresh));
    EXPECT_FALSE(d.status_lines().notice());
    poll_until(d, [&] { return d.workers().feed_fetches_in_flight() == 0; });
}

TEST_F(EpisodeActionsTest, SWithAPreviewOpenIsTheSubscribeKeyAndOtherwiseSaves) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 1);
    Desktop& d = start_list();
    open_show(d, show);
    const std::string id = *d.library_lists().selected_episode();
    testing::TestSeam::show_preview_page(d, ShowPreview{});
    ASSERT_TRUE(window().press("s"));
    ASSERT_TRUE(window().press("q"));
    testing::settle_reload(d);
    EXPECT_FALSE(stored(id).saved);
    EXPECT_FALSE(stored(id).queued);
    testing::TestSeam::show_preview_page(d, std::nullopt);
    ASSERT_TRUE(window().press("s"));
    testing::settle_reload(d);
    EXPECT_TRUE(stored(id).saved);
}

TEST_F(EpisodeActionsTest, EnterOnTheSourcesGridOpensTheSelectedShow) {
    add_show("https://feeds.test/a", "Show A", 1);
    add_show("https://feeds.test/b", "Show B", 1);
    Desktop& d = start_list();
    d.library_room().open_view(View::Sources, std::nullopt);
    d.shell_room().give_keyboard_to(Pane::List);
    d.shell_room().move_selection(ListMotion::Down, 1);  // to the second card
    ASSERT_EQ(d.library_lists().list_selection(), 1u);
    const std::string second = d.library_lists().subscriptions()[1].id;
    ASSERT_TRUE(window().press("enter"));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), second);

    // Enter in the Browse view outside the list does nothing.
    d.library_room().open_view(View::Browse, std::nullopt);
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    window().draw();
    d.library_room().activate_selected();
    EXPECT_EQ(d.library_lists().view(), View::Browse);
    EXPECT_FALSE(window().window().needs_render());
}

TEST_F(EpisodeActionsTest, EnterOnThePreviewsLastRowShowsEveryEpisode) {
    Desktop& d = start_list();
    d.shell_room().give_keyboard_to(Pane::List);
    ShowPreview preview;
    // A feed still loading with a row selected asks for every episode.
    preview.selected = 0;
    testing::TestSeam::show_preview_page(d, preview);
    d.library_room().activate_selected();
    EXPECT_TRUE(d.library_lists().show_preview()->show_all);

    preview.show_all = false;
    preview.loading = false;
    preview.loaded.emplace();
    for (int i = 0; i < 15; ++i) {
        feed::FeedPreviewEpisode episode;
        episode.title = "Episode " + std::to_string(i);
        episode.enclosure_url = "https://media.test/" + std::to_string(i) + ".mp3";
        preview.loaded->all_episodes.push_back(episode);
    }
    preview.selected = 10;
    testing::TestSeam::show_preview_page(d, preview);
    d.library_room().activate_selected();
    EXPECT_TRUE(d.library_lists().show_preview()->show_all);

    // Without a selected row Enter does nothing.
    preview.show_all = false;
    preview.selected.reset();
    testing::TestSeam::show_preview_page(d, preview);
    d.library_room().activate_selected();
    EXPECT_FALSE(d.library_lists().show_preview()->show_all);
}

// ---- empty panels ----

TEST_F(EpisodeActionsTest, EachEmptyViewHasItsPanel) {
    struct Case {
        View view;
        bool subscribed;
        bool show_open;
        std::string text;
        std::vector<std::string> buttons;
    };
    const Case cases[] = {
        {View::Continue,
         false,
         false,
         "Nothing in progress Go to Sources",
         {"empty-continue-sources"}},
        {View::Continue,
         true,
         false,
         "Nothing in progress Go to Sources",
         {"empty-continue-sources"}},
        {View::Queue,
         true,
         false,
         "Queue is empty Select an episode and add it to your queue. Add a podcast",
         {"empty-secondary-add-podcast"}},
        {View::Saved,
         true,
         false,
         "No saved episodes Save episodes you want to revisit later. Add a podcast",
         {"empty-secondary-add-podcast"}},
        {View::Sources,
         true,
         true,
         "No episodes This feed has not published any playable episodes. Add a podcast",
         {"empty-secondary-add-podcast"}},
        {View::Sources,
         true,
         false,
         "No episodes Refresh your feeds or subscribe to another podcast. Add a podcast",
         {"empty-secondary-add-podcast"}},
        {View::Queue,
         false,
         false,
         "No podcasts subscribed Subscribe to an RSS feed or import an OPML file to start "
         "listening. Add a podcast Import OPML",
         {"empty-add-podcast", "empty-import-opml"}},
        {View::Saved,
         false,
         false,
         "No podcasts subscribed Subscribe to an RSS feed or import an OPML file to start "
         "listening. Add a podcast Import OPML",
         {"empty-add-podcast", "empty-import-opml"}},
    };
    Desktop& d = start_list();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<core::SubscriptionSummary> shows;
        if (c.subscribed) {
            core::SubscriptionSummary show;
            show.id = "s";
            shows.push_back(show);
        }
        testing::TestSeam::put_lists(d, {.subscriptions = std::move(shows)});
        testing::TestSeam::show_view(d, c.view);
        testing::TestSeam::select_show(
            d, c.show_open ? std::optional<std::string>("s") : std::nullopt);
        testing::TestSeam::put_lists(d, {.rows = std::vector<core::EpisodeListing>{}});
        window().draw();
        EXPECT_EQ(text_of("empty-state"), c.text);
        for (const char* id : {"empty-continue-sources", "empty-secondary-add-podcast",
                               "empty-add-podcast", "empty-import-opml"}) {
            const bool wanted =
                std::find(c.buttons.begin(), c.buttons.end(), id) != c.buttons.end();
            EXPECT_EQ(find(id) != nullptr, wanted) << id;
        }
    }
}

TEST_F(EpisodeActionsTest, AShowWhoseEpisodesAreAllArchivedSaysSoOnItsCurrentTab) {
    const std::string show = add_show("https://feeds.example.com/archived", "Archived", 6);
    auto episodes = store().show_episode_listing(show);
    ASSERT_TRUE(episodes) << episodes.error().to_string();
    for (const auto& episode : *episodes)
        ASSERT_TRUE(store().set_episode_current(episode.id, false));
    Desktop& d = start_list();
    d.library_room().open_view(View::Sources, show);
    d.run_command(Command::ToggleCurrentAll);
    ASSERT_TRUE(d.library_lists().current_filter());
    window().draw();
    EXPECT_EQ(text_of("empty-state"),
              "No current episodes Every episode of this show is archived or played. Choose All "
              "(c) to see them. Show all episodes");
    EXPECT_FALSE(find("empty-secondary-add-podcast"));
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("show-all-archived.png")));
    ASSERT_TRUE(window().click("empty-show-all"));
    EXPECT_FALSE(d.library_lists().current_filter());
    window().draw();
    EXPECT_FALSE(find("empty-state"));
}

TEST_F(EpisodeActionsTest, TheEmptyPanelsButtonsLeadToSourcesAndTheAddShowField) {
    // An empty library: every view is empty for real.
    Desktop& d = start_list();
    d.library_room().open_view(View::Continue, std::nullopt);
    window().draw();
    ASSERT_TRUE(window().click("empty-continue-sources"));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_FALSE(d.library_lists().selected_show());
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));

    d.library_room().open_view(View::Queue, std::nullopt);
    window().draw();
    ASSERT_TRUE(window().click("empty-add-podcast"));
    EXPECT_TRUE(d.overlays().add_show_open());
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_TRUE(d.focus_state().add_feed_input()->focus_handle().is_focused(window().window()));
}

}  // namespace
}  // namespace quillora::desktop
