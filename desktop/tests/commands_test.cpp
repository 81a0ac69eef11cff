// Commands, keys, navigation and overlays on a real root view in the headless window: keys are
// pressed and elements clicked as a person would.

#include <gtest/gtest.h>

#include "../src/detail/player_room.hpp"
#include "../src/library/library_room.hpp"
#include "../src/search/browse_room.hpp"
#include "../src/search/search_room.hpp"
#include "../src/sync/sync_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/overlays.hpp"

namespace quillora::desktop {
namespace {

using testing::DesktopTest;
using namespace std::chrono_literals;

SearchState search_for(std::string query) {
    SearchState search;
    search.query = std::move(query);
    return search;
}

class CommandsTest : public DesktopTest {
  protected:
    // Three shows: Alpha with 5 episodes, Beta with 3, Gamma with 2; the library opens on
    // Sources (nothing in progress).
    Desktop& start_with_shows() {
        alpha_ = add_show("https://a.example/feed", "Alpha", 5);
        beta_ = add_show("https://b.example/feed", "Beta", 3);
        gamma_ = add_show("https://c.example/feed", "Gamma", 2);
        Desktop& d = start_listed();
        // The key bindings and menus the application installs at start-up.
        EXPECT_TRUE(install_menus_and_bindings(window().platform()));
        return d;
    }
    bool press(std::string_view keystroke) {
        auto handled = window().press(keystroke);
        EXPECT_TRUE(handled) << keystroke;
        return handled && *handled;
    }
    void click_at(ui::Point point) {
        window().mouse_down(point);
        window().mouse_up(point);
    }
    std::vector<std::string> episode_ids_of(const std::string& show) {
        std::vector<std::string> ids;
        for (const auto& e : desktop().library_lists().episodes()) {
            if (e.subscription_id == show) ids.push_back(e.id);
        }
        return ids;
    }

    std::string alpha_, beta_, gamma_;
};

TEST_F(CommandsTest, ThePaneTransitionTable) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    using P = Pane;
    // from, forward, cycle, no detail (Browse), compact, detail open, expected
    const struct {
        P from;
        bool forward, cycle, browse, compact, open;
        P expected;
    } cases[] = {
        {P::Sidebar, true, false, false, false, false, P::List},
        {P::Sidebar, true, true, false, true, true, P::Detail},
        {P::Sidebar, true, false, true, true, true, P::List},
        {P::Sidebar, false, false, false, false, false, P::Sidebar},
        {P::Sidebar, false, true, false, false, false, P::Detail},
        {P::Sidebar, false, true, false, true, false, P::List},
        {P::Sidebar, false, true, false, true, true, P::Detail},
        {P::Sidebar, false, true, true, false, false, P::List},
        {P::List, true, false, false, false, false, P::Detail},
        {P::List, true, false, true, false, false, P::List},
        {P::List, true, false, false, true, false, P::List},
        {P::List, true, true, false, false, false, P::Detail},
        {P::List, true, true, false, true, false, P::Sidebar},
        {P::List, false, false, false, false, false, P::Sidebar},
        {P::List, false, true, false, false, false, P::Sidebar},
        {P::Detail, true, false, false, false, false, P::Detail},
        {P::Detail, true, true, false, false, false, P::Sidebar},
        {P::Detail, false, false, false, false, false, P::List},
        {P::Detail, false, true, false, true, false, P::Sidebar},
        {P::Detail, false, false, true, false, false, P::Sidebar},
    };
    for (const auto& c : cases) {
        testing::TestSeam::show_view(d, c.browse ? View::Browse : View::Sources);
        d.library_room().take_layout(c.compact, d.library_lists().scale_factor());
        d.library_room().show_detail_in_narrow(c.open);
        d.shell_room().give_keyboard_to(c.from);
        d.shell_room().move_pane_focus(c.forward, c.cycle);
        EXPECT_EQ(d.focus_state().focused_pane(), c.expected)
            << int(c.from) << (c.forward ? " forward" : " backward") << (c.cycle ? " cycling" : "")
            << (c.browse ? " browse" : "") << (c.compact ? " compact" : "")
            << (c.open ? " open" : "");
    }
}

TEST_F(CommandsTest, KeysOfTheShortcutTableReachTheirCommands) {
    Desktop& d = start_with_shows();
    ASSERT_EQ(d.library_lists().view(), View::Sources);
    ASSERT_TRUE(press("2"));
    EXPECT_EQ(d.library_lists().view(), View::Queue);
    ASSERT_TRUE(press("5"));
    EXPECT_EQ(d.library_lists().view(), View::Browse);
    ASSERT_TRUE(press("1"));
    EXPECT_EQ(d.library_lists().view(), View::Continue);
    ASSERT_TRUE(press("4"));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_FALSE(d.library_lists().selected_show());

    // The sources grid: j moves the card selection, the context menu opens on that card's show.
    d.shell_room().give_keyboard_to(Pane::List);
    ASSERT_TRUE(press("j"));  // from no selection: the first card counts as selected
    ASSERT_TRUE(press("j"));
    EXPECT_EQ(d.library_lists().list_selection(), 2u);
    ASSERT_TRUE(press("shift-f10"));
    ASSERT_TRUE(d.overlays().context_menu());
    EXPECT_EQ(std::get<std::string>(d.overlays().context_menu()->target),
              d.library_lists().subscriptions()[2].id);
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.overlays().context_menu());

    // "h" goes to the sidebar, "tab" back to the list (no detail in the grid).
    ASSERT_TRUE(press("h"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Sidebar);
    ASSERT_TRUE(press("tab"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);

    d.library_room().open_view(View::Sources, alpha_);
    ASSERT_TRUE(press("o"));
    EXPECT_TRUE(d.library_lists().show_settings_open());
    ASSERT_TRUE(press("o"));
    EXPECT_FALSE(d.library_lists().show_settings_open());
    const bool filter = d.library_lists().current_filter();
    ASSERT_TRUE(press("c"));
    EXPECT_EQ(d.library_lists().current_filter(), !filter);

    ASSERT_TRUE(press("shift-/"));
    EXPECT_TRUE(d.overlays().shortcuts_open());
    ASSERT_TRUE(press("?"));
    EXPECT_FALSE(d.overlays().shortcuts_open());
    ASSERT_TRUE(press("ctrl-/"));
    EXPECT_TRUE(d.overlays().shortcuts_open());
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.overlays().shortcuts_open());

    ASSERT_TRUE(press("ctrl-shift-p"));
    EXPECT_TRUE(d.search_palette().palette_open());
    EXPECT_TRUE(d.focus_state().palette_input()->focus_handle().is_focused(window().window()));
    ASSERT_TRUE(press("escape"));  // the palette field's cancel closes it
    EXPECT_FALSE(d.search_palette().palette_open());

    ASSERT_TRUE(press("ctrl-,"));
    EXPECT_TRUE(d.overlays().settings_open());
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.overlays().settings_open());

    ASSERT_TRUE(press("ctrl-shift-a"));
    EXPECT_TRUE(d.overlays().add_show_open());
    EXPECT_TRUE(d.focus_state().add_feed_input()->focus_handle().is_focused(window().window()));
}

TEST_F(CommandsTest, InsideATextFieldTheFieldsBindingsAndTypingWin) {
    Desktop& d = start_with_shows();
    d.shell_room().give_keyboard_to(Pane::List);
    // The palette's field: letters and digits are typed, left moves its cursor.
    d.shell_room().open_palette();
    window().type_text("2jg");
    EXPECT_EQ(d.focus_state().palette_input()->text(), "2jg");
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_FALSE(d.library_lists().list_selection());
    ASSERT_TRUE(press("left"));
    EXPECT_EQ(d.focus_state().palette_input()->cursor_offset(), 2u);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.search_palette().palette_open());

    // Any field that has the keyboard: the root lets the key through and disarms the double g.
    for (const auto* input : {&d.focus_state().search_input(), &d.focus_state().add_feed_input(),
                              &d.focus_state().library_name_input()}) {
        // The first g of "g g", then the field takes the keyboard.
        window().window().focus(d.focus_state().focus_handle());
        ASSERT_TRUE(press("g"));
        ASSERT_TRUE(d.overlays().last_g_press_at());
        (*input)->focus_handle().focus(window().window());
        ui::KeyDownEvent event;
        event.keystroke.key = "2";
        ui::EventContext context(window().window());
        d.shell_room().on_key_down(event, context);
        EXPECT_FALSE(context.propagation_stopped());
        EXPECT_FALSE(d.overlays().last_g_press_at());
        EXPECT_EQ(d.library_lists().view(), View::Sources);
    }
}

TEST_F(CommandsTest, DoubleGGoesToTheFirstRowWithinSixTenthsOfASecond) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    d.library_room().show_current_episodes(false);
    d.library_room().rebuild_rows();
    ASSERT_EQ(d.library_lists().rows().size(), 5u);
    d.shell_room().give_keyboard_to(Pane::List);
    ASSERT_TRUE(press("shift-g"));
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().back().id);
    ASSERT_TRUE(press("g"));
    window().advance_clock(610ms);
    ASSERT_TRUE(press("g"));  // too late: only re-arms
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().back().id);
    window().advance_clock(600ms);
    ASSERT_TRUE(press("g"));
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);
    EXPECT_FALSE(d.overlays().last_g_press_at());
    ASSERT_TRUE(press("end"));
    ASSERT_TRUE(press("k"));
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows()[3].id);
    ASSERT_TRUE(press("home"));
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows()[0].id);
}

TEST_F(CommandsTest, TheEscapeChainClosesOneThingAtATime) {
    Desktop& d = start_with_shows();
    d.library_room().open_add_show();
    testing::TestSeam::show_search(d, search_for("x"));
    window().window().focus(d.focus_state().focus_handle());
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_TRUE(d.overlays().add_show_open());
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.overlays().add_show_open());

    // A preview closes before the per-show settings panel.
    d.library_room().open_view(View::Sources, alpha_);
    d.library_room().toggle_show_settings();
    testing::TestSeam::show_preview_page(d, ShowPreview{});
    d.library_room().toggle_preview_description();
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.library_lists().show_preview());
    EXPECT_FALSE(d.library_lists().preview_description_expanded());
    EXPECT_TRUE(d.library_lists().show_settings_open());
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.library_lists().show_settings_open());

    // Compact layout: escape closes the detail and focuses the list.
    d.library_room().take_layout(true, d.library_lists().scale_factor());
    d.library_room().show_detail_in_narrow(true);
    d.shell_room().give_keyboard_to(Pane::Detail);
    d.run_command(Command::Back);
    EXPECT_FALSE(d.library_lists().detail_in_narrow());
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
}

// The README's guide to leaving pages, key by key: escape steps out of what was opened last
// and goes up a Browse category; a show's page is left by a view key.
TEST_F(CommandsTest, TheKeysTheGuideNamesLeaveTheirPages) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    d.focus_state().search_input()->focus_handle().focus(window().window());
    window().type_text("Alpha");
    ASSERT_TRUE(d.search_palette().search());
    // From the search field: the search goes, the show's page stays.
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_EQ(d.focus_state().search_input()->text(), "");
    window().draw();
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), alpha_);
    // On the page itself escape has nothing left to close.
    ASSERT_TRUE(press("escape"));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), alpha_);
    // 4 goes back to all the shows, another view key to its view.
    ASSERT_TRUE(press("4"));
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_FALSE(d.library_lists().selected_show());
    d.library_room().open_view(View::Sources, beta_);
    ASSERT_TRUE(press("1"));
    EXPECT_EQ(d.library_lists().view(), View::Continue);

    // Browse: escape goes up one category at a time and stops at the top.
    ASSERT_TRUE(press("5"));
    d.browse_room().open_genre(1301);  // Arts
    d.browse_room().open_genre(1482);  // Books
    ASSERT_EQ(d.browse().genre_path(), (std::vector<std::uint32_t>{1301, 1482}));
    ASSERT_TRUE(press("escape"));
    EXPECT_EQ(d.browse().genre_path(), std::vector<std::uint32_t>{1301});
    ASSERT_TRUE(press("escape"));
    EXPECT_TRUE(d.browse().genre_path().empty());
    ASSERT_TRUE(press("escape"));
    EXPECT_TRUE(d.browse().genre_path().empty());
    EXPECT_EQ(d.library_lists().view(), View::Browse);
}

TEST_F(CommandsTest, OverlaysClaimTheirCodesInOrder) {
    Desktop& d = start_with_shows();

    // The settings overlay: moves its own focus, ignores the rest, closes on escape and Ctrl-,.
    d.run_command(Command::Settings);
    ASSERT_TRUE(d.overlays().settings_open());
    d.run_command(Command::MoveDown);
    d.run_command(Command::CyclePaneForward);
    EXPECT_EQ(d.overlays().settings_row(), 2u);
    d.run_command(Command::MoveUpK);
    EXPECT_EQ(d.overlays().settings_row(), 1u);
    d.run_command(Command::ShowQueue);
    d.run_command(Command::About);
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_FALSE(d.overlays().about_open());
    d.run_command(Command::Settings);
    EXPECT_FALSE(d.overlays().settings_open());

    // The per-show panel: rows 0 to 6; left and right do not move panes; the rest passes.
    d.library_room().open_view(View::Sources, alpha_);
    d.run_command(Command::ToggleShowSettings);
    ASSERT_TRUE(d.library_lists().show_settings_open());
    for (int i = 0; i < 10; ++i)
        d.run_command(Command::MoveDownJ);
    EXPECT_EQ(d.library_lists().show_settings_row(), 6u);
    d.shell_room().give_keyboard_to(Pane::List);
    d.run_command(Command::FocusPreviousPane);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    for (int i = 0; i < 10; ++i)
        d.run_command(Command::MoveUp);
    EXPECT_EQ(d.library_lists().show_settings_row(), 0u);
    d.run_command(Command::ShowSaved);
    EXPECT_EQ(d.library_lists().view(), View::Saved);
    EXPECT_FALSE(d.library_lists().show_settings_open());

    // The about view scrolls within its content and closes on About and escape.
    d.run_command(Command::About);
    ASSERT_TRUE(d.overlays().about_open());
    d.run_command(Command::MoveUp);
    EXPECT_EQ(d.focus_state().about_scroll().offset().y, 0);
    d.run_command(Command::DownloadPlaying);
    d.run_command(Command::ShowContinue);
    EXPECT_EQ(d.library_lists().view(), View::Saved);
    d.run_command(Command::About);
    EXPECT_FALSE(d.overlays().about_open());

    // The shortcuts overlay swallows everything but its three closing codes.
    d.run_command(Command::KeyboardShortcuts);
    d.run_command(Command::ShowQueue);
    EXPECT_EQ(d.library_lists().view(), View::Saved);
    d.run_command(Command::KeyboardShortcutsSlash);
    EXPECT_FALSE(d.overlays().shortcuts_open());
}

TEST_F(CommandsTest, LeftAndRightMovePanesWhileNothingIsLoaded) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    d.shell_room().give_keyboard_to(Pane::List);
    ASSERT_TRUE(press("left"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Sidebar);
    ASSERT_TRUE(press("right"));
    ASSERT_TRUE(press("right"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);
}

// A view without a detail takes the keyboard from the detail: the keys act on what is shown.
TEST_F(CommandsTest, AViewWithoutADetailGivesTheDetailsKeysToItsList) {
    Desktop& d = start_with_shows();
    for (const std::string_view view_key : {"4", "5"}) {
        SCOPED_TRACE(view_key);
        d.library_room().open_view(View::Sources, alpha_);
        d.shell_room().give_keyboard_to(Pane::List);
        ASSERT_TRUE(press("tab"));
        ASSERT_EQ(d.focus_state().focused_pane(), Pane::Detail);
        ASSERT_TRUE(press(view_key));
        EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
    }
    // In the sources grid the first card is selected and j moves on from it.
    ASSERT_TRUE(press("4"));
    ASSERT_FALSE(d.library_lists().selected_show());
    EXPECT_EQ(d.library_lists().list_selection(), 0u);
    ASSERT_TRUE(press("j"));
    EXPECT_EQ(d.library_lists().list_selection(), 1u);

    // Search results cover the detail: j moves the results, not the hidden detail.
    d.library_room().open_view(View::Sources, alpha_);
    d.shell_room().give_keyboard_to(Pane::Detail);
    testing::TestSeam::show_search(d, search_for("alpha"));
    d.run_command(Command::MoveDownJ);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
}

// The add-show row above a scrolled sources grid: once it closes, by Esc or its button, the grid
// shows its first row of cards whole.
TEST_F(CommandsTest, ClosingTheAddShowRowShowsTheGridsFirstRowWhole) {
    std::vector<std::string> shows;
    for (int i = 0; i < 30; ++i) {
        shows.push_back(
            add_show(fmt::format("https://s{}.example/feed", i), fmt::format("Show {:02}", i), 1));
    }
    Desktop& d = start_listed();
    EXPECT_TRUE(install_menus_and_bindings(window().platform()));
    d.library_room().open_view(View::Sources, std::nullopt);
    window().draw();
    for (const bool by_escape : {true, false}) {
        SCOPED_TRACE(by_escape ? "escape" : "close button");
        ASSERT_TRUE(press("ctrl-shift-a"));
        window().draw();
        d.focus_state().sources_grid_scroll().set_offset({0, -150});
        window().draw();
        ASSERT_LT(d.focus_state().sources_grid_scroll().offset().y, 0);
        if (by_escape) {
            ASSERT_TRUE(press("escape"));
        } else {
            ASSERT_TRUE(window().click("close-add-feed"));
        }
        window().draw();
        ASSERT_FALSE(d.overlays().add_show_open());
        const ui::Bounds grid = find("sources-grid")->bounds();
        const ui::Bounds first = find(fmt::format("source-card-{}", shows.front()))->bounds();
        EXPECT_GE(first.top(), grid.top());
        if (by_escape) {
            (void)window().paint().save_png(testing::picture_path("sources-after-add-row.png"));
        }
    }
}

TEST_F(CommandsTest, MenuActionsCloseThePopupsFirst) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    d.shell_room().open_context_menu();
    d.library_room().unsubscribe(alpha_);  // the first press only asks
    ASSERT_TRUE(window().choose_menu_entry("View", "Queue"));
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
    EXPECT_EQ(d.library_lists().view(), View::Queue);

    d.shell_room().open_palette();
    const auto generation = d.search_palette().palette_generation();
    ASSERT_TRUE(window().choose_menu_entry("Help", "Keyboard Shortcuts"));
    EXPECT_FALSE(d.search_palette().palette_open());
    EXPECT_GT(d.search_palette().palette_generation(), generation);
    EXPECT_TRUE(d.overlays().shortcuts_open());
    // With the shortcuts overlay open the palette action does not open the palette.
    ASSERT_TRUE(window().choose_menu_entry("View", "Command Palette\u2026"));
    EXPECT_FALSE(d.search_palette().palette_open());

    ASSERT_TRUE(window().choose_menu_entry("Quillora", "About Quillora"));
    ASSERT_EQ(window().window_operations().about_panels.size(), 1u);
    EXPECT_EQ(window().window_operations().about_panels[0],
              (std::array<std::string, 3>{"Quillora", "0.2.3", ""}));
    EXPECT_FALSE(d.overlays().about_open());  // the system's box, not the about view

    d.overlays_room().close(Overlay::Shortcuts);
    ASSERT_TRUE(window().choose_menu_entry("Quillora", "Settings\u2026"));
    EXPECT_TRUE(d.overlays().settings_open());
    d.overlays_room().focus_settings_row(3);
    ASSERT_TRUE(window().choose_menu_entry("Quillora", "Settings\u2026"));
    EXPECT_TRUE(d.overlays().settings_open());  // the action does nothing while the overlay is open
    EXPECT_EQ(d.overlays().settings_row(), 3u);
}

// Every entry of every menu is taken by a handler (the editing entries by the field that has the
// keys); the system entries Linux desktops have no use for are not there.
TEST_F(CommandsTest, EveryMenuEntryActs) {
    Desktop& d = start_with_shows();
    EXPECT_FALSE(window().menu_entry_text("Quillora", "Hide Others"));
    EXPECT_FALSE(window().menu_entry_text("Quillora", "Show All"));

    ASSERT_TRUE(window().press("/"));
    window().type_text("alpha");
    ASSERT_TRUE(d.search_palette().search());
    const auto query = [&] { return d.search_palette().search()->query; };
    const auto choose = [&](const char* label) {
        EXPECT_TRUE(window().choose_menu_entry("Edit", label).value_or(false)) << label;
    };
    choose("Select All");
    choose("Copy");
    choose("Cut");
    choose("Paste");
    choose("Paste");
    EXPECT_EQ(query(), "alphaalpha");
    choose("Undo");
    choose("Redo");
    ASSERT_TRUE(window().press("escape"));

    for (const ui::Menu& menu : window().window().platform().menus()) {
        if (menu.title == "Edit") continue;
        for (const ui::MenuItem& item : menu.items) {
            if (item.is_separator()) continue;
            EXPECT_TRUE(window().choose_menu_entry(menu.title, item.label).value_or(false))
                << menu.title << " > " << item.label;
        }
    }
    EXPECT_EQ(window().quit_requests(), 1);
    EXPECT_EQ(window().window_operations().closes, 1);
    EXPECT_EQ(window().window_operations().minimizes, 2);  // Hide Quillora minimizes too
    EXPECT_EQ(window().window_operations().zooms, 1);
}

TEST_F(CommandsTest, OpeningAViewChoosesTheFilterAndSelectsTheFirstRow) {
    Desktop& d = start_with_shows();
    // Every episode of Beta played: its page opens on All.
    for (const auto& id : episode_ids_of(beta_))
        ASSERT_TRUE(store().set_played(id, true));
    ASSERT_TRUE(testing::reload_now(d));
    d.library_room().open_view(View::Sources, beta_);
    EXPECT_FALSE(d.library_lists().current_filter());
    ASSERT_EQ(d.library_lists().rows().size(), 3u);
    EXPECT_EQ(d.library_lists().selected_episode(), d.library_lists().rows().front().id);

    // One partly played episode makes it open on Current.
    ASSERT_TRUE(store().save_checkpoint(episode_ids_of(beta_)[1], "s", 5'000, 1.0));
    ASSERT_TRUE(testing::reload_now(d));
    d.library_room().open_view(View::Sources, beta_);
    EXPECT_TRUE(d.library_lists().current_filter());
    ASSERT_EQ(d.library_lists().rows().size(), 1u);

    // Revealing a played episode on that page switches to All and selects it.
    const auto played = *std::find_if(
        d.library_lists().episodes().begin(), d.library_lists().episodes().end(),
        [&](const auto& e) { return e.subscription_id == beta_ && e.position_ms == 0; });
    testing::TestSeam::show_search(d, search_for("b"));
    d.library_room().reveal_episode(played);
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_FALSE(d.library_lists().current_filter());
    EXPECT_EQ(d.library_lists().rows().size(), 3u);
    EXPECT_EQ(d.library_lists().selected_episode(), played.id);
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);

    // An empty list leaves no selection.
    d.library_room().open_view(View::Queue, std::nullopt);
    EXPECT_TRUE(d.library_lists().rows().empty());
    EXPECT_FALSE(d.library_lists().selected_episode());
}

TEST_F(CommandsTest, QueueRowsFollowTheQueueOrder) {
    Desktop& d = start_with_shows();
    const auto alpha = episode_ids_of(alpha_);
    const auto gamma = episode_ids_of(gamma_);
    ASSERT_TRUE(store().enqueue(gamma[1]));
    ASSERT_TRUE(store().enqueue(alpha[3]));
    ASSERT_TRUE(store().enqueue(alpha[0]));
    ASSERT_TRUE(testing::reload_now(d));
    d.library_room().open_view(View::Queue, std::nullopt);
    ASSERT_EQ(d.library_lists().rows().size(), 3u);
    EXPECT_EQ(d.library_lists().rows()[0].id, gamma[1]);
    EXPECT_EQ(d.library_lists().rows()[1].id, alpha[3]);
    EXPECT_EQ(d.library_lists().rows()[2].id, alpha[0]);
}

TEST_F(CommandsTest, LeavingTheListPositionDropsSearchAndPreviewAndClearsTheField) {
    Desktop& d = start_with_shows();
    d.focus_state().search_input()->set_text("abc");
    d.search_room().choose_scope(SearchScope::Directory);
    const auto results = d.search_palette().search_generation();
    const auto queries = d.search_palette().search_debounce_generation();
    testing::TestSeam::show_preview_page(d, ShowPreview{});
    d.library_room().reset_list_position();
    // Leaving raises both counters, and the cleared field's change drops the search again.
    EXPECT_EQ(d.search_palette().search_generation(), results + 2);
    EXPECT_EQ(d.search_palette().search_debounce_generation(), queries + 2);
    EXPECT_EQ(d.search_palette().search_scope(), SearchScope::All);
    EXPECT_FALSE(d.library_lists().show_preview());
    EXPECT_EQ(d.focus_state().search_input()->text(), "");
    EXPECT_TRUE(d.focus_state().search_input()->undo_stack().empty());
}

TEST_F(CommandsTest, TheSidebarWalksViewsThenShows) {
    Desktop& d = start_with_shows();
    d.shell_room().give_keyboard_to(Pane::Sidebar);
    testing::TestSeam::show_search(d, search_for("x"));
    ASSERT_TRUE(press("j"));  // with search shown the walk starts from Continue
    EXPECT_FALSE(d.search_palette().search());
    EXPECT_EQ(d.library_lists().view(), View::Queue);
    ASSERT_TRUE(press("shift-g"));
    const auto rows = d.shell_room().sidebar_show_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), rows.back().second);
    ASSERT_TRUE(press("k"));
    EXPECT_EQ(d.library_lists().selected_show(), rows[1].second);
    ASSERT_TRUE(press("home"));
    EXPECT_EQ(d.library_lists().view(), View::Continue);
    EXPECT_FALSE(d.library_lists().selected_show());
}

TEST_F(CommandsTest, ACaughtUpShowOpensTheCollapsedGroup) {
    Desktop& d = start_with_shows();
    for (const auto& id : episode_ids_of(gamma_))
        ASSERT_TRUE(store().set_played(id, true));
    ASSERT_TRUE(testing::reload_now(d));
    d.library_room().collapse_caught_up(true);
    EXPECT_EQ(d.shell_room().sidebar_show_rows().size(), 2u);  // the caught-up group is folded away
    d.library_room().open_view(View::Sources, gamma_);
    EXPECT_FALSE(d.library_lists().caught_up_collapsed());
    EXPECT_EQ(d.shell_room().sidebar_show_rows().size(), 3u);
}

TEST_F(CommandsTest, ContextMenuKeysSkipSeparatorsAndEscapeDisarmsUnsubscribe) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, d.library_lists().subscriptions()[3 - 1].id);
    d.shell_room().open_context_menu();
    ASSERT_TRUE(d.overlays().context_menu());
    EXPECT_EQ(d.overlays().context_menu()->anchor.x, 216);
    EXPECT_EQ(d.overlays().context_menu()->anchor.y, 189 + 28 * 2);
    ASSERT_TRUE(press("ctrl-n"));
    EXPECT_EQ(d.overlays().context_menu()->highlighted, 1u);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(press("down"));
    EXPECT_EQ(d.overlays().context_menu()->highlighted, 4u);
    ASSERT_TRUE(press("j"));  // over the separator to Unsubscribe
    EXPECT_EQ(d.overlays().context_menu()->highlighted, 6u);
    ASSERT_TRUE(press("j"));  // nothing after it
    EXPECT_EQ(d.overlays().context_menu()->highlighted, 6u);
    ASSERT_TRUE(press("k"));
    EXPECT_EQ(d.overlays().context_menu()->highlighted, 4u);
    ASSERT_TRUE(press("2"));  // every key stops at the menu
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    d.library_room().unsubscribe(*d.library_lists().selected_show());  // the first press only asks
    window().draw();
    EXPECT_EQ(text_of("context-menu-item-6"), "Confirm unsubscribe");
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
}

TEST_F(CommandsTest, BackdropClicksCloseTheirOverlayAndClicksInsideDoNot) {
    Desktop& d = start_with_shows();
    d.overlays_room().open(Overlay::Shortcuts);
    d.notify();
    ASSERT_TRUE(window().click("shortcuts-modal"));
    EXPECT_TRUE(d.overlays().shortcuts_open());
    EXPECT_NE(text_of("shortcuts-modal").find("Keyboard Shortcuts"), std::string::npos);
    click_at({4, 4});  // the backdrop, beside the modal
    EXPECT_FALSE(d.overlays().shortcuts_open());

    d.shell_room().open_palette();
    window().draw();
    // Inside the modal, above its rows (a click on a row runs it).
    const ui::Bounds modal = find("palette-modal")->bounds();
    click_at({modal.origin().x + 4, modal.origin().y + 4});
    EXPECT_TRUE(d.search_palette().palette_open());
    const auto generation = d.search_palette().palette_generation();
    ASSERT_TRUE(window().click("palette-backdrop"));
    EXPECT_FALSE(d.search_palette().palette_open());
    EXPECT_EQ(d.search_palette().palette_generation(), generation + 1);
    window().draw();  // the next render gives the keyboard back to the root
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));

    d.run_command(Command::Settings);
    ASSERT_TRUE(window().click("global-settings-modal"));
    EXPECT_TRUE(d.overlays().settings_open());
    click_at({4, 4});
    EXPECT_FALSE(d.overlays().settings_open());

    // The context menu closes on a press outside it, not on one inside it.
    d.library_room().open_view(View::Sources, alpha_);
    d.shell_room().open_context_menu();
    ASSERT_TRUE(window().right_press("context-menu"));
    const ui::Bounds menu = find("context-menu")->bounds();
    click_at({menu.x + 10, menu.y + 2});  // the menu's edge, above its first item
    EXPECT_TRUE(d.overlays().context_menu());
    d.library_room().unsubscribe(alpha_);  // the first press only asks
    window().mouse_down({1100, 700}, ui::MouseButton::Right);
    window().mouse_up({1100, 700}, ui::MouseButton::Right);
    EXPECT_FALSE(d.overlays().context_menu());
    EXPECT_FALSE(d.overlays().pending_unsubscribe());
}

// Every line of the shortcuts overlay can be read: in a window too low for all of them the rows
// scroll under the header, from the keyboard and with the wheel; on a large screen they all fit.
TEST_F(CommandsTest, EveryShortcutRowIsInsideTheOverlayOrScrollsIntoIt) {
    Desktop& d = start_with_shows();
    // Wholly shown: inside the overlay and not cut by the scrolling rows.
    const auto shown = [&](const ui::Element& row) {
        const ui::Bounds modal = find("shortcuts-modal")->bounds();
        const ui::Bounds seen = row.visible_bounds();
        const ui::Bounds whole = row.bounds();
        return seen.height >= whole.height - 0.5f && seen.width >= whole.width - 0.5f &&
               whole.left() >= modal.left() && whole.right() <= modal.right() &&
               whole.top() >= modal.top() && whole.bottom() <= modal.bottom();
    };
    std::vector<std::string> ids;
    for (const std::string_view group : kShortcutGroups) {
        for (std::size_t i = 0; i < shortcut_rows(group, false).size(); ++i)
            ids.push_back(fmt::format("shortcut-{}-{}", group, i));
    }
    // The default window, the same under a menu bar, a low window and a large screen.
    const struct {
        ui::Size size;
        bool fits;
    } windows[] = {
        {{1220, 800}, false}, {{1220, 770}, false}, {{1000, 600}, false}, {{1920, 1080}, true}};
    for (const auto& w : windows) {
        window().resize(w.size);
        ASSERT_TRUE(press("?"));
        window().draw();
        const ui::Bounds modal = find("shortcuts-modal")->bounds();
        EXPECT_GE(modal.top(), 0) << w.size.height;
        EXPECT_LE(modal.bottom(), w.size.height) << w.size.height;
        // The two columns sit in the middle: no empty band on one side only.
        const ui::Bounds left = find("shortcut-Navigation-0")->bounds();
        const ui::Bounds right = find("shortcut-Views-0")->bounds();
        EXPECT_NEAR(left.left() - modal.left(), modal.right() - right.right(), 1.0f);
        bool all_shown_at_once = true;
        for (const std::string& id : ids) {
            // From the first rows, Down scrolls until the row is wholly in view.
            ASSERT_TRUE(press("?"));
            ASSERT_TRUE(press("?"));
            int presses = 0;
            while (!shown(*find(id)) && presses < 40) {
                ASSERT_TRUE(press("down"));
                window().draw();
                presses += 1;
            }
            EXPECT_TRUE(shown(*find(id))) << id << " in a window " << w.size.height << " high";
            if (presses > 0) all_shown_at_once = false;
        }
        EXPECT_EQ(all_shown_at_once, w.fits) << w.size.height;
        ASSERT_TRUE(press("escape"));
        EXPECT_FALSE(d.overlays().shortcuts_open());
    }

    // The wheel scrolls the rows too, and the keys scroll back up to the first.
    window().resize({1220, 800});
    ASSERT_TRUE(press("?"));
    window().draw();
    const std::string last = ids.back();
    const std::string first = ids.front();
    ASSERT_FALSE(shown(*find(last)));
    window().scroll_wheel(find("shortcuts-rows")->bounds().center(), -2000);
    window().draw();
    EXPECT_TRUE(shown(*find(last)));
    EXPECT_FALSE(shown(*find(first)));
    for (int i = 0; i < 40 && !shown(*find(first)); ++i) {
        ASSERT_TRUE(press("k"));
        window().draw();
    }
    EXPECT_TRUE(shown(*find(first)));
    (void)window().paint().save_png(testing::picture_path("shortcuts-800.png"));
}

TEST_F(CommandsTest, OverlaysStackInTheirOrder) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    d.shell_room().open_palette();
    d.shell_room().open_context_menu();
    d.overlays_room().open(Overlay::Shortcuts);
    const ui::Frame& frame = window().frame();
    const auto* root = frame.find("root");
    ASSERT_TRUE(root);
    std::vector<std::string> ids;
    for (const auto& child : root->children()) {
        if (!child.id().empty()) ids.push_back(child.id());
    }
    const std::vector<std::string> tail(ids.end() - 3, ids.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"shortcuts-backdrop", "palette-backdrop",
                                              "context-menu-backdrop"}));
}

TEST_F(CommandsTest, SettingsFieldsTakeTheirRowsKeys) {
    Desktop& d = start_with_shows();
    d.run_command(Command::Settings);
    // Rows: 7 settings, TurnOn, PasteToggle, AdvancedToggle, then the library rows.
    d.overlays_room().focus_settings_row(kSettingsRowCount + 1);
    d.settings_room()
        .activate_settings_row();  // opens the paste-code fields and moves into the device ID
    EXPECT_TRUE(d.sync_state().paste_code_open());
    EXPECT_EQ(d.overlays().settings_row(), kSettingsRowCount + 2);
    EXPECT_TRUE(d.focus_state().device_id_input()->focus_handle().is_focused(window().window()));
    ASSERT_TRUE(press("tab"));
    EXPECT_EQ(d.overlays().settings_row(), kSettingsRowCount + 3);
    EXPECT_TRUE(d.focus_state().device_token_input()->focus_handle().is_focused(window().window()));
    ASSERT_TRUE(press("up"));
    EXPECT_TRUE(d.focus_state().device_id_input()->focus_handle().is_focused(window().window()));
    ASSERT_TRUE(press("escape"));
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    EXPECT_TRUE(d.overlays().settings_open());
    ASSERT_TRUE(press("escape"));
    EXPECT_FALSE(d.overlays().settings_open());
}

TEST_F(CommandsTest, TheFooterRowOpensTheAboutView) {
    Desktop& d = start_with_shows();
    d.run_command(Command::Settings);
    const std::size_t footer = kSettingsRowCount + d.sync_room().sync_rows().size() +
                               d.settings_room().library_rows().size();
    for (std::size_t i = 0; i < footer + 3; ++i)
        d.settings_room().move_settings_focus(true);
    EXPECT_EQ(d.overlays().settings_row(), footer);
    d.settings_room().activate_settings_row();
    EXPECT_FALSE(d.overlays().settings_open());
    EXPECT_TRUE(d.overlays().about_open());
    EXPECT_EQ(d.focus_state().about_scroll().offset().y, 0);
}

TEST_F(CommandsTest, ReleasingASeekDragSeeksWhereTheButtonWentUp) {
    Desktop& d = start_with_shows();
    testing::TestSeam::load_in_player(d, "e");
    testing::TestSeam::player_duration(d, 60'000);
    d.notify();
    window().draw();  // the player bar measures its seek bar
    ASSERT_TRUE(*d.playback_state().seek_bar_bounds());
    const ui::Bounds bar = **d.playback_state().seek_bar_bounds();
    testing::TestSeam::drag_seek_bar(d, 1'000);
    window().mouse_up({bar.right() + 40, 400});  // beyond the bar's right end
    EXPECT_FALSE(d.playback_state().seek_drag());
    EXPECT_EQ(d.playback_state().playback().position_ms, 60'000u);

    // A bar too narrow to pick from seeks to the last dragged position.
    testing::TestSeam::lay_out_seek_bar(d, ui::Bounds{100, 700, 1, 4});
    testing::TestSeam::drag_seek_bar(d, 12'000);
    ui::EventContext context(window().window());
    ui::MouseUpEvent release;
    release.position = {150, 400};
    d.shell_room().on_mouse_up(release, context);
    EXPECT_EQ(d.playback_state().playback().position_ms, 12'000u);
    EXPECT_FALSE(d.player_room().seek_position_at(100));
    testing::TestSeam::lay_out_seek_bar(d, ui::Bounds{100, 700, 2, 4});
    EXPECT_EQ(d.player_room().seek_position_at(101), 30'000u);
}

TEST_F(CommandsTest, APressOnAPaneGivesItTheKeyboard) {
    Desktop& d = start_with_shows();
    d.library_room().open_view(View::Sources, alpha_);
    ASSERT_TRUE(window().click("sidebar"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Sidebar);
    ASSERT_TRUE(window().click("episode-detail"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::Detail);
    ASSERT_TRUE(window().click("main-pane"));
    EXPECT_EQ(d.focus_state().focused_pane(), Pane::List);
}

}  // namespace
}  // namespace quillora::desktop
