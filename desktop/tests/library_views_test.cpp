// The sidebar, the main pane, the sources grid and unsubscribing, on a real root view over a
// real library in the headless window: shows are opened, folded, unsubscribed and chosen from
// their context menu with clicks and keys as a person would.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "../src/detail/player_room.hpp"
#include "../src/library/library_reads.hpp"
#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "quillora/player/player.hpp"

namespace quillora::desktop {
namespace {

using testing::DesktopTest;

class LibraryViewsTest : public DesktopTest {
  protected:
    void click(std::string_view id) {
        auto clicked = window().click(id);
        ASSERT_TRUE(clicked) << id << ": " << clicked.error().to_string();
        // What the click or key changed in the library is in the lists once the reload is in.
        testing::settle_reload(desktop());
    }
    void press(std::string_view keystroke) {
        auto pressed = window().press(keystroke);
        ASSERT_TRUE(pressed) << keystroke;
        // What the click or key changed in the library is in the lists once the reload is in.
        testing::settle_reload(desktop());
    }
    // The ids of the rows of the sidebar's show list, in order ("" for the "Shows" header).
    std::vector<std::string> sidebar_ids() {
        std::vector<std::string> ids;
        const ui::Element* list = find("sidebar-shows");
        if (!list) return ids;
        for (const auto& child : list->children())
            ids.push_back(child.id());
        return ids;
    }
    // Starts the window and gives it the library's lists as a start finds them: not read yet,
    // then the first of them only.
    Desktop& start_on_first_lists() {
        Desktop& d = start();
        testing::settle_reload(d);
        d.library_room().clear_lists();
        const core::sync_client::FileTokenStore tokens;
        auto first = read_library_lists(store(), tokens, dir_ / "tokens", std::nullopt, true);
        first.database = d.settings_state().database_path();
        EXPECT_TRUE(d.library_room().take_first_lists(std::move(first)));
        EXPECT_TRUE(d.library_lists().episodes_partial());
        return d;
    }
    std::vector<std::string> episode_ids_of(const std::string& show) {
        std::vector<std::string> ids;
        auto episodes = store().episodes();
        EXPECT_TRUE(episodes);
        for (const auto& e : *episodes) {
            if (e.subscription_id == show) ids.push_back(e.id);
        }
        return ids;
    }
    void mark_all_played(const std::string& show) {
        for (const auto& id : episode_ids_of(show))
            ASSERT_TRUE(store().set_played(id, true));
    }
    // Imports make only a show's newest episode current; these make every one of them current.
    void make_all_current(const std::string& show) {
        ASSERT_TRUE(
            raw().execute("UPDATE episodes SET current = 1 WHERE subscription_id = ?1", show));
    }
    void fail_refresh(const std::string& show) {
        ASSERT_TRUE(raw().execute(
            "INSERT OR REPLACE INTO feed_refresh_state (subscription_id, error) VALUES (?1, ?2)",
            show, "fetch: feed request failed with HTTP status 404"));
    }
    bool active(std::string_view id) {
        const ui::Element* element = find(id);
        return element &&
               element->effective_background() == desktop().settings_state().theme().accent_tint;
    }
    std::string sidebar_file() {
        std::ifstream in(database_.parent_path() / "sidebar-caught-up", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string name(const std::string& id) { return "sidebar-show-" + id; }
};

// Alpha (5 episodes, newest in May), Epsilon (4, April, failing), Beta (3, March) have unplayed
// episodes; Delta (pinned) and Gamma are caught up.
// The first lists of a library just opened are read before every episode, and the view the
// window opens on shows them: each short list must be what the whole read gives, with every
// episode it names, and the view chosen from them the one the whole lists choose.
TEST_F(LibraryViewsTest, TheFirstListsHoldWhatTheWholeReadShowsInTheShortLists) {
    const std::string a = add_show("https://a.example.com/feed", "A", 6);
    const std::string b = add_show("https://b.example.com/feed", "B", 4);
    make_all_current(a);
    const auto a_ids = episode_ids_of(a);
    const auto b_ids = episode_ids_of(b);
    for (const auto& id : {a_ids[1], a_ids[4], b_ids[0]}) {
        ASSERT_TRUE(
            raw().execute("INSERT INTO playback_checkpoints (episode_id, session_id, "
                          "position_ms) VALUES (?1, 'test', 5000)",
                          id));
    }
    for (const auto& id : {a_ids[4], b_ids[2], b_ids[3]})
        ASSERT_TRUE(store().toggle_queue(id));
    for (const auto& id : {a_ids[0], b_ids[2]})
        ASSERT_TRUE(store().toggle_saved(id));

    const core::sync_client::FileTokenStore tokens;
    const auto token_path = dir_ / "tokens";
    const auto first = read_library_lists(store(), tokens, token_path, std::nullopt, true);
    const auto whole = read_library(store(), tokens, token_path, std::nullopt);
    ASSERT_FALSE(first.failure) << first.failure->to_string();
    ASSERT_FALSE(whole.failure) << whole.failure->to_string();
    EXPECT_TRUE(first.first_lists);
    EXPECT_FALSE(whole.first_lists);
    EXPECT_EQ(first.subscriptions, whole.subscriptions);
    EXPECT_EQ(first.counts, whole.counts);
    EXPECT_EQ(first.queue_ids, whole.queue_ids);
    EXPECT_EQ(first.saved_ids, whole.saved_ids);
    EXPECT_EQ(first.continue_listening, whole.continue_listening);
    ASSERT_TRUE(first.episodes && whole.episodes);
    std::vector<std::string> named = *whole.queue_ids;
    named.insert(named.end(), whole.saved_ids->begin(), whole.saved_ids->end());
    for (const auto& episode : *whole.continue_listening)
        named.push_back(episode.id);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    EXPECT_EQ(first.episodes->size(), named.size());
    for (const auto& id : named) {
        const auto* read = first.episodes->find(id);
        ASSERT_NE(read, nullptr) << id;
        EXPECT_EQ(*read, *whole.episodes->find(id)) << id;
    }

    // The whole read that follows the first lists takes their lists rather than reading them
    // again: it gives what a whole read gives.
    LibrarySnapshot after = lists_of_first_lists(first);
    read_every_episode(store(), after);
    ASSERT_FALSE(after.failure) << after.failure->to_string();
    EXPECT_FALSE(after.first_lists);
    EXPECT_EQ(after.subscriptions, whole.subscriptions);
    EXPECT_EQ(after.counts, whole.counts);
    EXPECT_EQ(after.queue_ids, whole.queue_ids);
    EXPECT_EQ(after.saved_ids, whole.saved_ids);
    EXPECT_EQ(after.continue_listening, whole.continue_listening);
    EXPECT_EQ(after.refresh_errors, whole.refresh_errors);
    EXPECT_EQ(after.default_speed, whole.default_speed);
    ASSERT_TRUE(after.episodes);
    ASSERT_EQ(after.episodes->size(), whole.episodes->size());
    for (std::size_t i = 0; i < whole.episodes->size(); ++i)
        EXPECT_EQ((*after.episodes)[i], (*whole.episodes)[i]) << i;

    // The window opens on Continue, its first row selected, as it did with the whole lists.
    Desktop& d = start();
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().view(), View::Continue);
    EXPECT_FALSE(d.library_lists().episodes_partial());
    ASSERT_FALSE(d.library_lists().rows().empty());
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);
    EXPECT_EQ(d.library_lists().episodes().size(), whole.episodes->size());
}

// While only the first lists are in, a show opened from the sidebar would list only the few of
// its episodes that the short lists name: its pane waits for the read of every episode instead.
TEST_F(LibraryViewsTest, AShowOpenedBeforeEveryEpisodeIsReadWaitsForThem) {
    const std::string show = add_show("https://a.example.com/feed", "A", 5);
    ASSERT_TRUE(store().toggle_queue(episode_ids_of(show)[2]));
    Desktop& d = start_on_first_lists();
    EXPECT_EQ(d.library_lists().episodes().of_show(show).size(), 1u);
    d.library_room().open_view(View::Sources, show);
    window().draw();
    EXPECT_NE(find("main-pane-loading"), nullptr);

    d.library_room().reload();
    testing::settle_reload(d);
    window().draw();
    EXPECT_FALSE(d.library_lists().episodes_partial());
    EXPECT_EQ(find("main-pane-loading"), nullptr);
    EXPECT_EQ(d.library_lists().episodes().of_show(show).size(), 5u);
    EXPECT_FALSE(d.library_lists().rows().empty());
}

// Play on an episode that the first lists do not hold (a search result, say) starts it once
// every episode is read, rather than doing nothing.
TEST_F(LibraryViewsTest, PlayOnAnEpisodeNotReadYetStartsItOnceEveryEpisodeIs) {
    const std::string show = add_show("https://a.example.com/feed", "A", 5);
    const auto ids = episode_ids_of(show);
    ASSERT_TRUE(store().toggle_queue(ids[2]));
    Desktop& d = start_on_first_lists();
    ASSERT_EQ(d.library_lists().episodes().of_show(show).size(), 1u);

    // Without an engine in this test, a start that is tried says so.
    const std::string tried = "Start playback: audio engine is unavailable";
    d.player_room().play_episode(ids[0]);
    EXPECT_NE(d.status_lines().error_line(), tried);
    d.library_room().reload();
    testing::settle_reload(d);
    EXPECT_EQ(d.status_lines().error_line(), tried);
}

TEST_F(LibraryViewsTest, TheSidebarGroupsOrdersAndBadgesTheShows) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 5);
    const auto beta = add_show("https://b.example/feed", "beta", 3);
    const auto gamma = add_show("https://c.example/feed", "Gamma", 2);
    const auto delta = add_show("https://d.example/feed", "Delta", 1);
    const auto epsilon = add_show("https://e.example/feed", "Epsilon", 4);
    mark_all_played(gamma);
    mark_all_played(delta);
    core::ShowSettings pinned;
    pinned.pinned = true;
    ASSERT_TRUE(store().set_show_settings(delta, pinned));
    fail_refresh(epsilon);
    make_all_current(alpha);
    make_all_current(epsilon);
    ASSERT_TRUE(store().enqueue(episode_ids_of(alpha)[0]));
    Desktop& d = start_listed();
    window().draw();

    EXPECT_EQ(sidebar_ids(),
              (std::vector<std::string>{"", name(alpha), name(epsilon), name(beta),
                                        "sidebar-caught-up", name(delta), name(gamma)}));
    EXPECT_EQ(text_of("sidebar-show-badge-" + alpha), "5");
    EXPECT_EQ(text_of("sidebar-show-badge-" + epsilon), "4");
    EXPECT_FALSE(find("sidebar-show-badge-" + gamma));
    EXPECT_TRUE(find("sidebar-show-error-" + epsilon));
    EXPECT_FALSE(find("sidebar-show-error-" + alpha));
    // Caught-up titles are muted.
    EXPECT_EQ(find(name(gamma))->children()[1].effective_text_color(),
              ui::Hsla(d.settings_state().theme().muted));

    // The view entries: counts as badges, none for 0 and never for Browse, and the key hints.
    EXPECT_EQ(text_of("nav-badge-Sources"), "5");
    EXPECT_EQ(text_of("nav-badge-Queue"), "1");
    EXPECT_FALSE(find("nav-badge-Saved"));
    EXPECT_FALSE(find("nav-badge-Browse"));
    EXPECT_EQ(text_of("nav-Queue"), "Queue 1 2");
    EXPECT_EQ(text_of("nav-Browse"), "Browse 5");
    // The count stands right after its label and the key at the far end of the row, so that
    // "Sources", its 5 shows and its key 4 never read as "5 4".
    for (const std::string entry : {"Sources", "Queue"}) {
        const ui::Bounds label = find("nav-label-" + entry)->bounds();
        const ui::Bounds badge = find("nav-badge-" + entry)->bounds();
        const ui::Bounds key = find("nav-key-" + entry)->bounds();
        const ui::Bounds row = find("nav-" + entry)->bounds();
        EXPECT_LE(badge.left() - label.right(), 8.5f) << entry;
        EXPECT_GE(key.left() - badge.right(), 4 * (badge.left() - label.right())) << entry;
        EXPECT_GE(key.left() - badge.right(), 40.0f) << entry;
        EXPECT_NEAR(key.right(), row.right() - 12, 1.0f) << entry;
    }
    // One library: no switcher.
    EXPECT_FALSE(find("library-switcher"));

    // The library opens on Sources: its entry is the active one.
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_TRUE(active("nav-Sources"));
    EXPECT_FALSE(active("nav-Queue"));
    // During a search no entry is active.
    testing::TestSeam::show_search(d, SearchState{});
    window().draw();
    EXPECT_FALSE(active("nav-Sources"));
    EXPECT_TRUE(find("sidebar-clear-search"));
    click("sidebar-clear-search");
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_TRUE(active("nav-Sources"));
}

// An episode shows one state wherever it is drawn: its row and its detail both mark it new
// (the dot) only while it is current and not started, so an archived episode nobody has heard
// has the dot in neither. The show's header counts the current unplayed episodes alone.
TEST_F(LibraryViewsTest, AnEpisodeIsMarkedNewAlikeInItsRowAndItsDetail) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 4);
    const auto ids = episode_ids_of(alpha);
    ASSERT_EQ(ids.size(), 4u);
    make_all_current(alpha);
    ASSERT_TRUE(store().set_episode_current(ids[0], false));  // archived, never played
    ASSERT_TRUE(store().set_episode_current(ids[1], false));
    ASSERT_TRUE(store().set_played(ids[2], true));  // current, played
    Desktop& d = start_listed();
    d.library_room().open_view(View::Sources, alpha);
    d.library_room().show_current_episodes(false);  // All: the archived episodes are listed too
    d.library_room().rebuild_rows();
    ASSERT_EQ(d.library_lists().rows().size(), 4u);
    EXPECT_EQ(text_of("show-header-unplayed"), "1 unplayed");

    const struct {
        std::string id;
        bool dot;
        bool check;
    } episodes[] = {{ids[0], false, false},
                    {ids[1], false, false},
                    {ids[2], false, true},
                    {ids[3], true, false}};
    for (const auto& e : episodes) {
        d.library_room().select_episode(e.id);
        window().draw();
        const ui::Frame& frame = window().frame();
        ASSERT_TRUE(frame.find(e.id)) << e.id;
        EXPECT_EQ(frame.find("row-new-dot", e.id) != nullptr, e.dot) << e.id;
        EXPECT_EQ(frame.find("detail-new-dot") != nullptr, e.dot) << e.id;
        EXPECT_EQ(frame.find("row-finished", e.id) != nullptr, e.check) << e.id;
        EXPECT_EQ(frame.find("detail-finished") != nullptr, e.check) << e.id;
    }

    // With the last current episode archived the header reads "All played", as its count of
    // current unplayed episodes says, and no row or detail marks anything new.
    ASSERT_TRUE(store().set_episode_current(ids[3], false));
    ASSERT_TRUE(testing::reload_now(d));
    window().draw();
    EXPECT_EQ(text_of("show-header-unplayed"), "All played");
    EXPECT_FALSE(window().frame().find("row-new-dot"));
    EXPECT_FALSE(window().frame().find("detail-new-dot"));
}

TEST_F(LibraryViewsTest, TheLibrarySwitcherShowsWithASecondLibrary) {
    Desktop& d = start_listed();
    window().draw();
    EXPECT_FALSE(find("library-switcher"));
    ASSERT_EQ(d.settings_state().libraries().libraries.size(), 1u);
    const std::string home = d.settings_state().current_library_id();
    // The library renamed and a library of the account paired, elsewhere.
    core::LibraryRegistry registry = d.settings_state().libraries();
    registry.libraries[0].name = "Home";
    registry.server_only.push_back({"srv-1", "Work"});
    testing::TestSeam::put_libraries(d, registry);
    d.notify();
    window().draw();
    EXPECT_EQ(text_of("library-switcher"), "Library: Home \u25be");
    click("library-switcher");
    EXPECT_TRUE(d.library_lists().library_switcher_open());
    EXPECT_EQ(text_of("library-switcher"), "Library: Home \u25b4");
    EXPECT_EQ(text_of("library-entry-" + d.settings_state().current_library_id()), "Home current");
    EXPECT_EQ(text_of("library-server-srv-1"), "Work not on this device");
    // The list stays open when the second library goes; an unknown current id reads "Personal".
    registry.server_only.clear();
    testing::TestSeam::put_libraries(d, registry);
    testing::TestSeam::mark_open_library(d, "unknown");
    d.notify();
    window().draw();
    EXPECT_EQ(text_of("library-switcher"), "Library: Personal \u25b4");
    click("library-switcher");
    EXPECT_FALSE(find("library-switcher"));

    // A click on the open library's entry only closes the list; on another library's entry it
    // opens that library, and its own entry then takes it back.
    testing::TestSeam::mark_open_library(d, home);
    d.status_room().clear_error();  // the test's missing audio engine
    auto second = registry.create("Second");
    ASSERT_TRUE(second);
    testing::TestSeam::put_libraries(d, registry);
    const auto open_list = [&] {
        d.notify();
        window().draw();
        if (!d.library_lists().library_switcher_open()) click("library-switcher");
        ASSERT_TRUE(d.library_lists().library_switcher_open());
        window().draw();
    };
    open_list();
    click("library-entry-" + home);
    EXPECT_FALSE(d.library_lists().library_switcher_open());
    EXPECT_EQ(d.settings_state().current_library_id(), home);
    open_list();
    click("library-entry-" + second->id);
    EXPECT_EQ(d.settings_state().current_library_id(), second->id);
    EXPECT_EQ(d.settings_state().database_path(), second->path);
    EXPECT_FALSE(d.library_lists().library_switcher_open());
    open_list();
    click("library-entry-" + home);
    EXPECT_EQ(d.settings_state().current_library_id(), home);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

TEST_F(LibraryViewsTest, ShowOrderTiesFallBackToTitlesThenIds) {
    // The same newest date: Alpha before beta (case folded), A before a (bytes), then ids.
    const auto lower_beta = add_show("https://1.example/feed", "beta", 1);
    const auto alpha = add_show("https://2.example/feed", "Alpha", 1);
    const auto small_a = add_show("https://3.example/feed", "a", 1);
    const auto big_a = add_show("https://4.example/feed", "A", 1);
    // No publication time: after every dated show.
    feed::FeedDocument undated;
    undated.title = "Aardvark";
    feed::FeedEpisode episode;
    episode.publisher_id = "u";
    episode.title = "Undated";
    episode.enclosure_url = "https://5.example/u.mp3";
    undated.episodes.push_back(episode);
    auto aardvark = store().import_feed("https://5.example/feed", undated);
    ASSERT_TRUE(aardvark);
    start_listed();
    window().draw();
    EXPECT_EQ(sidebar_ids(), (std::vector<std::string>{"", name(big_a), name(small_a), name(alpha),
                                                       name(lower_beta), name(*aardvark)}));
}

TEST_F(LibraryViewsTest, OpeningAShowShowsItsHeaderAndTheCurrentFilterNarrowsItsRows) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 5);
    const auto gamma = add_show("https://c.example/feed", "Gamma", 2);
    mark_all_played(gamma);
    make_all_current(alpha);
    ASSERT_TRUE(store().set_played(episode_ids_of(alpha)[0], true));
    ASSERT_TRUE(store().set_played(episode_ids_of(alpha)[1], true));
    Desktop& d = start_listed();
    EXPECT_TRUE(install_menus_and_bindings(window().platform()));
    window().draw();
    EXPECT_TRUE(find("sources-grid"));

    click(name(alpha));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), alpha);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Sidebar);
    EXPECT_FALSE(find("sources-grid"));
    EXPECT_TRUE(find("episode-list"));
    EXPECT_EQ(text_of("show-header-title"), "Alpha");
    EXPECT_EQ(text_of("show-header-unplayed"), "3 unplayed");
    EXPECT_TRUE(active(name(alpha)));
    EXPECT_FALSE(active("nav-Sources"));
    // The active row is marked in the accent while the sidebar has the keyboard, else in the
    // neutral tint.
    EXPECT_EQ(find(name(alpha))->effective_border_color(),
              ui::Hsla(d.settings_state().theme().accent));
    d.shell_room().give_keyboard_to(Pane::List);
    window().draw();
    EXPECT_EQ(find(name(alpha))->effective_border_color(),
              ui::Hsla(d.settings_state().theme().focus_ring));
    EXPECT_EQ(find("main-focus-strip")->effective_background(),
              ui::Hsla(d.settings_state().theme().accent));

    // Current lists the three unplayed episodes; "c" switches to All and back.
    EXPECT_TRUE(d.library_lists().current_filter());
    EXPECT_EQ(d.library_lists().rows().size(), 3u);
    press("c");
    EXPECT_FALSE(d.library_lists().current_filter());
    EXPECT_EQ(d.library_lists().rows().size(), 5u);
    press("c");
    EXPECT_EQ(d.library_lists().rows().size(), 3u);

    // A caught-up show opens on All and reads "All played".
    click(name(gamma));
    EXPECT_EQ(text_of("show-header-unplayed"), "All played");
    EXPECT_FALSE(d.library_lists().current_filter());
    EXPECT_EQ(d.library_lists().rows().size(), 2u);

    // The settings button flips its label and the panel flag.
    click("toggle-show-settings");
    EXPECT_TRUE(d.library_lists().show_settings_open());
    EXPECT_EQ(text_of("toggle-show-settings"), "Hide settings o");

    // A search hides the header; a view entry leaves the search and opens its view.
    testing::TestSeam::show_search(d, SearchState{});
    window().draw();
    EXPECT_FALSE(find("show-header"));
    click("nav-Queue");
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_EQ(d.library_lists().view(), View::Queue);
    EXPECT_FALSE(d.library_lists().selected_show());
}

TEST_F(LibraryViewsTest, SourceCardsTellEpisodeCountsAndFeedErrors) {
    const auto one = add_show("https://a.example/feed", "One", 1);
    const auto three = add_show("https://b.example/feed", "Three", 3);
    const auto failing = add_show("https://c.example/feed", "Failing", 4);
    const auto twin = add_show("https://d.example/feed", "Three", 2);
    feed::FeedDocument empty;
    empty.title = "Empty";
    auto none = store().import_feed("https://e.example/feed", empty);
    ASSERT_TRUE(none);
    fail_refresh(failing);
    Desktop& d = start_listed();
    window().draw();

    const struct {
        std::string id;
        std::string status;
    } cases[] = {
        {one, "1 episode"},    {three, "3 episodes"},   {twin, "2 episodes"},
        {*none, "Subscribed"}, {failing, "Feed error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of("source-card-status-" + c.id), c.status) << c.id;
        EXPECT_TRUE(find("unsubscribe-" + c.id));
    }
    EXPECT_EQ(text_of("source-card-title-" + three), "Three");
    EXPECT_EQ(text_of("source-card-title-" + twin), "Three");
    // A show without artwork shows the placeholder square.
    EXPECT_EQ(find("source-card-" + one)->children()[0].bounds().size().width, 152);

    // The error goes once the library no longer holds it and the lists are read again.
    ASSERT_TRUE(
        raw().execute("DELETE FROM feed_refresh_state WHERE subscription_id = ?1", failing));
    ASSERT_TRUE(testing::reload_now(d));
    window().draw();
    EXPECT_EQ(text_of("source-card-status-" + failing), "4 episodes");

    // The keyboard's card is highlighted only while the main pane has the keyboard.
    d.shell_room().move_selection(ListMotion::First, 1);
    d.shell_room().move_selection(ListMotion::Down, 1);
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    window().draw();
    const std::string second = "source-card-" + d.library_lists().subscriptions()[1].id;
    EXPECT_FALSE(active(second));
    d.shell_room().give_keyboard_to(Pane::List);
    window().draw();
    EXPECT_TRUE(active(second));

    // A click on a card opens its show.
    const std::string third = d.library_lists().subscriptions()[2].id;
    click("source-card-" + third);
    EXPECT_EQ(d.library_lists().selected_show(), third);
    EXPECT_EQ(d.library_lists().list_selection(), 2u);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    EXPECT_TRUE(find("show-header"));
}

TEST_F(LibraryViewsTest, TheCaughtUpGroupFoldsAndRemembersItInItsFile) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 2);
    const auto gamma = add_show("https://c.example/feed", "Gamma", 2);
    mark_all_played(gamma);
    Desktop& d = start_listed();
    window().draw();
    ASSERT_EQ(sidebar_ids().size(), 4u);

    click("sidebar-caught-up");
    EXPECT_TRUE(d.library_lists().caught_up_collapsed());
    EXPECT_EQ(sidebar_file(), "collapsed\n");
    EXPECT_EQ(sidebar_ids(), (std::vector<std::string>{"", name(alpha), "sidebar-caught-up"}));
    click("sidebar-caught-up");
    EXPECT_EQ(sidebar_file(), "expanded\n");
    EXPECT_EQ(sidebar_ids().size(), 4u);

    // The open show's last unplayed episode is played: the folded group opens to keep it in
    // view and the sidebar scrolls to its new row.
    click(name(alpha));
    d.library_room().collapse_caught_up(true);
    mark_all_played(alpha);
    ASSERT_TRUE(testing::reload_now(d));
    EXPECT_FALSE(d.library_lists().caught_up_collapsed());
    EXPECT_EQ(sidebar_file(), "expanded\n");
    EXPECT_EQ(d.focus_state().sidebar_scroll().state()->pending_item, 1u);

    // Every show caught up: one open group whatever the flag, with no "Shows" header; a click on
    // its header still stores the choice.
    EXPECT_EQ(sidebar_ids(),
              (std::vector<std::string>{"sidebar-caught-up", name(alpha), name(gamma)}));
    click("sidebar-caught-up");
    EXPECT_TRUE(d.library_lists().caught_up_collapsed());
    EXPECT_EQ(sidebar_file(), "collapsed\n");
    EXPECT_EQ(sidebar_ids().size(), 3u);

    // A new episode of a caught-up active show does not fold the group again.
    ASSERT_TRUE(store().set_played(episode_ids_of(alpha)[0], false));
    d.library_room().collapse_caught_up(false);
    ASSERT_TRUE(testing::reload_now(d));
    EXPECT_FALSE(d.library_lists().caught_up_collapsed());
    EXPECT_EQ(d.focus_state().sidebar_scroll().state()->pending_item, 1u);
}

TEST_F(LibraryViewsTest, ALibraryWithoutShowsOffersTheAddRowAndTheEmptyState) {
    Desktop& d = start_listed();
    d.library_room().open_view(View::Sources, std::nullopt);
    window().draw();
    EXPECT_EQ(text_of("sidebar-shows"), "<no element sidebar-shows>");
    EXPECT_NE(text_of("sidebar-content").find("Shows No subscriptions yet"), std::string::npos);
    EXPECT_TRUE(find("add-feed-row"));
    EXPECT_FALSE(find("close-add-feed"));
    EXPECT_EQ(text_of("submit-add-feed"), "Subscribe");
    EXPECT_EQ(text_of("sources-empty"),
              "No podcast sources yet Paste an RSS feed URL above, search the directory, or "
              "import an OPML file. Add a podcast Import OPML");
    testing::TestSeam::mark_fetches_in_flight(d, 1);
    window().draw();
    EXPECT_EQ(text_of("submit-add-feed"), "Adding\u2026");
    testing::TestSeam::mark_fetches_in_flight(d, 0);

    click("sources-empty-add");
    EXPECT_TRUE(d.overlays().add_show_open());
    EXPECT_TRUE(d.focus_state().add_feed_input()->focus_handle().is_focused(window().window()));
    // A view other than Sources shows that view's own empty state.
    d.library_room().open_view(View::Queue, std::nullopt);
    window().draw();
    EXPECT_FALSE(find("sources-empty"));
    EXPECT_TRUE(find("empty-state"));
}

TEST_F(LibraryViewsTest, TheAddRowOpensAndClosesOverTheGrid) {
    add_show("https://a.example/feed", "Alpha", 1);
    Desktop& d = start_listed();
    window().draw();
    EXPECT_FALSE(find("add-feed-row"));
    EXPECT_TRUE(find("sources-grid"));
    d.overlays_room().open(Overlay::AddShow);
    window().draw();
    EXPECT_TRUE(find("submit-add-feed"));
    click("close-add-feed");
    EXPECT_FALSE(d.overlays().add_show_open());
    EXPECT_FALSE(find("add-feed-row"));
}

// The start of the real engine, counted.
DesktopEnvironment counted_player(std::shared_ptr<int> starts) {
    DesktopEnvironment environment;
    environment.start_player = [starts](const std::filesystem::path& database,
                                        std::shared_ptr<player::SyncGate> gate) {
        *starts += 1;
        return player::Player::with_sync_gate(database.string(), std::move(gate));
    };
    return environment;
}

TEST_F(LibraryViewsTest, UnsubscribeTakesTwoPressesAndTakesRowsFilesAndPlaybackWithIt) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 2);
    const auto beta = add_show("https://b.example/feed", "Beta", 2);
    const auto file = write("library/media/alpha.mp3", "12345");
    ASSERT_TRUE(store().mark_download_ready(episode_ids_of(alpha)[0], file));
    ASSERT_TRUE(store().enqueue(episode_ids_of(alpha)[1]));
    auto starts = std::make_shared<int>(0);
    Desktop& d = start_listed(counted_player(starts));
    ASSERT_TRUE(d.playback_state().player());
    ASSERT_EQ(*starts, 1);
    window().draw();

    click(name(alpha));
    testing::TestSeam::load_in_player(d, episode_ids_of(alpha)[1]);  // the engine has it loaded
    testing::TestSeam::drag_seek_bar(d, 100);
    d.status_room().clear_error();
    d.report_error("Older trouble");
    click("unsubscribe-active-source");
    EXPECT_EQ(d.status_lines().notice(),
              "Press Unsubscribe again to remove Alpha, its history and its downloads.");
    EXPECT_EQ(d.overlays().pending_unsubscribe(), alpha);
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_TRUE(std::filesystem::exists(file));

    click("unsubscribe-active-source");
    EXPECT_EQ(d.status_lines().notice(), "Unsubscribed from Alpha.");
    EXPECT_FALSE(d.status_lines().error_line());
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
    ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
    EXPECT_EQ(d.library_lists().subscriptions()[0].id, beta);
    EXPECT_FALSE(d.library_lists().selected_show());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(d.library_lists().queue_ids().empty());
    EXPECT_EQ(d.library_lists().counts().subscriptions, 1u);
    // The engine that held the episode was shut down and an empty one started in its place.
    EXPECT_EQ(*starts, 2);
    ASSERT_TRUE(d.playback_state().player());
    EXPECT_FALSE(d.playback_state().playback().episode_id);
    EXPECT_FALSE(d.playback_state().seek_drag());
    // The main pane is back on the grid; the sidebar no longer lists the show.
    window().draw();
    EXPECT_TRUE(find("sources-grid"));
    EXPECT_FALSE(find(name(alpha)));

    // Another show's removal leaves the playback alone.
    testing::TestSeam::load_in_player(d, "someone-else");
    click("unsubscribe-" + beta);
    click("unsubscribe-" + beta);
    EXPECT_EQ(d.status_lines().notice(), "Unsubscribed from Beta.");
    EXPECT_EQ(*starts, 2);
    EXPECT_EQ(d.playback_state().playback().episode_id, "someone-else");
    // The last show gone: the Sources empty state.
    window().draw();
    EXPECT_TRUE(find("sources-empty"));
}

TEST_F(LibraryViewsTest, TheConfirmationFollowsTheLastShowPressedAndAViewChangeDisarmsIt) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 1);
    const auto beta = add_show("https://b.example/feed", "Beta", 1);
    Desktop& d = start_listed();
    EXPECT_TRUE(install_menus_and_bindings(window().platform()));
    window().draw();

    click("unsubscribe-" + alpha);
    EXPECT_EQ(d.overlays().pending_unsubscribe(), alpha);
    // The trash button does not open the card's show.
    EXPECT_FALSE(d.library_lists().selected_show());
    click("unsubscribe-" + beta);
    EXPECT_EQ(d.overlays().pending_unsubscribe(), beta);
    EXPECT_EQ(d.status_lines().notice(),
              "Press Unsubscribe again to remove Beta, its history and its downloads.");
    click("unsubscribe-" + alpha);
    EXPECT_EQ(d.overlays().pending_unsubscribe(), alpha);
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    // Other keys leave it armed; a view change disarms it.
    press("j");
    EXPECT_EQ(d.overlays().pending_unsubscribe(), alpha);
    press("2");
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
    press("4");
    click("unsubscribe-" + alpha);
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_EQ(d.overlays().pending_unsubscribe(), alpha);

    // A show the lists no longer hold is named "podcast".
    d.library_room().unsubscribe("missing");
    EXPECT_EQ(d.status_lines().notice(),
              "Press Unsubscribe again to remove podcast, its history and its downloads.");
    d.library_room().unsubscribe("missing");
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
}

TEST_F(LibraryViewsTest, UnsubscribeFailuresAreReportedAndWhatWasDoneStands) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 2);
    const auto beta = add_show("https://b.example/feed", "Beta", 2);
    // Alpha's download is running; one of Beta's files cannot be deleted.
    const auto stuck = dir_ / "library" / "media" / "stuck";
    write("library/media/stuck/inside", "x");
    ASSERT_TRUE(store().mark_download_ready(episode_ids_of(beta)[0],
                                            write("library/media/beta.mp3", "123")));
    ASSERT_TRUE(raw().execute("UPDATE downloads SET local_path = ?1 WHERE episode_id = ?2",
                              stuck.string(), episode_ids_of(beta)[0]));
    Desktop& d = start_listed();  // without audio
    // (The start fails downloads left running, so this one starts after it.)
    ASSERT_TRUE(store().queue_download(episode_ids_of(alpha)[0]));
    ASSERT_TRUE(store().mark_downloading(episode_ids_of(alpha)[0]));
    window().draw();

    d.status_room().clear_error();
    testing::TestSeam::load_in_player(d, episode_ids_of(alpha)[1]);
    click("unsubscribe-" + alpha);
    click("unsubscribe-" + alpha);
    EXPECT_EQ(d.status_lines().error_line(),
              "Unsubscribe failed: cancel and join this feed's active downloads before "
              "unsubscribing\nRestart audio engine: no audio in this test");
    EXPECT_EQ(d.library_lists().subscriptions().size(), 2u);
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
    // The player was stopped all the same.
    EXPECT_FALSE(d.playback_state().playback().episode_id);

    click("unsubscribe-" + beta);
    click("unsubscribe-" + beta);
    EXPECT_EQ(d.status_lines().notice(), "Unsubscribed from Beta.");
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_EQ(d.status_lines().error_line()->rfind("Could not remove a downloaded file: ", 0), 0u)
        << *d.status_lines().error_line();
    EXPECT_EQ(d.status_lines().error_line()->find('\n'), std::string::npos);
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
}

TEST_F(LibraryViewsTest, TheShowContextMenuRunsItsItems) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 2);
    const auto beta = add_show("http://127.0.0.1:1/feed", "Beta", 1);
    Desktop& d = start_listed();
    EXPECT_TRUE(install_menus_and_bindings(window().platform()));
    window().draw();

    // A right press opens the menu at the pointer, over any armed confirmation.
    d.library_room().unsubscribe(alpha);  // the first press only asks
    ASSERT_TRUE(window().right_press(name(beta)));
    ASSERT_TRUE(d.overlays().context_menu());
    EXPECT_EQ(std::get<std::string>(d.overlays().context_menu()->target), beta);
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Sidebar);
    window().draw();
    EXPECT_EQ(text_of("context-menu"),
              "Open Show settings Pin Refresh this show Copy feed address Unsubscribe");

    // Unsubscribe once: the menu stays and asks; twice: the show goes and the menu closes.
    click("context-menu-item-6");
    ASSERT_TRUE(d.overlays().context_menu());
    EXPECT_EQ(text_of("context-menu-item-6"), "Confirm unsubscribe");
    EXPECT_EQ(d.overlays().pending_unsubscribe(), beta);
    click("context-menu-item-6");
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_EQ(d.status_lines().notice(), "Unsubscribed from Beta.");
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);

    // Copy feed address.
    ASSERT_TRUE(window().right_press(name(alpha)));
    click("context-menu-item-4");
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_EQ(window().platform().clipboard().read_text(), "https://a.example/feed");
    EXPECT_EQ(d.status_lines().notice(), "Copied feed address.");

    // Enter runs the highlighted item: Open, then Show settings.
    ASSERT_TRUE(window().right_press(name(alpha)));
    press("enter");
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), alpha);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    EXPECT_FALSE(d.library_lists().show_settings_open());
    d.shell_room().open_context_menu();
    press("j");
    press("enter");
    EXPECT_TRUE(d.library_lists().show_settings_open());

    // Items of a show deleted meanwhile close the menu and do nothing else.
    window().platform().clipboard().write_text("kept");
    d.status_room().clear_notice();
    testing::TestSeam::open_context_menu(
        d, ContextMenu{.target = std::string("gone"), .anchor = {}, .highlighted = 0});
    d.shell_room().run_context_menu_item(d.shell_room().context_menu_items()[4]);
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_FALSE(d.status_lines().notice());
    EXPECT_EQ(window().platform().clipboard().read_text(), "kept");
    // A sleep choice while a show menu is open changes nothing.
    testing::TestSeam::open_context_menu(
        d, ContextMenu{.target = alpha, .anchor = {}, .highlighted = 0});
    d.shell_room().run_context_menu_item(ContextMenuItem{SleepTimerOff{}, "Off", false, false});
    EXPECT_TRUE(d.overlays().context_menu());
    // With no menu open nothing happens.
    d.shell_room().close_popup();
    d.shell_room().run_context_menu_item(
        ContextMenuItem{ShowMenuAction::Unsubscribe, "", false, false});
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
}

TEST_F(LibraryViewsTest, TheShowSettingsPanelDrawsTheShowsSettingsAndStoresAChipsChoice) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start_listed();
    EXPECT_TRUE(install_menus_and_bindings(window().platform()));
    window().draw();
    click(name(alpha));
    EXPECT_FALSE(find("show-settings-panel"));

    // "o" opens the panel under the header: its seven rows, all on "Default", and the hints.
    press("o");
    ASSERT_TRUE(d.library_lists().show_settings_open());
    window().draw();
    ASSERT_TRUE(find("show-settings-panel"));
    const std::string panel = text_of("show-settings-panel");
    for (const std::string_view label : {"Speed", "Skip intro", "Skip outro", "Next episode", "Pin",
                                         "Oldest first", "Level speech volume"})
        EXPECT_NE(panel.find(label), std::string::npos) << label;
    EXPECT_NE(panel.find("Close"), std::string::npos);
    EXPECT_TRUE(find("episode-list"));

    // A chip's click stores the show's setting and the panel shows it chosen.
    click("show-speed-3");
    EXPECT_EQ(store().show_settings(alpha)->playback_speed, 1.5);
    window().draw();
    EXPECT_EQ(find("show-speed-3")->effective_background(),
              ui::Hsla(settings_style::selection_fill(d.settings_state().theme())));

    // "o" again closes it.
    press("o");
    window().draw();
    EXPECT_FALSE(find("show-settings-panel"));
}

TEST_F(LibraryViewsTest, PinningFromTheContextMenuStoresThePinAndMovesTheShowUp) {
    const auto alpha = add_show("https://a.example/feed", "Alpha", 2);
    const auto beta = add_show("https://b.example/feed", "Beta", 1);
    Desktop& d = start_listed();
    window().draw();
    ASSERT_EQ(sidebar_ids(), (std::vector<std::string>{"", name(alpha), name(beta)}));

    ASSERT_TRUE(window().right_press(name(beta)));
    window().draw();
    EXPECT_EQ(text_of("context-menu-item-2"), "Pin");
    click("context-menu-item-2");
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_EQ(store().show_settings(beta)->pinned, true);
    window().draw();
    EXPECT_EQ(sidebar_ids().at(1), name(beta));

    // Unpin puts it back in its place.
    ASSERT_TRUE(window().right_press(name(beta)));
    window().draw();
    EXPECT_EQ(text_of("context-menu-item-2"), "Unpin");
    click("context-menu-item-2");
    EXPECT_EQ(store().show_settings(beta)->pinned, false);
    window().draw();
    EXPECT_EQ(sidebar_ids(), (std::vector<std::string>{"", name(alpha), name(beta)}));
}

TEST_F(LibraryViewsTest, RefreshThisShowFetchesItsFeed) {
    const auto beta = add_show("http://127.0.0.1:1/feed", "Beta", 1);
    Desktop& d = start_listed();
    window().draw();
    ASSERT_TRUE(window().right_press(name(beta)));
    click("context-menu-item-3");
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 1u);
    // The address refuses connections: the fetch ends with a failure.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (d.workers().feed_fetches_in_flight() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        d.poll_workers();
    }
    EXPECT_EQ(d.workers().feed_fetches_in_flight(), 0u);
}

// Pictures of the sidebar, a show page and the Continue view for a person to look at, in a dark
// and a light theme.
TEST_F(LibraryViewsTest, PicturesOfTheSidebarAShowPageAndContinue) {
    const auto alpha = add_show("https://a.example/feed", "The Long Walk Home", 6);
    const auto beta = add_show("https://b.example/feed", "Beta Stories", 3);
    const auto gamma = add_show("https://c.example/feed", "Gamma Rays Weekly", 2);
    const auto delta = add_show("https://d.example/feed", "Delta Blues Hour", 4);
    mark_all_played(gamma);
    fail_refresh(delta);
    ASSERT_TRUE(store().save_checkpoint(episode_ids_of(alpha)[1], "s", 754'000, 1.0));
    ASSERT_TRUE(store().save_checkpoint(episode_ids_of(beta)[0], "s", 95'000, 1.0));
    Desktop& d = start_listed();
    for (const auto& [choice, suffix] : {std::pair{ThemeChoice::QuilloraDark, "dark"},
                                         std::pair{ThemeChoice::QuilloraLight, "light"}}) {
        d.settings_room().set_theme(choice);
        d.library_room().open_view(View::Sources, std::nullopt);
        d.shell_room().give_keyboard_to(Pane::List);
        d.shell_room().move_selection(ListMotion::First, 1);
        d.shell_room().move_selection(ListMotion::Down, 1);
        window().draw();
        ASSERT_TRUE(window().paint().save_png(
            testing::picture_path(std::string("library-sources-") + suffix + ".png")));
        click(name(alpha));
        window().draw();
        ASSERT_TRUE(window().paint().save_png(
            testing::picture_path(std::string("library-show-") + suffix + ".png")));
        d.library_room().open_view(View::Continue, std::nullopt);
        window().draw();
        ASSERT_EQ(d.library_lists().rows().size(), 2u);
        ASSERT_TRUE(window().paint().save_png(
            testing::picture_path(std::string("library-continue-") + suffix + ".png")));
    }
}

}  // namespace
}  // namespace quillora::desktop
