// The settings overlay, the per-show settings, the about view and library management on a real
// root view in the headless window, with real libraries in a temporary directory: options are
// clicked and keys pressed as a person would, and what is stored is read back after a restart.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "../src/search/search_room.hpp"
#include "../src/settings/settings_room.hpp"
#include "../src/sync/sync_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/settings_widgets.hpp"

extern char** environ;

namespace quillora::desktop {
namespace {

using testing::DesktopTest;
using namespace std::chrono_literals;

// The id of the selected chip of a row; empty when none is.
std::string selected_id(const SettingRow& row) {
    for (const auto& chip : row.options) {
        if (chip.selected) return chip.id;
    }
    return {};
}

class SettingsTest : public DesktopTest {
  protected:
    Desktop& start_bound() {
        Desktop& d = start_listed();
        EXPECT_TRUE(install_menus_and_bindings(window().platform()));
        // These tests run without audio; the start says so on the error line.
        d.status_room().clear_error();
        return d;
    }
    // Ends the root view and its window, as quitting does, and starts a new one on the same
    // library.
    Desktop& restart() {
        view_->desktop.reset();
        window_.reset();
        view_.reset();
        return start_bound();
    }
    bool press(std::string_view keystroke) {
        auto handled = window().press(keystroke);
        EXPECT_TRUE(handled) << keystroke;
        return handled && *handled;
    }
    void click(std::string_view id) {
        // The libraries panel lies below the settings rows: it is scrolled into view first.
        if (id.starts_with("library-") && desktop().overlays().settings_open()) {
            desktop().focus_state().settings_scroll().scroll_to_child(kLibrariesPanelId,
                                                                      ui::ScrollStrategy::Top);
        }
        window().draw();
        auto clicked = window().click(id);
        EXPECT_TRUE(clicked) << id << ": " << (clicked ? "" : clicked.error().to_string());
        // What the click or key changed in the library is in the lists once the reload is in.
        testing::settle_reload(desktop());
    }
    const core::LibraryEntry* library_named(std::string_view name) {
        for (const auto& entry : desktop().settings_state().libraries().libraries) {
            if (entry.name == name) return &entry;
        }
        return nullptr;
    }
    // Types a name into the libraries panel's field and presses Enter there.
    void enter_library_name(std::string_view text) {
        Desktop& d = desktop();
        if (!d.overlays().settings_open()) d.settings_room().open_settings();
        window().draw();
        d.focus_state().library_name_input()->set_text("");
        d.focus_state().library_name_input()->focus_handle().focus(window().window());
        window().type_text(text);
        press("enter");
    }
};

TEST_F(SettingsTest, EveryRowChangesByClickAndIsReadBackAfterARestart) {
    Desktop& d = start_bound();
    d.run_command(Command::Settings);
    ASSERT_TRUE(d.overlays().settings_open());
    window().draw();
    for (const char* id : {"global-settings-modal", "global-settings-body", "close-global-settings",
                           "settings-about", "library-name-wrap"}) {
        EXPECT_TRUE(find(id)) << id;
    }

    click("global-theme-nord");
    click("global-speed-3");
    click("global-next-1");
    click("global-media-keys-1");
    click("global-level-speech-On");
    click("global-country-de");
    click("global-live-search-Off");
    // What the clicks chose, in the window and again after a restart.
    const auto expect_chosen = [](const Desktop& window) {
        EXPECT_EQ(window.settings_state().theme_choice(), ThemeChoice::Nord);
        EXPECT_DOUBLE_EQ(window.settings_state().default_speed(), 1.5);
        EXPECT_EQ(window.settings_state().next_episode_mode(), core::NextEpisodeMode::SamePodcast);
        EXPECT_EQ(window.settings_state().media_key_policy(), core::MediaKeyPolicy::Queue);
        EXPECT_TRUE(window.settings_state().level_speech());
        EXPECT_EQ(window.settings_state().directory_country(), "de");
        EXPECT_FALSE(window.settings_state().live_search_enabled());
    };
    expect_chosen(d);
    EXPECT_EQ(d.status_lines().notice(), "Level speech volume on.");
    // A click on an option of another row leaves the keyboard's row where it was, and gives the
    // keyboard back to the window.
    EXPECT_EQ(d.overlays().settings_row(), 0u);
    EXPECT_TRUE(d.focus_state().focus_handle().is_focused(window().window()));
    EXPECT_TRUE(d.overlays().settings_open());
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();

    Desktop& again = restart();
    expect_chosen(again);
    const auto rows = again.settings_room().settings_rows();
    EXPECT_EQ(selected_id(rows[0]), "global-theme-nord");
    EXPECT_EQ(selected_id(rows[5]), "global-country-de");
    EXPECT_EQ(selected_id(rows[6]), "global-live-search-Off");
}

TEST_F(SettingsTest, EveryRowChangesByKeyAndIsReadBackAfterARestart) {
    Desktop& d = start_bound();
    d.run_command(Command::Settings);
    const ThemeChoice first_theme = d.settings_state().theme_choice();
    // Theme: right picks the next palette. Speed: 1x selected, right picks 1.25x.
    ASSERT_TRUE(press("right"));
    EXPECT_NE(d.settings_state().theme_choice(), first_theme);
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press("l"));
    EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 1.25);
    // The two-option rows: right picks the second option, left the first.
    ASSERT_TRUE(press("j"));
    ASSERT_TRUE(press("right"));
    EXPECT_EQ(d.settings_state().next_episode_mode(), core::NextEpisodeMode::SamePodcast);
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press("right"));
    EXPECT_EQ(d.settings_state().media_key_policy(), core::MediaKeyPolicy::Queue);
    // On/off rows: left is On, right is Off.
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press("h"));
    EXPECT_TRUE(d.settings_state().level_speech());
    // Charts country: "us" is first; right walks to "gb".
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press("right"));
    EXPECT_EQ(d.settings_state().directory_country(), "gb");
    ASSERT_TRUE(press("down"));
    ASSERT_TRUE(press("right"));
    EXPECT_FALSE(d.settings_state().live_search_enabled());
    EXPECT_EQ(d.overlays().settings_row(), 6u);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
    const ThemeChoice chosen_theme = d.settings_state().theme_choice();

    Desktop& again = restart();
    EXPECT_EQ(again.settings_state().theme_choice(), chosen_theme);
    EXPECT_DOUBLE_EQ(again.settings_state().default_speed(), 1.25);
    EXPECT_EQ(again.settings_state().next_episode_mode(), core::NextEpisodeMode::SamePodcast);
    EXPECT_EQ(again.settings_state().media_key_policy(), core::MediaKeyPolicy::Queue);
    EXPECT_TRUE(again.settings_state().level_speech());
    EXPECT_EQ(again.settings_state().directory_country(), "gb");
    EXPECT_FALSE(again.settings_state().live_search_enabled());
}

TEST_F(SettingsTest, KeysStopAtTheEndsOfARowAndPickAnEndWhenNothingIsSelected) {
    ASSERT_TRUE(store().set_default_speed(1.1));
    ASSERT_TRUE(store().set_directory_country("nz"));
    Desktop& d = start_bound();
    d.run_command(Command::Settings);
    d.overlays_room().focus_settings_row(1);
    // 1.1 matches no chip: right picks the first, left the last.
    EXPECT_EQ(selected_id(d.settings_room().settings_rows()[1]), "");
    d.run_command(Command::SkipForward);
    EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 0.75);
    testing::settle_reload(d);
    ASSERT_TRUE(store().set_default_speed(1.1));
    ASSERT_TRUE(testing::reload_now(d));
    d.run_command(Command::SkipBack);
    EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 2.5);
    testing::settle_reload(d);
    // At the end nothing is written: the store keeps what it holds.
    ASSERT_TRUE(store().set_default_speed(2.0));
    d.run_command(Command::SkipForward);
    testing::settle_reload(d);
    EXPECT_DOUBLE_EQ(*store().default_speed(), 2.0);

    // A stored country outside the ten selects no chip.
    EXPECT_EQ(selected_id(d.settings_room().settings_rows()[5]), "");
    // On "Level speech volume" with On selected, left does nothing and right turns it off.
    d.overlays_room().focus_settings_row(4);
    d.settings_room().toggle_level_speech(true);
    d.status_room().clear_notice();
    d.run_command(Command::SkipBack);
    EXPECT_FALSE(d.status_lines().notice());
    d.run_command(Command::FocusNextPane);
    EXPECT_FALSE(d.settings_state().level_speech());
    EXPECT_EQ(d.status_lines().notice(), "Level speech volume off.");
    // Enter on a settings row does nothing; left and right on a library row do nothing.
    d.run_command(Command::Activate);
    EXPECT_TRUE(d.overlays().settings_open());
    d.overlays_room().focus_settings_row(kSettingsRowCount + d.sync_room().sync_rows().size());
    const auto before = d.settings_room().settings_rows();
    d.run_command(Command::SkipForward);
    EXPECT_EQ(selected_id(d.settings_room().settings_rows()[0]), selected_id(before[0]));
}

TEST_F(SettingsTest, FailedWritesKeepTheOldValueAndSayWhy) {
    Desktop& d = start_bound();
    d.settings_room().choose_default_speed(7);
    testing::settle_reload(d);
    EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 1.0);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_EQ(*d.status_lines().error_line(),
              "Save default speed: speed must be between 0.5 and 3");
    d.status_room().clear_error();
    d.settings_room().choose_charts_country("usa");
    testing::settle_reload(d);
    EXPECT_EQ(d.settings_state().directory_country(), "us");
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Save charts country: "))
        << *d.status_lines().error_line();
}

// While another connection holds the library's write lock (a refresh's import, a sync pass),
// the chosen settings show at once and the window's thread goes on; they are stored once the lock
// is free. A write that fails says so and shows what the library holds.
TEST_F(SettingsTest, ChoicesShowAtOnceAndAreStoredOnceTheLibraryIsFree) {
    const std::string show = add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start_bound();
    d.library_room().open_view(View::Sources, show);
    auto holder = raw();
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
    const auto asked = std::chrono::steady_clock::now();
    d.settings_room().choose_default_speed(1.5);
    d.settings_room().choose_next_episode_mode(true);
    d.settings_room().choose_media_key_policy(true);
    d.settings_room().toggle_level_speech(true);
    d.settings_room().set_live_search(false);
    core::ShowSettings pinned;
    pinned.pinned = true;
    d.library_room().save_show_settings(show, pinned);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the window's thread waited";
    const auto expect_shown = [&] {
        EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 1.5);
        EXPECT_EQ(d.settings_state().next_episode_mode(), core::NextEpisodeMode::SamePodcast);
        EXPECT_EQ(d.settings_state().media_key_policy(), core::MediaKeyPolicy::Queue);
        EXPECT_TRUE(d.settings_state().level_speech());
        EXPECT_FALSE(d.settings_state().live_search_enabled());
        ASSERT_TRUE(d.library_lists().show_settings());
        EXPECT_TRUE(d.library_lists().show_settings()->second.pinned);
    };
    expect_shown();
    // Lists and settings read while the lock is held still show the choices.
    auto read = std::make_shared<std::optional<base::Status>>();
    d.library_room().reload([read](Desktop&, const base::Status& loaded) { *read = loaded; });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!*read && std::chrono::steady_clock::now() < deadline) {
        if (!d.library_room().poll_reload_results()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(*read && **read) << "the lists were not read";
    expect_shown();
    EXPECT_DOUBLE_EQ(*store().default_speed(), 1.0) << "nothing is stored while the lock is held";
    ASSERT_TRUE(holder.execute_batch("COMMIT"));
    testing::settle_reload(d);
    expect_shown();
    EXPECT_DOUBLE_EQ(*store().default_speed(), 1.5);
    EXPECT_EQ(*store().next_episode_mode(), core::NextEpisodeMode::SamePodcast);
    EXPECT_EQ(*store().media_key_policy(), core::MediaKeyPolicy::Queue);
    EXPECT_TRUE(*store().setting_flag(core::setting_keys::level_speech));
    EXPECT_FALSE(*store().live_search_enabled());
    EXPECT_TRUE(store().show_settings(show)->pinned);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();

    // A write the library refuses shows the stored value again, and a later choice still waiting
    // shows over it.
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
    d.settings_room().choose_default_speed(7);
    d.settings_room().choose_next_episode_mode(false);
    EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 7.0) << "shown at once";
    ASSERT_TRUE(holder.execute_batch("COMMIT"));
    testing::settle_reload(d);
    EXPECT_DOUBLE_EQ(d.settings_state().default_speed(), 1.5);
    EXPECT_EQ(d.settings_state().next_episode_mode(), core::NextEpisodeMode::Queue);
    EXPECT_EQ(*store().next_episode_mode(), core::NextEpisodeMode::Queue);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_EQ(*d.status_lines().error_line(),
              "Save default speed: speed must be between 0.5 and 3");
}

TEST_F(SettingsTest, ChangingTheCountryDropsTheChartAndTurningLiveSearchOffStopsAPendingRun) {
    Desktop& d = start_bound();
    // In another view the chart is only dropped.
    testing::TestSeam::show_view(d, View::Queue);
    // A chart shown, an older load's error, and a newer load under way.
    testing::TestSeam::show_chart(d, std::vector<core::directory::ChartShow>(2), true, "old");
    const auto generation = d.browse().generation();
    d.settings_room().choose_charts_country(
        "us");  // the country in use: stored again, nothing else changes
    EXPECT_EQ(d.browse().shows().size(), 2u);
    d.settings_room().choose_charts_country("fr");
    EXPECT_TRUE(d.browse().shows().empty());
    EXPECT_FALSE(d.browse().loading());
    EXPECT_FALSE(d.browse().error());
    EXPECT_EQ(d.browse().generation(), generation + 1);
    // In the Browse view the new country's chart loads at once.
    d.library_room().open_view(View::Browse, std::nullopt);
    const auto shown_generation = d.browse().generation();
    d.settings_room().choose_charts_country("de");
    EXPECT_TRUE(d.browse().loading());
    EXPECT_EQ(d.browse().generation(), shown_generation + 2) << "the old load dropped, a new one";

    const auto search_generation = d.search_palette().search_generation();
    d.settings_room().set_live_search(true);
    EXPECT_EQ(d.search_palette().search_generation(), search_generation);
    d.settings_room().set_live_search(false);
    EXPECT_EQ(d.search_palette().search_generation(), search_generation + 1);
}

TEST_F(SettingsTest, TheModalDrawsOneFocusedRowAndClosesFromItsBackdropAndButton) {
    Desktop& d = start_bound();
    testing::TestSeam::put_media_controls_status(d, "Media controls registered.");
    d.run_command(Command::Settings);
    window().draw();
    EXPECT_NE(text_of("global-settings-body").find("Media controls registered."),
              std::string::npos);
    EXPECT_NE(text_of("global-settings-body").find("Appearance"), std::string::npos);
    // A click inside the modal that nothing handles keeps it open.
    click("global-settings-body");
    EXPECT_TRUE(d.overlays().settings_open());
    click("close-global-settings");
    EXPECT_FALSE(d.overlays().settings_open());
    d.run_command(Command::Settings);
    window().draw();
    window().mouse_down({3, 3});
    window().mouse_up({3, 3});
    EXPECT_FALSE(d.overlays().settings_open());

    // The modal's body never grows past the window less its margins, nor below 120 px.
    EXPECT_FLOAT_EQ(modal_body_max_height(800), 684);
    EXPECT_FLOAT_EQ(modal_body_max_height(300), 184);
    EXPECT_FLOAT_EQ(modal_body_max_height(200), 120);
}

// The texts under `element` that are laid out.
void texts_under(const ui::Element& element, std::vector<const ui::Element*>& texts) {
    if (element.style().display == ui::Display::None) return;
    if (element.kind() == ui::Element::Kind::Text) texts.push_back(&element);
    for (const ui::Element& child : element.children())
        texts_under(child, texts);
}

TEST_F(SettingsTest, TheDialogKeepsLabelsOnOneLineMarkersOfOneLengthAndCutsNoLine) {
    Desktop& d = start_bound();
    d.settings_room().open_settings();
    const auto rows = d.settings_room().settings_rows();
    const ui::Size sizes[] = {{1220, 800}, {1920, 1080}, {2560, 1440}, {1220, 560}};
    for (const ui::Size size : sizes) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        window().draw();
        const ui::Element* body = find("global-settings-body");
        ASSERT_TRUE(body) << at;
        std::vector<const ui::Element*> texts;
        texts_under(*body, texts);
        for (const SettingRow& row : rows) {
            bool seen = false;
            for (const ui::Element* text : texts) {
                if (text->text_content() != row.label) continue;
                seen = true;
                EXPECT_EQ(text->line_count(), 1u) << at << ": " << row.label;
            }
            EXPECT_TRUE(seen) << at << ": " << row.label;
        }
        const auto markers = window().frame().find_all("setting-row-marker");
        ASSERT_GE(markers.size(), rows.size()) << at;
        for (const ui::Element* marker : markers)
            EXPECT_FLOAT_EQ(marker->bounds().height, markers.front()->bounds().height) << at;

        // Every line shows whole or not at all, at rest and scrolled a little way.
        const auto expect_no_line_cut = [&](const std::string& where) {
            std::vector<const ui::Element*> shown;
            texts_under(*find("global-settings-body"), shown);
            for (const ui::Element* text : shown) {
                const ui::Bounds seen = text->visible_bounds();
                if (seen.empty() || text->line_count() == 0) continue;
                // Whole lines of it: a multiple of its line's height.
                const float line = text->bounds().height / static_cast<float>(text->line_count());
                const float lines = seen.height / line;
                EXPECT_NEAR(lines, std::round(lines), 0.05f)
                    << where << ": " << text->text_content();
                EXPECT_GE(lines, 0.95f) << where << ": " << text->text_content();
            }
        };
        expect_no_line_cut(at);
        window().scroll_wheel(body->bounds().center(), -37);
        window().draw();
        expect_no_line_cut(at + ", scrolled");
        window().scroll_wheel(find("global-settings-body")->bounds().center(), 1000);
    }
}

// The top of the first thing shown under `element`: a line of text or a painted box.
std::optional<float> first_shown_top(const ui::Element& element) {
    if (element.style().display == ui::Display::None ||
        element.style().position == ui::Position::Absolute) {
        return std::nullopt;
    }
    std::optional<float> top;
    const ui::Style& s = element.style();
    const bool painted = element.kind() == ui::Element::Kind::Text || s.background ||
                         s.border.top > 0 || s.border.bottom > 0;
    if (painted && !element.visible_bounds().empty()) top = element.visible_bounds().y;
    for (const ui::Element& child : element.children()) {
        const auto inside = first_shown_top(child);
        if (inside && (!top || *inside < *top)) top = inside;
    }
    return top;
}

// What under `element` paints a sliver along the body's edges: a box shown neither whole nor not
// at all (unless it is taller than the body), or a text shown less than half a pixel high.
void slivers_under(const ui::Element& element, float body_height,
                   std::vector<const ui::Element*>& slivers) {
    if (element.style().display == ui::Display::None) return;
    const ui::Style& s = element.style();
    const ui::Bounds whole = element.bounds(), seen = element.visible_bounds();
    const bool box = s.background || s.border.top > 0 || s.border.bottom > 0;
    if (!seen.empty() && element.kind() == ui::Element::Kind::Text && seen.height < 0.5f)
        slivers.push_back(&element);
    if (!seen.empty() && box && whole.height <= body_height && seen.height < whole.height - 0.5f)
        slivers.push_back(&element);
    for (const ui::Element& child : element.children())
        slivers_under(child, body_height, slivers);
}

// Scrolled by the wheel, down and back up, and by the keys through every row, the body shows its
// first line or box at its top edge: what the edge would cut is scrolled past or shown whole,
// never left out over an empty band, and no box or line paints a sliver along either edge.
TEST_F(SettingsTest, AScrolledBodyShowsItsFirstLineAtItsTopEdge) {
    Desktop& d = start_bound();
    d.settings_room().open_settings();
    // 1220x781 is what a 1220x800 window leaves under its menu bar.
    for (const ui::Size size :
         {ui::Size{1220, 800}, ui::Size{1220, 781}, ui::Size{1920, 1080}, ui::Size{1220, 560}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        d.overlays_room().focus_settings_row(0);
        d.focus_state().settings_scroll().set_offset({0, 0});
        window().draw();
        const auto expect_no_band = [&](const std::string& where) {
            window().draw();
            const ui::Element* body = find("global-settings-body");
            ASSERT_TRUE(body) << where;
            std::vector<const ui::Element*> slivers;
            slivers_under(*body, body->bounds().height, slivers);
            for (const ui::Element* sliver : slivers) {
                ADD_FAILURE() << where << ": " << sliver->id() << " \"" << sliver->text_content()
                              << "\" shows " << sliver->visible_bounds().height << " of "
                              << sliver->bounds().height << " px";
            }
            // At the top the headings keep their margins.
            if (d.focus_state().settings_scroll().offset().y > -0.5f) return;
            const auto top = first_shown_top(*body);
            ASSERT_TRUE(top) << where;
            EXPECT_NEAR(*top, body->bounds().y, 0.5f) << where;
        };
        const auto wheel = [&](float delta, int turns, const std::string& where) {
            for (int i = 0; i < turns; ++i) {
                window().scroll_wheel(find("global-settings-body")->bounds().center(), delta);
                expect_no_band(fmt::format("{}, {} turn {}", at, where, i));
            }
        };
        wheel(-37, 30, "down");
        EXPECT_LT(d.focus_state().settings_scroll().offset().y, -50) << at;
        wheel(23, 30, "up");
        const std::size_t rows = kSettingsRowCount + d.sync_room().sync_rows().size() +
                                 d.settings_room().library_rows().size();
        for (std::size_t row = 0; row < rows; ++row) {
            d.settings_room().move_settings_focus(true);
            expect_no_band(fmt::format("{}, the keys at row {}", at, row + 1));
        }
    }
}

TEST_F(SettingsTest, EveryControlTheKeysComeToIsBroughtWholeIntoView) {
    Desktop& d = start_bound();
    const std::string library = d.settings_state().current_library_id();
    d.settings_room().open_settings();
    const auto expect_whole = [&](const std::string& id, const std::string& where) {
        window().draw();
        const ui::Element* body = find("global-settings-body");
        const ui::Element* control = find(id);
        ASSERT_TRUE(body && control) << where << ": " << id;
        const ui::Bounds b = control->bounds();
        EXPECT_GE(b.y, body->bounds().y - 0.5f) << where << ": " << id;
        EXPECT_LE(b.bottom(), body->bounds().bottom() + 0.5f) << where << ": " << id;
        EXPECT_NEAR(control->visible_bounds().height, b.height, 0.5f) << where << ": " << id;
    };
    // From the top, down the keys to the sync section's row `row` (counted from its first).
    const auto walk_to_sync_row = [&](std::size_t row) {
        d.overlays_room().focus_settings_row(0);
        d.focus_state().settings_scroll().scroll_to_child("global-settings-body",
                                                          ui::ScrollStrategy::Top);
        window().draw();
        for (std::size_t i = 0; i < kSettingsRowCount + row; ++i) {
            d.settings_room().move_settings_focus(true);
            window().draw();
        }
    };
    // Turn on sync, the paste link, the own-server link, then its form when open.
    const std::vector<std::string> controls = {"sync-turn-on",
                                               "sync-paste-toggle",
                                               "sync-advanced-toggle",
                                               "sync-server-input-wrap",
                                               "sync-code-input-wrap",
                                               "sync-sign-in-button",
                                               "library-name-wrap",
                                               "library-create",
                                               "library-rename-apply",
                                               "library-switch-" + library,
                                               "library-rename-" + library,
                                               "library-remove-" + library,
                                               "settings-about"};
    const ui::Size sizes[] = {{1220, 800}, {1920, 1080}, {2560, 1440}, {1220, 560}};
    for (const ui::Size size : sizes) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        // A link opened from the keys shows what it opens down to its button.
        walk_to_sync_row(2);
        expect_whole("sync-advanced-toggle", at);
        d.run_command(Command::Activate);
        expect_whole("sync-sign-in-button", at + ", the own server's form opened");
        walk_to_sync_row(1);
        d.run_command(Command::Activate);
        expect_whole("sync-paste-connect", at + ", the code fields opened");
        d.sync_room().toggle_paste_code();

        // The keys walk every control whole into view, in a section taller than the body.
        ASSERT_EQ(d.sync_room().sync_rows().size() + d.settings_room().library_rows().size() + 1,
                  controls.size());
        walk_to_sync_row(0);
        for (const std::string& id : controls) {
            expect_whole(id, at);
            d.settings_room().move_settings_focus(true);
        }
        d.sync_room().toggle_advanced_server();
    }
}

TEST_F(SettingsTest, ALibrarysButtonsLineUpWithTheValuesBesideItsName) {
    Desktop& d = start_bound();
    enter_library_name("Second");
    const std::string second = library_named("Second")->id;
    const std::string first = d.settings_state().current_library_id();
    d.settings_room().open_settings();
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        d.focus_state().settings_scroll().scroll_to_child(kLibrariesPanelId,
                                                          ui::ScrollStrategy::Top);
        window().draw();
        const ui::Element* field = find("library-name-wrap");
        ASSERT_TRUE(field) << at;
        for (const std::string& id : {first, second}) {
            const ui::Element* name = find("library-name-" + id);
            const ui::Element* button = find("library-switch-" + id);
            ASSERT_TRUE(name && button) << at;
            EXPECT_NEAR(button->bounds().x, field->bounds().x, 0.5f) << at;
            // The name keeps the room a label keeps from its value.
            std::vector<const ui::Element*> texts;
            texts_under(*name, texts);
            ASSERT_EQ(texts.size(), 1u) << at;
            EXPECT_GE(button->bounds().x - texts[0]->bounds().right(), settings_style::row_gap)
                << at << ": " << texts[0]->text_content();
            EXPECT_EQ(texts[0]->line_count(), 1u) << at;
        }
    }
}

TEST_F(SettingsTest, ThePerShowPanelStepsAndSavesEachOverride) {
    const std::string show = add_show("https://a.example/feed", "Alpha", 3);
    const std::string other = add_show("https://b.example/feed", "Beta", 2);
    Desktop& d = start_bound();
    d.library_room().open_view(View::Sources, show);
    d.run_command(Command::ToggleShowSettings);
    ASSERT_TRUE(d.library_lists().show_settings_open());
    EXPECT_EQ(d.library_lists().show_settings_row(), 0u);

    auto rows = d.settings_room().render_show_settings(show, {}, true);
    ASSERT_EQ(rows.size(), kShowSettingsRowCount);
    for (const auto& row : rows)
        EXPECT_TRUE(row.options.front().selected) << row.label;
    EXPECT_EQ(rows[6].options.front().label, "Default (On)");
    EXPECT_EQ(d.settings_room().render_show_settings(show, {}, false)[6].options.front().label,
              "Default (Off)");
    EXPECT_EQ(rows[1].options.back().id, "show-intro-4");
    EXPECT_EQ(rows[1].options.back().label, "120s");

    // Left on "Default" does nothing; right on Speed picks 0.75x.
    d.run_command(Command::SkipBack);
    testing::settle_reload(d);
    EXPECT_FALSE(store().show_settings(show)->playback_speed);
    d.run_command(Command::SkipForward);
    testing::settle_reload(d);
    EXPECT_EQ(store().show_settings(show)->playback_speed, 0.75);
    // Down to Next episode: right picks Queue; down to Pin: right pins.
    for (int i = 0; i < 3; ++i)
        d.run_command(Command::MoveDownJ);
    d.run_command(Command::FocusNextPane);
    testing::settle_reload(d);
    EXPECT_EQ(store().show_settings(show)->next_episode_mode, core::NextEpisodeMode::Queue);
    d.run_command(Command::MoveDown);
    d.run_command(Command::SkipForward);
    testing::settle_reload(d);
    EXPECT_EQ(store().show_settings(show)->pinned, true);
    ASSERT_TRUE(d.library_lists().show_settings());
    EXPECT_EQ(d.library_lists().show_settings()->second.pinned, true);
    // The pinned show heads the sidebar after the reload.
    ASSERT_FALSE(d.library_lists().subscriptions().empty());
    EXPECT_EQ(d.library_lists().subscriptions().front().id, show);
    // The last row is the seventh; pressing down stays there.
    for (int i = 0; i < 5; ++i)
        d.run_command(Command::MoveDown);
    EXPECT_EQ(d.library_lists().show_settings_row(), kShowSettingsRowCount - 1);

    // "Default" removes the stored speed.
    testing::settle_reload(d);
    rows = d.settings_room().render_show_settings(show, *store().show_settings(show),
                                                  d.settings_state().level_speech());
    EXPECT_EQ(selected_id(rows[0]), "show-speed-0");
    rows[0].options.front().on_click();
    testing::settle_reload(d);
    EXPECT_FALSE(store().show_settings(show)->playback_speed);
    EXPECT_EQ(store().show_settings(show)->pinned,
              true);  // the other fields stay

    // A stored speed that no chip offers: right picks Default, left 2.5x.
    core::ShowSettings odd;
    odd.playback_speed = 1.1;
    testing::settle_reload(d);
    ASSERT_TRUE(store().set_show_settings(other, odd));
    d.library_room().open_view(View::Sources, other);
    d.library_room().toggle_show_settings();  // opened on its first row
    EXPECT_EQ(selected_id(d.settings_room().render_show_settings(other, odd, false)[0]), "");
    d.run_command(Command::SkipBack);
    testing::settle_reload(d);
    EXPECT_EQ(store().show_settings(other)->playback_speed, 2.5);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();

    // A save the store refuses keeps the panel's copy and says why.
    const auto kept = d.library_lists().show_settings();
    core::ShowSettings refused;
    refused.playback_speed = 9;
    d.library_room().save_show_settings(other, refused);
    testing::settle_reload(d);
    EXPECT_EQ(d.library_lists().show_settings(), kept);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Save show settings: "))
        << *d.status_lines().error_line();

    // The panel's keys wait while the settings overlay is open.
    d.run_command(Command::Settings);
    const auto row = d.library_lists().show_settings_row();
    d.run_command(Command::MoveUp);
    EXPECT_EQ(d.library_lists().show_settings_row(), row);
}

TEST_F(SettingsTest, AShowRemovedMeanwhileIsReportedWhenItsSettingIsStepped) {
    const std::string show = add_show("https://a.example/feed", "Alpha", 1);
    Desktop& d = start_bound();
    d.library_room().open_view(View::Sources, show);
    d.library_room().toggle_show_settings();
    testing::TestSeam::select_show(d, "no-such-show");
    d.run_command(Command::SkipForward);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Read show settings: "))
        << *d.status_lines().error_line();
}

TEST(Credits, TheDocumentBecomesHeadingParagraphTableRowsAndOneQuote) {
    using Kind = CreditsBlock::Kind;
    const auto blocks = parse_credits(kThemeCredits);
    std::vector<Kind> kinds;
    for (const auto& block : blocks)
        kinds.push_back(block.kind);
    EXPECT_EQ(kinds,
              (std::vector<Kind>{Kind::Heading, Kind::Paragraph, Kind::TableRow, Kind::TableRow,
                                 Kind::TableRow, Kind::TableRow, Kind::Paragraph, Kind::Quote}));
    EXPECT_EQ(blocks[0].texts, std::vector<std::string>{"Built-in theme credits"});
    // The reference inside the paragraph keeps its backquotes.
    EXPECT_NE(blocks[1].texts[0].find("`desktop/src/theme`"), std::string::npos);
    EXPECT_EQ(blocks[2].texts.front(), "Catppuccin Mocha, Catppuccin Latte");
    EXPECT_EQ(blocks[4].texts[2], "MIT/X11");
    EXPECT_EQ(blocks[7].texts.size(), 3u);
    EXPECT_TRUE(blocks[7].texts[0].starts_with("Permission is hereby granted"));

    const auto small = parse_credits(
        "# A\n`code`\nline\n| h | x |\n|:-:|---|\n| a |  | b |\n> one\n>\n> two\n# B");
    ASSERT_EQ(small.size(), 5u);
    EXPECT_EQ(small[1].texts[0], "code line");
    EXPECT_EQ(small[2].texts, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(small[3].texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(small[4].texts[0], "B");
}

TEST_F(SettingsTest, TheAboutViewOpensFromTheFooterAtTheTopAndScrollsWithinItsDocument) {
    Desktop& d = start_bound();
    d.run_command(Command::About);
    ASSERT_TRUE(d.overlays().about_open());
    window().draw();
    EXPECT_NE(text_of("about-modal").find("Version 0.2.3"), std::string::npos);
    const float lowest = -std::max(d.focus_state().about_scroll().max_offset().y, 0.0f);
    for (int i = 0; i < 100; ++i) {
        d.run_command(Command::MoveDownJ);
        window().draw();
    }
    // At the end: the document's end, or a little past it where a line begins.
    EXPECT_LE(d.focus_state().about_scroll().offset().y, lowest + 0.01f);
    EXPECT_FLOAT_EQ(d.focus_state().about_scroll().offset().y,
                    -d.focus_state().about_scroll().max_offset().y);
    click("close-about");
    EXPECT_FALSE(d.overlays().about_open());

    d.run_command(Command::Settings);
    d.focus_state().settings_scroll().scroll_to_child(kSettingsFooterId, ui::ScrollStrategy::Top);
    window().draw();
    click("settings-about");
    EXPECT_FALSE(d.overlays().settings_open());
    EXPECT_TRUE(d.overlays().about_open());
    EXPECT_EQ(d.focus_state().about_scroll().offset().y, 0);
    click("about-modal");
    EXPECT_TRUE(d.overlays().about_open());
    // A click beside the modal lands on its backdrop and closes it.
    window().mouse_down({3, 3});
    window().mouse_up({3, 3});
    EXPECT_FALSE(d.overlays().about_open());
}

// A library held by a process of its own: `flock` keeps the lock file locked until it is ended.
class OtherProcessLock {
  public:
    explicit OtherProcessLock(const std::filesystem::path& database) : database_(database) {
        const std::string lock = database.string() + ".lock";
        std::ofstream(database.string() + ".lock.owner") << "other-player (pid 1)\n";
        // It waits for the lock rather than giving up, since the probe below takes it for a
        // moment while it looks.
        std::vector<std::string> args = {"flock", "-w", "60", "-o", lock, "sleep", "120"};
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // In a process group of its own with its sleep, so that both end together; the signals
        // this process blocks would otherwise be blocked there too.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        EXPECT_EQ(::posix_spawnp(&pid_, "flock", nullptr, &attributes, argv.data(), environ), 0);
        ::posix_spawnattr_destroy(&attributes);
        // Until the other process holds it, the lock can be taken here; it is let go at once.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (core::LibraryLock::acquire(database, "probe") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // The owner file names the process that holds the lock: a name of a process that does not
        // hold it is not shown.
        std::ofstream(database.string() + ".lock.owner") << "other-player (pid " << pid_ << ")\n";
    }
    ~OtherProcessLock() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // flock's own child may end a moment after flock: the lock is free once both are gone.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!core::LibraryLock::acquire(database_, "probe") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
    }

  private:
    std::filesystem::path database_;
    pid_t pid_ = 0;
};

TEST_F(SettingsTest, LibrariesAreCreatedRenamedSwitchedAndRemovedWithoutTouchingOthers) {
    const std::string show = add_show("https://a.example/feed", "Alpha", 3);
    Desktop& d = start_bound();
    const std::string personal = d.settings_state().current_library_id();
    d.run_command(Command::Settings);

    // Create: Enter in the name field, no removal armed and no rename running.
    enter_library_name("Work");
    ASSERT_TRUE(library_named("Work"))
        << (d.status_lines().error_line() ? *d.status_lines().error_line() : "");
    EXPECT_EQ(d.status_lines().notice(), "Library Work created.");
    EXPECT_EQ(d.focus_state().library_name_input()->text(), "");
    EXPECT_EQ(d.settings_state().current_library_id(), personal);  // the new library is not opened
    enter_library_name("work");
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(d.status_lines().error_line()->starts_with("Create library: "))
        << *d.status_lines().error_line();
    d.status_room().clear_error();

    // Rename: the Rename button fills the field; Enter renames.
    const std::string work = library_named("Work")->id;
    window().draw();
    click("library-rename-" + work);
    EXPECT_EQ(d.focus_state().library_name_input()->text(), "Work");
    enter_library_name("Office");
    EXPECT_EQ(d.status_lines().notice(), "Library renamed.");
    ASSERT_TRUE(library_named("Office"));
    EXPECT_FALSE(d.settings_state().library_rename_id());
    // "Rename selected" without a rename in progress does nothing.
    click("library-rename-apply");
    EXPECT_FALSE(d.status_lines().error_line());
    EXPECT_EQ(d.sync_state().library_sync_lines().size(), 2u);
    EXPECT_EQ(text_of("library-sync-" + work), "Not signed in");
    core::sync_client::FileTokenStore tokens;
    ASSERT_TRUE(tokens.set(library_named("Office")->path, "device-token"));
    d.sync_room().refresh_sync_status();
    window().draw();
    EXPECT_EQ(text_of("library-sync-" + work),
              "Signed in \u00B7 server library paired \u00B7 0 pending");
    ASSERT_TRUE(tokens.remove(library_named("Office")->path));

    // Switch from Sources with a show open, and back: each library keeps its own page.
    d.shell_room().close_overlay(Overlay::Settings);
    d.library_room().open_view(View::Sources, show);
    d.run_command(Command::SwitchLibrary);
    EXPECT_EQ(d.settings_state().current_library_id(), work);
    EXPECT_EQ(d.settings_state().database_path(), library_named("Office")->path);
    EXPECT_TRUE(d.library_lists().subscriptions().empty());
    EXPECT_EQ(d.library_lists().view(), View::Continue);
    d.settings_room().open_library(personal);
    testing::settle_reload(d);
    EXPECT_EQ(d.settings_state().current_library_id(), personal);
    EXPECT_EQ(d.library_lists().view(), View::Sources);
    EXPECT_EQ(d.library_lists().selected_show(), show);
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
    // The open library's id only closes the switcher; an unknown id changes nothing.
    window().draw();
    click("library-switcher");
    ASSERT_TRUE(d.library_lists().library_switcher_open());
    d.settings_room().open_library(personal);
    testing::settle_reload(d);
    EXPECT_FALSE(d.library_lists().library_switcher_open());
    d.settings_room().open_library("no-such-library");
    testing::settle_reload(d);
    EXPECT_EQ(d.settings_state().current_library_id(), personal);

    // Remove: the first press arms, a wrong name is refused and disarms, the right one (any
    // case, with spaces) removes the library's files and no others.
    const auto office_db = library_named("Office")->path;
    ASSERT_TRUE(std::filesystem::exists(office_db));
    d.run_command(Command::Settings);
    window().draw();
    click("library-remove-" + work);
    EXPECT_EQ(d.settings_state().library_remove_pending(), work);
    window().draw();
    EXPECT_EQ(text_of("library-remove-" + work), "Confirm remove");
    enter_library_name("Offic");
    EXPECT_FALSE(d.settings_state().library_remove_pending());
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_EQ(*d.status_lines().error_line(),
              "Remove library: type the library name to confirm removal");
    d.status_room().clear_error();
    click("library-remove-" + work);
    enter_library_name("  oFFICE ");
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
    EXPECT_EQ(d.status_lines().notice(), "Library removed from this device.");
    EXPECT_FALSE(library_named("Office"));
    EXPECT_FALSE(std::filesystem::exists(office_db));
    EXPECT_TRUE(std::filesystem::exists(database_));
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
    auto open_store = core::Store::open(d.settings_state().database_path());
    ASSERT_TRUE(open_store);
    EXPECT_EQ(open_store->list_subscriptions(core::SubscriptionOrder::Title)->size(), 1u);

    // The last library and the original one stay.
    click("library-remove-" + personal);
    enter_library_name("Personal");
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_EQ(*d.status_lines().error_line(), "Remove library: the last library cannot be removed");
}

TEST_F(SettingsTest, ThePaletteSwitchesToTheLibraryItNames) {
    Desktop& d = start_bound();
    const std::string personal = d.settings_state().current_library_id();
    d.run_command(Command::Settings);
    enter_library_name("Work");
    ASSERT_TRUE(library_named("Work"));
    const std::string work = library_named("Work")->id;
    d.shell_room().close_overlay(Overlay::Settings);

    const auto entries = d.search_room().palette_entries();
    const auto entry = std::find_if(entries.begin(), entries.end(), [&](const PaletteEntry& e) {
        return e.kind == PaletteEntry::Kind::SwitchLibrary && e.id == work;
    });
    ASSERT_NE(entry, entries.end());
    EXPECT_EQ(entry->text, "Switch library: Work");
    d.search_room().run_palette_entry(*entry);
    EXPECT_EQ(d.settings_state().current_library_id(), work);
    EXPECT_FALSE(d.overlays().settings_open())
        << "the library opens without a detour through the settings";
    EXPECT_NE(d.settings_state().current_library_id(), personal);
}

TEST_F(SettingsTest, RemovingTheOpenLibrarySwitchesAwayFirstAndStopsItsPlayer) {
    add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start_bound();
    const std::string personal = d.settings_state().current_library_id();
    enter_library_name("Travel");
    const std::string travel = library_named("Travel")->id;
    const auto travel_db = library_named("Travel")->path;
    d.settings_room().open_library(travel);
    testing::settle_reload(d);
    ASSERT_EQ(d.settings_state().current_library_id(), travel);
    testing::TestSeam::mark_playing_from(d, travel);

    // While downloads run, the library stays.
    testing::TestSeam::mark_downloading(d, "some-episode");
    d.settings_room().remove_library(travel);
    testing::settle_reload(d);
    d.focus_state().library_name_input()->set_text("Travel");
    d.settings_room().submit_library_name();
    testing::settle_reload(d);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(
        d.status_lines().error_line()->starts_with("Remove library: downloads are still running"));
    EXPECT_TRUE(library_named("Travel"));
    EXPECT_EQ(d.settings_state().current_library_id(), travel);
    testing::TestSeam::forget_downloads(d);
    d.status_room().clear_error();

    d.settings_room().remove_library(travel);

    testing::settle_reload(d);
    d.focus_state().library_name_input()->set_text("Travel");
    d.settings_room().submit_library_name();
    testing::settle_reload(d);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
    EXPECT_EQ(d.settings_state().current_library_id(), personal);
    EXPECT_FALSE(d.playback_state().playback_library_id());
    EXPECT_FALSE(d.playback_state().player());
    EXPECT_FALSE(library_named("Travel"));
    EXPECT_FALSE(std::filesystem::exists(travel_db));
    EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
}

TEST_F(SettingsTest, ALibraryHeldByAnotherProcessNeitherOpensNorGoes) {
    add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start_bound();
    const std::string personal = d.settings_state().current_library_id();
    enter_library_name("Shared");
    const std::string shared = library_named("Shared")->id;
    const auto shared_db = library_named("Shared")->path;
    {
        OtherProcessLock other(shared_db);
        d.settings_room().open_library(shared);
        testing::settle_reload(d);
        EXPECT_EQ(d.settings_state().current_library_id(), personal);
        ASSERT_TRUE(d.status_lines().error_line());
        EXPECT_NE(d.status_lines().error_line()->find("is already open in other-player"),
                  std::string::npos)
            << *d.status_lines().error_line();
        d.status_room().clear_error();

        d.settings_room().remove_library(shared);

        testing::settle_reload(d);
        d.focus_state().library_name_input()->set_text("Shared");
        d.settings_room().submit_library_name();
        testing::settle_reload(d);
        ASSERT_TRUE(d.status_lines().error_line());
        EXPECT_TRUE(d.status_lines().error_line()->starts_with("Remove library: "))
            << *d.status_lines().error_line();
        EXPECT_TRUE(library_named("Shared"));
        EXPECT_TRUE(std::filesystem::exists(shared_db));
        EXPECT_EQ(d.settings_state().current_library_id(), personal);
        EXPECT_EQ(d.library_lists().subscriptions().size(), 1u);
    }
    d.status_room().clear_error();
    d.settings_room().open_library(shared);
    testing::settle_reload(d);
    EXPECT_EQ(d.settings_state().current_library_id(), shared)
        << d.status_lines().error_line().value_or("");
}

TEST_F(SettingsTest, TheKeyboardWalksTheLibraryRows) {
    Desktop& d = start_bound();
    enter_library_name("Second");
    const std::string second = library_named("Second")->id;
    d.settings_room().open_settings();
    const std::size_t first_library = kSettingsRowCount + d.sync_room().sync_rows().size();
    const auto rows = d.settings_room().library_rows();
    // Name field, Create, Rename, then Open, BeginRename and Remove per library.
    ASSERT_EQ(rows.size(), 9u);
    const auto index_of = [&](LibraryRow::Kind kind, const std::string& id) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].kind == kind && rows[i].library_id == id) return first_library + i;
        }
        return std::size_t{0};
    };

    d.overlays_room().focus_settings_row(index_of(LibraryRow::Kind::BeginRename, second) - 1);
    d.settings_room().move_settings_focus(true);
    d.run_command(Command::Activate);
    EXPECT_EQ(d.settings_state().library_rename_id(), second);
    EXPECT_EQ(d.overlays().settings_row(), first_library);
    EXPECT_TRUE(d.focus_state().library_name_input()->focus_handle().is_focused(window().window()));
    window().draw();
    ASSERT_TRUE(find("library-name-wrap"));

    d.focus_state().focus_handle().focus(window().window());
    d.overlays_room().focus_settings_row(index_of(LibraryRow::Kind::Open, second));
    d.run_command(Command::Activate);
    EXPECT_EQ(d.settings_state().current_library_id(), second);
    window().draw();
    EXPECT_EQ(text_of("library-name-" + second), "Second (in view)");

    d.overlays_room().focus_settings_row(index_of(LibraryRow::Kind::Remove, second));
    d.run_command(Command::Activate);
    EXPECT_EQ(d.settings_state().library_remove_pending(), second);
    EXPECT_EQ(d.overlays().settings_row(), first_library);
}

TEST_F(SettingsTest, PairingStartsOnlyWithAServerAndItsAnswerIsAppliedByThePoll) {
    Desktop& d = start_bound();
    // No server address: nothing starts.
    d.sync_room().pair_libraries();
    EXPECT_FALSE(d.sync_state().pairing_in_flight());

    // A failure is reported unless the refresh was a quiet one.
    testing::TestSeam::mark_pairing(d);
    testing::TestSeam::mark_pairing_quiet(d);
    ASSERT_TRUE(testing::TestSeam::deliver(
        d, testing::TestSeam::take_pairing_result,
        base::Result<core::PairingReport>(base::Error("server unreachable"))));
    d.poll_workers();
    EXPECT_FALSE(d.sync_state().pairing_in_flight());
    EXPECT_FALSE(d.status_lines().error_line());
    testing::TestSeam::mark_pairing(d);
    ASSERT_TRUE(testing::TestSeam::deliver(
        d, testing::TestSeam::take_pairing_result,
        base::Result<core::PairingReport>(base::Error("server unreachable"))));
    d.poll_workers();
    EXPECT_EQ(d.status_lines().error_line(), "Pair libraries: server unreachable");

    // Success reloads the registry from its file: a library added there meanwhile appears.
    auto elsewhere = core::LibraryRegistry::load_or_create(database_);
    ASSERT_TRUE(elsewhere);
    ASSERT_TRUE(elsewhere->create("Added elsewhere"));
    testing::TestSeam::mark_pairing(d);
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_pairing_result,
                                           core::PairingReport{}));
    d.poll_workers();
    EXPECT_FALSE(d.sync_state().pairing_in_flight());
    EXPECT_TRUE(library_named("Added elsewhere"));
    EXPECT_EQ(d.sync_state().library_sync_lines().size(), 2u);

    // What the registry could not keep of the server's list is said in the window.
    testing::TestSeam::mark_pairing(d);
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_pairing_result,
                                           core::PairingReport{"only the first 1000 are kept"}));
    d.poll_workers();
    EXPECT_EQ(d.status_lines().notice(), "only the first 1000 are kept");
}

TEST_F(SettingsTest, PicturesOfTheSettingsModalAndTheLibraryList) {
    add_show("https://a.example/feed", "Alpha", 2);
    Desktop& d = start_bound();
    enter_library_name("Work");
    enter_library_name("Kids");
    d.settings_room().open_settings();
    window().draw();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("settings-modal.png")));
    d.focus_state().settings_scroll().scroll_to_child(kLibrariesPanelId, ui::ScrollStrategy::Top);
    d.overlays_room().focus_settings_row(kSettingsRowCount + d.sync_room().sync_rows().size() + 4);
    d.notify();
    window().draw();
    window().draw();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("settings-libraries.png")));
    d.settings_room().open_about();
    window().draw();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("about.png")));
}

}  // namespace
}  // namespace quillora::desktop
