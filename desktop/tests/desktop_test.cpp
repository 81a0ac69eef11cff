// The root view's construction, reload, status lines, theme, poll and worker start.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/desktop/settings_widgets.hpp"

namespace quillora::desktop {
namespace {

using testing::DesktopTest;
using namespace std::chrono_literals;

// Reads in binary and whole, so the theme tests below compare the file byte for byte, its final
// newline included. A file that cannot be opened gives an empty string, which then fails the
// comparison instead of throwing.
std::string read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(DesktopTest, AnEmptyLibraryStartsOnBrowseWithEmptyListsAndDefaults) {
    Desktop& d = start();
    EXPECT_EQ(d.library_lists().view(), View::Browse);
    EXPECT_TRUE(d.library_lists().subscriptions().empty());
    EXPECT_TRUE(d.library_lists().episodes().empty());
    EXPECT_TRUE(d.library_lists().rows().empty());
    EXPECT_FALSE(d.library_lists().selected_episode());
    EXPECT_FALSE(d.status_lines().notice());
    EXPECT_EQ(d.settings_state().default_speed(), 1.0);
    EXPECT_TRUE(d.settings_state().live_search_enabled());
    EXPECT_EQ(d.settings_state().directory_country(), "us");
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    // The theme is still waiting to be applied because no frame has been drawn: the draw is what
    // lowers this flag, as the palette test further down shows.
    EXPECT_TRUE(d.settings_state().theme_dirty());
    EXPECT_EQ(d.settings_state().current_library_id(), d.settings_state().libraries().current().id);
    // The library shown and the library played from are two separate ids. They agree at the start
    // and can part once another library is opened while an episode plays.
    EXPECT_EQ(d.playback_state().playback_library_id(), d.settings_state().current_library_id());
    EXPECT_EQ(d.settings_state().token_store_path(), database_);
    EXPECT_EQ(d.settings_state().media_dir(), dir_ / "library" / "media");
    EXPECT_EQ(d.settings_state().theme_path(), dir_ / "library" / "theme");
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    // Without audio the player is absent, the snapshot empty and the reason on the error line.
    EXPECT_FALSE(d.playback_state().player());
    EXPECT_EQ(d.playback_state().playback(), player::Playback{});
    EXPECT_EQ(d.status_lines().error_line(), "Audio unavailable: no audio in this test");
}

// A default-made DesktopEnvironment brings the real player, while start() without an argument runs
// without one. The empty error line is part of the check: a player that failed to start would
// leave its reason there.
TEST_F(DesktopTest, TheRealPlayerStartsOnTheNullAudioOutput) {
    Desktop& d = start(DesktopEnvironment{});
    EXPECT_TRUE(d.playback_state().player());
    EXPECT_FALSE(d.status_lines().error_line());
}

// Two things fail during one start: the player and the media directory. The line keeps the audio
// text alone, and the absent media directory shows that the second failure did happen and was not
// merely skipped.
TEST_F(DesktopTest, OnlyTheFirstStartUpFailureIsShown) {
    DesktopEnvironment both = without_player();
    both.resolve_media_dir =
        [](const core::LibraryRegistry&) -> base::Result<std::filesystem::path> {
        return base::Error("no home directory");
    };
    EXPECT_EQ(start(both).status_lines().error_line(), "Audio unavailable: no audio in this test");
    EXPECT_FALSE(desktop().settings_state().media_dir());
}

TEST_F(DesktopTest, DownloadsUnavailableWhenTheMediaDirectoryCannotBeResolved) {
    DesktopEnvironment environment;
    environment.resolve_media_dir =
        [](const core::LibraryRegistry&) -> base::Result<std::filesystem::path> {
        // Context goes in front of the message, so this error reads "media directory: no home
        // directory". The view then puts "Downloads unavailable: " before it, which gives the
        // whole line expected below. The player starts here, so no audio text takes the line
        // first.
        return base::Error("no home directory").context("media directory");
    };
    Desktop& d = start(environment);
    EXPECT_TRUE(d.playback_state().player());
    EXPECT_EQ(d.status_lines().error_line(),
              "Downloads unavailable: media directory: no home directory");
}

// With the empty-library test above, this covers the choice of the first view: no shows gives
// Browse, shows without a stored place give Sources, and a stored place gives Continue with that
// episode selected.
TEST_F(DesktopTest, ShowsWithoutProgressStartOnSourcesAndProgressOnContinue) {
    add_show("https://a.example/feed", "Alpha", 3);
    {
        Desktop& d = start();
        EXPECT_EQ(d.library_lists().view(), View::Sources);
        EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
        EXPECT_TRUE(d.library_lists().rows().empty());
        EXPECT_FALSE(d.library_lists().selected_episode());
        EXPECT_EQ(d.library_lists().episodes().size(), 3u);
    }
    // Runs the fixture's cycle by hand to get a second, fresh library within one test, which is
    // why the show is added again. The block above ends first, so its reference to the first
    // window cannot be used past this point.
    TearDown();
    SetUp();
    add_show("https://a.example/feed", "Alpha", 3);
    auto episodes = store().episodes();
    ASSERT_TRUE(episodes);
    // The second episode of the listing is the one heard, so a selection that simply took the
    // first episode would fail the last check.
    const std::string listened = (*episodes)[1].id;
    ASSERT_TRUE(store().save_checkpoint(listened, "session", 65'000, 1.0));
    Desktop& d = start();
    EXPECT_EQ(d.library_lists().view(), View::Continue);
    ASSERT_EQ(d.library_lists().rows().size(), 1u);
    EXPECT_EQ(d.library_lists().selected_episode(), listened);
}

TEST_F(DesktopTest, FilesBesideTheLibraryAreReadAtStart) {
    // The stored server address and both files have to be in place before start(), since the view
    // is expected to have them straight after it.
    ASSERT_TRUE(store().set_sync_meta_value(core::sync_meta::server_url, "https://sync.test"));
    write("library/sidebar-caught-up", "collapsed\n");
    // The spaces and blank line around the word are dropped when it is read: "  nord \n\n" still
    // chooses Nord.
    write("library/theme", "  nord \n\n");
    Desktop& d = start();
    EXPECT_TRUE(d.library_lists().caught_up_collapsed());
    EXPECT_EQ(d.settings_state().theme_choice(), ThemeChoice::Nord);
    EXPECT_EQ(d.focus_state().server_input()->text(), "https://sync.test");
    EXPECT_EQ(d.sync_state().sync_status().server_url, "https://sync.test");
    EXPECT_FALSE(d.sync_state().sync_status().signed_in);
    EXPECT_TRUE(d.focus_state().search_input()->text().empty());
    EXPECT_EQ(d.focus_state().sign_in_code_input()->masked(), true);
    EXPECT_EQ(d.focus_state().palette_input()->placeholder(),
              "Type a command, show, or episode\u2026");
}

// The word is matched with its case: "collapsed" folds the group in the test above, "Collapsed"
// does not.
TEST_F(DesktopTest, ACapitalisedCaughtUpWordLeavesTheGroupExpanded) {
    write("library/sidebar-caught-up", "Collapsed");
    EXPECT_FALSE(start().library_lists().caught_up_collapsed());
}

// The table is dropped before the view exists, so its very first read of the library fails. That
// text takes the place of the audio failure noted during construction, unlike report_error, which
// adds a line to what is there.
TEST_F(DesktopTest, AFailingFirstLoadReplacesTheStartUpText) {
    ASSERT_TRUE(raw().execute_batch("DROP TABLE saved_episodes;"));
    Desktop& d = start();
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Load library: "))
        << *d.status_lines().error_line();
    EXPECT_EQ(d.status_lines().error_line()->find("Audio unavailable"), std::string::npos);
}

// A worker start that holds the library reads back until the test lets them go.
struct HeldReads {
    // Guards released and started, which are touched by the test's thread, by whoever starts a
    // worker and by the detached reading threads.
    std::mutex mutex;
    std::condition_variable released_cv;
    // False from the beginning, so the reads asked for during start() are held too, without a call
    // to hold().
    bool released = false;
    // Counts reads at the moment they are asked for, held ones included, not reads that have
    // finished.
    int started = 0;

    // Holds the reads that come to their wait from now on. One that is already past it runs to its
    // end.
    void hold() {
        std::lock_guard lock(mutex);
        released = false;
    }
    // Lets go every read now waiting, and later ones pass straight through until hold() is called
    // again.
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        released_cv.notify_all();
    }
    int reads_started() {
        std::lock_guard lock(mutex);
        return started;
    }
    // Takes an environment by value and returns it with only start_thread replaced, so the
    // caller's other choices, such as having no player, stay. The shared pointer is captured by
    // the starter and by each held thread, which keeps the mutex and the condition alive for
    // detached threads that outlast the test's own pointer.
    static DesktopEnvironment environment(std::shared_ptr<HeldReads> self,
                                          DesktopEnvironment environment) {
        environment.start_thread = [self](std::string name, std::function<void()> body) {
            // Only the reads of the lists are held. Other workers start at once, so a test sees
            // the effect of slow reads and nothing else.
            if (name != "library-reload") {
                std::thread(std::move(body)).detach();
                return;
            }
            {
                std::lock_guard lock(self->mutex);
                // Counted on the calling thread before the new thread exists. reads_started() is
                // therefore exact as soon as reload() returns, which the test of overlapping
                // reloads relies on.
                self->started += 1;
            }
            std::thread([self, body = std::move(body)] {
                std::unique_lock lock(self->mutex);
                // The predicate covers a release that came before this thread reached its wait: it
                // then goes on at once instead of sleeping through a notification already sent.
                self->released_cv.wait(lock, [&] { return self->released; });
                // The body runs without the mutex. Otherwise one read would keep the others, and
                // the test's own calls to hold() and reads_started(), waiting until it was done.
                lock.unlock();
                body();
            }).detach();
        };
        return environment;
    }
};

TEST_F(DesktopTest, AFailingReadAfterTheFirstFrameIsReported) {
    add_show("https://a.example/feed", "Alpha", 2);
    auto held = std::make_shared<HeldReads>();
    // The first reads are held until release(), so start() has to return without settling them.
    settle_at_start_ = false;
    Desktop& d = start(HeldReads::environment(held, without_player()));
    // The episode listing reads the saved list too.
    ASSERT_TRUE(raw().execute_batch("DROP TABLE saved_episodes;"));
    // The order matters: the table went while the read was held, so the read meets the missing
    // table only now, after the view was built.
    held->release();
    testing::settle_reload(d);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Load library: "))
        << *d.status_lines().error_line();
    // The shows are read before the episodes, so they arrive although the episode read fails.
    // Loading ends on a failure as well, so the pane does not stay on its placeholder.
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
    EXPECT_TRUE(d.library_lists().episodes().empty());
    EXPECT_FALSE(d.library_lists().library_loading());
}

TEST_F(DesktopTest, TheFirstFrameShowsTheLayoutWhileTheListsAreRead) {
    add_show("https://a.example/feed", "Alpha", 3);
    auto held = std::make_shared<HeldReads>();
    settle_at_start_ = false;
    Desktop& d = start(HeldReads::environment(held, without_player()));
    window().draw();
    EXPECT_TRUE(d.library_lists().library_loading());
    EXPECT_TRUE(d.library_room().reload_pending());
    EXPECT_TRUE(find("main-pane-loading"));
    // Nothing claims the library is empty, nor shows a view the lists have not chosen yet.
    const std::string shown =
        window().frame().find("main-pane-content")->text_content() + text_of("sidebar");
    for (const char* wrong : {"No subscriptions yet", "No podcasts subscribed",
                              "No podcast sources yet", "Top podcasts", "Nothing in progress"}) {
        EXPECT_EQ(shown.find(wrong), std::string::npos) << wrong;
    }
    // No view of the sidebar is marked as open over the empty pane.
    for (const char* view : {"Continue", "Queue", "Saved", "Sources", "Browse"}) {
        // Each entry is compared with the Continue entry rather than with a fixed colour, so the
        // check holds in whatever theme is drawn. Five entries all marked alike would pass it,
        // which is why the selected state is checked as well.
        EXPECT_EQ(find(fmt::format("nav-{}", view))->effective_background(),
                  find("nav-Continue")->effective_background())
            << view;
        ASSERT_NE(find(fmt::format("nav-{}", view))->accessible(), nullptr);
        EXPECT_FALSE(find(fmt::format("nav-{}", view))->accessible()->selected) << view;
    }
    (void)window().paint().save_png(testing::picture_path("library-loading.png"));
    // The poll does not wait for the reads.
    d.poll_workers();
    EXPECT_TRUE(d.library_lists().library_loading());

    held->release();
    testing::settle_reload(d);
    window().draw();
    EXPECT_FALSE(d.library_lists().library_loading());
    // The view is chosen only once the lists are in: one show and no stored place give Sources.
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().episodes().size(), 3u);
    EXPECT_FALSE(find("main-pane-loading"));
    EXPECT_NE(text_of("sidebar").find("Alpha"), std::string::npos);
}

TEST_F(DesktopTest, ReloadsAskedForWhileOneRunsAreAnsweredByOneNewerRead) {
    add_show("https://a.example/feed", "Alpha", 2);
    auto held = std::make_shared<HeldReads>();
    settle_at_start_ = false;
    Desktop& d = start(HeldReads::environment(held, without_player()));
    held->release();
    testing::settle_reload(d);
    // Taken after the start has settled, so the numbers below count only the reads this test
    // causes.
    const int reads_before = held->reads_started();

    // Three reloads while the first is held: the first read is superseded, and one more read
    // answers all three, after the first in order.
    held->hold();
    // Each answer is stored as the caller's number and the number of shows in the view when it was
    // called, which records both the order of the answers and what the lists held at that moment.
    std::vector<std::pair<int, std::size_t>> answers;
    auto answer = [&answers](int caller) {
        return [&answers, caller](Desktop& view, const base::Status& loaded) {
            EXPECT_TRUE(loaded);
            answers.emplace_back(caller, view.library_lists().subscriptions().size());
        };
    };
    d.library_room().reload(answer(1));
    add_show("https://b.example/feed", "Beta", 1);
    d.library_room().reload(answer(2));
    d.library_room().reload(answer(3));
    // The second and third calls start no read of their own while the first is under way; they
    // only leave their callers waiting.
    EXPECT_EQ(held->reads_started() - reads_before, 1);
    held->release();
    testing::settle_reload(d);
    // One superseded read and one that answers make 2. Each caller, the first included, is
    // answered with 2 shows, Alpha and Beta, although the first asked before Beta was added.
    EXPECT_EQ(held->reads_started() - reads_before, 2);
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::size_t>>{{1, 2}, {2, 2}, {3, 2}}));
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
}

TEST_F(DesktopTest, AReloadThatCannotStartAnswersItsCallersWithTheFailure) {
    DesktopEnvironment environment = without_player();
    // A switch shared with the starter: it stays off while the view starts, which needs its reads,
    // and is turned on for the one reload under test.
    auto refuse = std::make_shared<bool>(false);
    environment.start_thread = [refuse](std::string name, std::function<void()> body) {
        if (*refuse && name == "library-reload") {
            // Stands in for a system out of threads: std::thread's constructor reports that with
            // this same exception type and code.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread");
        }
        std::thread(std::move(body)).detach();
    };
    Desktop& d = start(environment);
    // Clears the audio text left by the start, so that the line below begins with the failure of
    // the reload.
    d.status_room().clear_error();
    *refuse = true;
    d.library_room().reload(LibraryRoom::report_reload_failure("Update library"));
    // A reload that could not start is not left pending, so nothing goes on waiting for an answer
    // that cannot come, and the later reload is free to run.
    EXPECT_FALSE(d.library_room().reload_pending());
    ASSERT_TRUE(d.status_lines().error_line());
    // The line is built from the caller's label, "could not start worker" and the exception's
    // text, which begins with "thread". Only the beginning is compared because the system's
    // wording follows it.
    EXPECT_TRUE(d.status_lines().error_line()->starts_with(
        "Update library: could not start worker: thread"))
        << *d.status_lines().error_line();
    *refuse = false;
    EXPECT_TRUE(testing::reload_now(d));
}

TEST_F(DesktopTest, ReloadKeepsTheFieldsReadBeforeAFailingRead) {
    add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start();
    auto first = store().episodes();
    ASSERT_TRUE(first);
    ASSERT_TRUE(store().toggle_saved((*first)[0].id));
    ASSERT_TRUE(testing::reload_now(d));
    ASSERT_EQ(d.library_lists().saved_ids().size(), 1u);
    const auto counts_before = d.library_lists().counts();

    // The episode listing reads the saved list too: without it, reading the episodes fails.
    add_show("https://b.example/feed", "Beta", 2);
    // One episode is saved, so rebuilding the rows for this view would give one row. The empty
    // rows at the end therefore show that the failed reload stopped before that step.
    testing::TestSeam::show_view(d, View::Saved);
    ASSERT_TRUE(raw().execute_batch("DROP TABLE saved_episodes;"));
    EXPECT_FALSE(testing::reload_now(d));
    // Beta is in because the shows are read first. The episode read then fails, so the episodes
    // stay at Alpha's 2 instead of becoming 4, and the saved list and the counts keep what the
    // last good reload gave them.
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_EQ(d.library_lists().episodes().size(), 2u);
    EXPECT_EQ(d.library_lists().saved_ids().size(), 1u);
    EXPECT_EQ(d.library_lists().counts(), counts_before);
    EXPECT_TRUE(d.library_lists().rows().empty());  // not rebuilt for the Saved view
}

TEST_F(DesktopTest, ReloadDropsAShowThatWentAwayAndTurnsStoredFailuresIntoSentences) {
    const std::string alpha = add_show("https://a.example/feed", "Alpha", 2);
    // The title carries spaces and a line break on purpose: the sentence expected at the end names
    // the show as plain "Beta".
    const std::string beta = add_show("https://b.example/feed", "  Beta\n", 1);
    Desktop& d = start();
    d.library_room().open_view(View::Sources, alpha);
    d.library_room().toggle_show_settings();
    ASSERT_TRUE(testing::reload_now(d));
    // The settings have to be open before the show goes away, or the checks after the second
    // reload would hold without anything having been closed.
    EXPECT_TRUE(d.library_lists().show_settings());

    ASSERT_TRUE(raw().execute(
        "INSERT OR REPLACE INTO feed_refresh_state (subscription_id, error) VALUES (?1, ?2)", beta,
        "fetch: feed request failed with HTTP status 404"));
    ASSERT_TRUE(raw().execute(
        "INSERT OR REPLACE INTO feed_refresh_state (subscription_id, error) VALUES (?1, ?2)", alpha,
        " \n "));
    ASSERT_TRUE(store().unsubscribe(alpha));
    ASSERT_TRUE(testing::reload_now(d));
    EXPECT_FALSE(d.library_lists().selected_show());
    EXPECT_FALSE(d.library_lists().show_settings_open());
    EXPECT_FALSE(d.library_lists().show_settings());
    // The stored "fetch: feed request failed with HTTP status 404" comes out as a sentence with
    // the show's name and the code. Alpha's row has no entry, its show being gone from the
    // library.
    EXPECT_EQ(d.library_lists().refresh_errors(),
              (std::map<std::string, std::string>{
                  {beta, "Couldn't refresh Beta. Feed not found (404)."}}));
}

TEST_F(DesktopTest, ReadyDownloadsWithoutTheirFileAreNotCountedAsDownloaded) {
    add_show("https://a.example/feed", "Alpha", 2);
    auto episodes = store().episodes();
    ASSERT_TRUE(episodes);
    const auto file = write("library/media/one.mp3", "12345");
    const auto gone = write("library/media/two.mp3", "1234");
    ASSERT_TRUE(store().mark_download_ready((*episodes)[0].id, file));
    ASSERT_TRUE(store().mark_download_ready((*episodes)[1].id, gone));
    // The record still says ready while its file is gone. The view keeps both records in
    // downloads() but lists only the file it finds, with its size: "12345" is 5 bytes.
    std::filesystem::remove(gone);
    Desktop& d = start();
    EXPECT_EQ(d.library_lists().downloads().size(), 2u);
    EXPECT_EQ(d.library_lists().downloaded_files(),
              (std::map<std::string, std::uint64_t>{{(*episodes)[0].id, 5}}));
}

TEST_F(DesktopTest, PauseShorteningIsOffAfterEveryReload) {
    ASSERT_TRUE(store().set_setting_flag(core::setting_keys::shorten_pauses, true));
    Desktop& d = start();
    EXPECT_FALSE(d.settings_state().shorten_pauses());
    // Stored again before the reload, so the result does not depend on whether the first load left
    // the stored value alone.
    ASSERT_TRUE(store().set_setting_flag(core::setting_keys::shorten_pauses, true));
    ASSERT_TRUE(testing::reload_now(d));
    EXPECT_FALSE(d.settings_state().shorten_pauses());
}

TEST_F(DesktopTest, ErrorsAccumulateLineByLine) {
    Desktop& d = start();
    d.status_room().clear_error();
    d.report_error("first");
    d.report_error("second");
    EXPECT_EQ(d.status_lines().error_line(), "first\nsecond");
    // After clearing, the next text starts the line afresh: "third", with no line break left over
    // in front of it.
    d.status_room().clear_error();
    d.report_error("third");
    EXPECT_EQ(d.status_lines().error_line(), "third");
}

TEST_F(DesktopTest, AWorkerThatCannotStartIsReportedAndItsFlagLowered) {
    DesktopEnvironment environment = without_player();
    // Refuses every worker, the reads during the start among them. The view still has to come up,
    // and the error line is cleared afterwards so that only the worker started below is judged.
    environment.start_thread = [](std::string, std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                "thread");
    };
    Desktop& d = start(environment);
    d.status_room().clear_error();
    // Raised beforehand, as if the work were already marked as running. The failed start has to
    // lower it, or the flag would go on telling of a worker that does not exist.
    bool in_flight = true;
    EXPECT_FALSE(
        testing::TestSeam::start_flagged_worker(d, "Refresh feeds", in_flight, "refresh", [] {}));
    EXPECT_FALSE(in_flight);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(
        d.status_lines().error_line()->starts_with("Refresh feeds: could not start worker: thread"))
        << *d.status_lines().error_line();
}

TEST_F(DesktopTest, AWorkerRunsOnItsNamedThread) {
    Desktop& d = start();
    auto [tx, rx] = base::channel<std::string>();
    bool in_flight = false;
    EXPECT_TRUE(testing::TestSeam::start_flagged_worker(
        d, "Test", in_flight, "quillora-test", [tx = std::move(tx)]() mutable {
            // Linux limits a thread's name to 15 bytes and a closing zero, which is what these 16
            // hold. "quillora-test" has 13, so it comes back uncut.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            (void)tx.send(name);
        }));
    EXPECT_TRUE(in_flight);
    EXPECT_EQ(rx.recv(), "quillora-test");
}

// The clock moves only when the test moves it, so the counts are exact: none at 199 ms, the first
// at 200 ms, the fifth at 1000 ms. With the view gone the poll must not arm itself again, which
// the empty list of pending tasks shows.
TEST_F(DesktopTest, ThePollRunsEvery200MillisecondsUntilTheViewGoesAway) {
    Desktop& d = start();
    window().advance_clock(199ms);
    EXPECT_EQ(d.settings_state().palette_watch().poll_count, 0u);
    window().advance_clock(1ms);
    EXPECT_EQ(d.settings_state().palette_watch().poll_count, 1u);
    window().advance_clock(800ms);
    EXPECT_EQ(d.settings_state().palette_watch().poll_count, 5u);
    view_->desktop.reset();
    window().advance_clock(1000ms);
    EXPECT_EQ(window().executor().pending_tasks(), 0u);
}

TEST_F(DesktopTest, TheOutsidePaletteFileIsWatchedWhileSystemIsChosen) {
    const auto palette = dir_ / "colors.toml";
    ::setenv("QUILLORA_THEME_FILE", palette.c_str(), 1);
    // The variable naming the palette file is set before the view starts, while the file itself
    // does not exist yet. Its first appearance is thus a change the watch has to notice.
    Desktop& d = start();
    window().draw();
    EXPECT_FALSE(d.settings_state().theme_dirty());
    const Theme before = d.settings_state().theme();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // clock moves on and a poll reads it.
    std::ofstream(palette) << "background = \"#102030\"\nforeground = \"#e0e0e0\"\n";
    window().advance_clock(1000ms);
    EXPECT_TRUE(d.settings_state().theme_dirty());
    window().draw();
    EXPECT_FALSE(d.settings_state().theme_dirty());
    EXPECT_NE(d.settings_state().theme(), before);

    // With a built-in choice a change is remembered but asks for nothing.
    d.settings_room().set_theme(ThemeChoice::Nord);
    std::ofstream(palette) << "background = \"#000000\"\n";
    window().advance_clock(1000ms);
    EXPECT_FALSE(d.settings_state().theme_dirty());
    EXPECT_EQ(d.settings_state().palette_watch().file_text, "background = \"#000000\"\n");
    ::unsetenv("QUILLORA_THEME_FILE");
}

TEST_F(DesktopTest, SettingTheThemeSavesItAppliesItAndReachesTheTextInputs) {
    Desktop& d = start();
    window().draw();
    d.settings_room().set_theme(ThemeChoice::CatppuccinLatte);
    EXPECT_EQ(read_all(d.settings_state().theme_path()), "catppuccin-latte\n");
    const Theme latte = Theme::resolve(ThemeChoice::CatppuccinLatte, Appearance::Light);
    EXPECT_EQ(d.settings_state().theme(), latte);
    EXPECT_EQ(d.focus_state().search_input()->theme(), latte);
    // The same choice again writes nothing.
    std::filesystem::remove(d.settings_state().theme_path());
    // The file was removed just before, so any write, even of the same text, would bring it back
    // and be seen.
    d.settings_room().set_theme(ThemeChoice::CatppuccinLatte);
    EXPECT_FALSE(std::filesystem::exists(d.settings_state().theme_path()));

    std::vector<OptionChip> chips;
    for (const auto choice : THEME_CHOICES)
        d.settings_room().theme_option_chip(chips, choice);
    ASSERT_EQ(chips.size(), 8u);
    EXPECT_EQ(chips[0].id, "global-theme-system");
    EXPECT_EQ(chips[0].label, "System");
    EXPECT_EQ(chips[4].id, "global-theme-catppuccin-latte");
    EXPECT_TRUE(chips[4].selected);
    EXPECT_FALSE(chips[0].selected);
    // A chip's click goes the whole way of choosing a theme: the choice changes and the file is
    // written again, here with "nord".
    chips[7].on_click();
    EXPECT_EQ(d.settings_state().theme_choice(), ThemeChoice::Nord);
    EXPECT_EQ(read_all(d.settings_state().theme_path()), "nord\n");
}

TEST_F(DesktopTest, AThemeThatCannotBeSavedStaysForThisRun) {
    // A folder stands where the theme file goes beside the library.
    std::filesystem::create_directories(database_.parent_path() / "theme");
    // A folder cannot be written as a file whatever the user's rights are, so the save fails the
    // same way for every account. The choice has to hold all the same, and only the error line
    // tells that it was not stored.
    Desktop& d = start();
    ASSERT_EQ(d.settings_state().theme_path(), database_.parent_path() / "theme");
    d.status_room().clear_error();
    d.settings_room().set_theme(ThemeChoice::GruvboxDark);
    EXPECT_EQ(d.settings_state().theme_choice(), ThemeChoice::GruvboxDark);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Save theme: "))
        << *d.status_lines().error_line();
}

TEST_F(DesktopTest, WithSystemChosenTheAppearanceSwitchesTheThemeAtTheNextFrame) {
    Desktop& d = start();
    window().set_system_appearance(ui::Appearance::Light);
    window().draw();
    EXPECT_FALSE(d.settings_state().theme().is_dark);
    window().set_system_appearance(ui::Appearance::Dark);
    // The change of appearance only marks the theme as out of date. The colours follow in the draw
    // below, so they do not change between two frames.
    EXPECT_TRUE(d.settings_state().theme_dirty());
    window().draw();
    EXPECT_TRUE(d.settings_state().theme().is_dark);
}

TEST_F(DesktopTest, RowsPerPageCountsTheRowsThatFit) {
    Desktop& d = start();
    testing::TestSeam::show_view(d, View::Queue);
    // A page is the rows of the list's form that fit below the toolbar and above the player bar:
    // 118 px beside the detail in a narrow column, 80 px in the list column of the default
    // width, 64 px in a wide one.
    const struct {
        float width;
        float height;
        // Two is the least a page can be: 200 px hold only one row of 118 px, yet 2 is expected,
        // and heights of zero, below zero or not a number give 2 as well. In a wide window 1080 px
        // give 15 rows: they take 960 px and leave 120 for the bars, while a 16th would leave only
        // 56.
        std::uint32_t rows;
    } cases[] = {{900, 200, 2},
                 {900, 490, 3},
                 {900, 1000, 7},
                 {900, 0, 2},
                 {900, -50, 2},
                 {900, std::nanf(""), 2},
                 {900, 608, 4},
                 // Under a system frame no title strip of the window's own takes room.
                 {900, 576, 4},
                 {1220, 490, 4},
                 {1220, 800, 8},
                 {1220, 50, 2},
                 {1920, 1080, 15},
                 {2560, 1440, 20}};
    for (const auto& c : cases) {
        // Only the width is changed in the window, since it decides the form of the rows. The
        // height under test goes to rows_per_page as its argument and is independent of the
        // window's 800 px.
        window().resize({c.width, 800});
        window().draw();
        EXPECT_EQ(d.rows_per_page(c.height), c.rows) << c.width << "x" << c.height;
    }
}

TEST_F(DesktopTest, PaletteFieldEventsChangeTheRootView) {
    Desktop& d = start();
    // The palette open with one library match, its highlight moved down the entries.
    d.shell_room().open_palette();
    // The result carries the palette's current generation, the number that ties an answer to the
    // query it was made for. It reaches the view only when the poll below takes it in.
    ASSERT_TRUE(testing::TestSeam::deliver(
        d, testing::TestSeam::take_palette_result,
        {d.search_palette().palette_generation(), std::vector<core::LibraryHit>(1)}));
    d.poll_workers();
    ASSERT_EQ(d.search_palette().palette_hits().size(), 1u);
    // Moved off the first entry so that the return to 0 after typing can be seen.
    testing::TestSeam::highlight_palette_row(d, 3);
    const std::uint64_t opened = d.search_palette().palette_generation();
    d.focus_state().palette_input()->set_text("news");
    EXPECT_EQ(d.search_palette().palette_query(), "news");
    EXPECT_EQ(d.search_palette().palette_selected(), 0u);
    // Typing begins a new query: the generation goes up by one, the highlight returns to the top
    // and the hits of the old text are dropped at once. Cancelling raises it once more, hence
    // opened + 2 at the end.
    EXPECT_EQ(d.search_palette().palette_generation(), opened + 1);
    EXPECT_TRUE(d.search_palette().palette_hits().empty());
    d.focus_state().palette_input()->run_action(text_input::Submit,
                                                window().platform().clipboard());
    // Submitting only notes that the highlighted entry is to be run; the palette is still open
    // until the cancel that follows.
    EXPECT_TRUE(d.search_palette().palette_run_pending());
    d.focus_state().palette_input()->run_action(text_input::Cancel,
                                                window().platform().clipboard());
    EXPECT_FALSE(d.search_palette().palette_open());
    EXPECT_EQ(d.search_palette().palette_generation(), opened + 2);
    EXPECT_TRUE(d.overlays().focus_root_pending());
}

}  // namespace
}  // namespace quillora::desktop

namespace quillora::desktop {
namespace {

class ListReaderConnectionTest : public testing::ScratchDirTest {};

// The reads of the lists share one connection: a read after another reads through the one kept,
// here shown by a library file put in the place of the one it has open, which an open anew
// refuses. Another library, or a file that is gone, is opened anew.
TEST_F(ListReaderConnectionTest, AReadTakesTheConnectionTheReadBeforeGaveBack) {
    // Makes a library with one show and returns its path. The store is closed when the lambda
    // returns, so the reader under test does not share it.
    const auto library = [&](const std::string& name, const std::string& show) {
        const std::filesystem::path database = dir_ / name / "quillora.sqlite";
        std::filesystem::create_directories(database.parent_path());
        auto store = core::Store::open(database);
        EXPECT_TRUE(store) << store.error().to_string();
        if (store) {
            EXPECT_TRUE(store->subscribe("https://feeds.example.com/" + show, show));
        }
        return database;
    };
    // Takes the result by reference and only reads through it, because the caller moves the same
    // connection back to the reader afterwards. A failed open gives no titles, so the comparison
    // fails without touching an absent store.
    const auto shows = [](base::Result<core::Store>& store) {
        std::vector<std::string> titles;
        EXPECT_TRUE(store) << store.error().to_string();
        if (!store) return titles;
        auto listed = store->list_subscriptions(core::SubscriptionOrder::Title);
        EXPECT_TRUE(listed) << listed.error().to_string();
        if (listed) {
            for (const auto& show : *listed)
                titles.push_back(show.title);
        }
        return titles;
    };
    const std::filesystem::path home = library("home", "Harbour");
    const std::filesystem::path work = library("work", "Ledger");
    ListReaderConnection reader;

    auto first = reader.take(home);
    EXPECT_EQ(shows(first), std::vector<std::string>{"Harbour"});
    reader.give_back(home, std::move(*first));
    // Another file in the library's place: only the connection kept still reads the library.
    std::filesystem::rename(home, dir_ / "home" / "aside.sqlite");
    {
        // The open connection follows the renamed file, so it still reads Harbour. The 8192 bytes
        // now at the old path are no database, so opening that path anew is bound to fail, and a
        // good read can only come through the connection kept.
        std::ofstream garbage(home, std::ios::binary);
        garbage << std::string(8192, 'x');
    }
    auto again = reader.take(home);
    EXPECT_EQ(shows(again), std::vector<std::string>{"Harbour"}) << "the kept connection";
    reader.give_back(home, std::move(*again));

    // A single connection is kept, for one library at a time: once the work library has been taken
    // and given back, that of home is gone and the next take opens its path again.
    auto other = reader.take(work);
    EXPECT_EQ(shows(other), std::vector<std::string>{"Ledger"});
    reader.give_back(work, std::move(*other));
    auto anew = reader.take(home);
    EXPECT_FALSE(anew) << "the kept one was of another library: the file in place is opened";

    auto kept = reader.take(work);
    ASSERT_TRUE(kept) << kept.error().to_string();
    reader.give_back(work, std::move(*kept));
    // On POSIX systems a connection already open could go on reading a removed file. The reader
    // has to notice that the path is gone and say so instead of handing out the connection it
    // kept.
    std::filesystem::remove(work);
    const auto gone = reader.take(work);
    ASSERT_FALSE(gone);
    EXPECT_NE(gone.error().to_string().find("is missing"), std::string::npos)
        << gone.error().to_string();
}

}  // namespace
}  // namespace quillora::desktop
