// The whole window as a screen reader has it while it listens: what each action and overlay
// announces, where the accessible focus lands, and how panes, lists, rows and settings are named.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "quillora/desktop/search_state.hpp"
#include "quillora/ui/test_window.hpp"
// After the view's headers, whose members Qt's keywords would otherwise take.
#include <QAccessible>
#include <QAccessibleInterface>

namespace quillora::desktop {
namespace {

using testing::DesktopTest;

class ScreenReaderTest : public DesktopTest {
  protected:
    // The window's content (below the frame Qt puts around it).
    QAccessibleInterface* content() { return window().window().accessible(); }
    // The first exposed element, parents first, for which `match` holds.
    QAccessibleInterface* find(const std::function<bool(QAccessibleInterface*)>& match) {
        std::function<QAccessibleInterface*(QAccessibleInterface*)> walk =
            [&](QAccessibleInterface* node) -> QAccessibleInterface* {
            if (match(node)) return node;
            for (int i = 0; i < node->childCount(); ++i) {
                if (QAccessibleInterface* child = node->child(i)) {
                    if (QAccessibleInterface* found = walk(child)) return found;
                }
            }
            return nullptr;
        };
        return walk(content());
    }
    QAccessibleInterface* named(QAccessible::Role role, const std::string& name) {
        return find([&](QAccessibleInterface* node) {
            return node->role() == role && node->text(QAccessible::Name).toStdString() == name;
        });
    }
    // The status lines read out since the last call ("show" events), in order.
    std::vector<std::string> said() {
        std::vector<std::string> shown;
        for (const std::string& event : listener_.take()) {
            if (event.starts_with("show ")) shown.push_back(event.substr(5));
        }
        return shown;
    }
    // Presses a key; whether the window took it.
    bool press(std::string_view keystroke) {
        const auto handled = window().press(keystroke);
        return handled && *handled;
    }
    // Every event since the last call.
    std::vector<std::string> heard() { return listener_.take(); }
    // Draws until the window has nothing more to show.
    void settle(Desktop& d) {
        testing::settle_reload(d);
        window().draw();
        window().draw();
    }

    // Waits for the workers the start set going (the artwork pass) to end.
    void idle(Desktop& d) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((d.workers().artwork_pass_running() || d.workers().reload_running()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            d.poll_workers();
        }
        settle(d);
    }

    // Starts the window with its lists in view and the keyboard on the root, once the start's
    // work is over and what it said is taken.
    Desktop& start_quiet() {
        Desktop& d = start_listed();
        d.focus_state().focus_handle().focus(window().window());
        idle(d);
        heard();
        return d;
    }
    // Lists every episode of `show` on its page.
    void list_every_episode_of(Desktop& d, const std::string& show) {
        d.library_room().open_view(View::Sources, show);
        d.library_room().show_current_episodes(false);
        d.library_room().rebuild_rows();
    }

    ui::AccessibilityListener listener_;
};

// Each action on the selected episode tells a screen reader what it did, once, even when the
// text is the one said before; moving on says nothing of it again.
TEST_F(ScreenReaderTest, EachEpisodeActionAnnouncesItsOutcomeOnce) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_listed();
    list_every_episode_of(d, show);
    d.shell_room().give_keyboard_to(Pane::List);
    settle(d);
    heard();
    const struct {
        const char* key;
        const char* heard;
    } steps[] = {
        {"q", "Queued"},        {"q", "Removed from queue"},
        {"s", "Saved"},         {"s", "Removed from saved"},
        {"m", "Marked played"}, {"m", "Marked unplayed"},
        {"a", "Archived"},      {"a", "Unarchived"},
        {"q", "Queued"},
    };
    for (const auto& step : steps) {
        ASSERT_TRUE(press(step.key)) << step.key;
        settle(d);
        EXPECT_EQ(said(), std::vector<std::string>{step.heard}) << step.key;
    }
    ASSERT_TRUE(press("j"));
    settle(d);
    EXPECT_EQ(said(), std::vector<std::string>{});
    ASSERT_TRUE(press("q"));
    settle(d);
    EXPECT_EQ(said(), std::vector<std::string>{"Queued"}) << "the next row's queueing is news";
}

// A status line is read out when its text changes, never because an overlay over it closed.
TEST_F(ScreenReaderTest, AStatusLineIsNotSaidAgainWhenAnOverlayCloses) {
    add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_listed();
    d.focus_state().focus_handle().focus(window().window());
    idle(d);
    d.status_room().clear_error();
    d.notify();
    settle(d);
    heard();
    testing::TestSeam::show_notice(d, "Refreshed 3 shows");
    d.notify();
    settle(d);
    EXPECT_EQ(said(), std::vector<std::string>{"Refreshed 3 shows"});
    const std::vector<std::vector<std::string>> rounds = {{"ctrl-,", "escape"},
                                                          {"shift-/", "escape"}};
    for (const auto& keys : rounds) {
        for (const std::string& key : keys) {
            ASSERT_TRUE(press(key)) << keys.front() << " then " << key;
            window().draw();
        }
        settle(d);
        EXPECT_EQ(said(), std::vector<std::string>{}) << keys.front();
    }
    testing::TestSeam::show_notice(d, "Refreshed 4 shows");
    d.notify();
    settle(d);
    EXPECT_EQ(said(), std::vector<std::string>{"Refreshed 4 shows"});
}

// The interface a screen reader is on now.
QAccessibleInterface* focused(QAccessibleInterface* node) {
    if (node->state().focused) return node;
    for (int i = 0; i < node->childCount(); ++i) {
        if (QAccessibleInterface* child = node->child(i)) {
            if (QAccessibleInterface* found = focused(child)) return found;
        }
    }
    return nullptr;
}

std::string key_of(QAccessibleInterface* control) {
    QAccessibleActionInterface* actions = control ? control->actionInterface() : nullptr;
    if (!actions || actions->actionNames().isEmpty()) return {};
    return actions->keyBindingsForAction(actions->actionNames().front()).join(" ").toStdString();
}

// Going into the detail puts a reader on its first control, in a pane named by the episode; its
// buttons tell their keys.
TEST_F(ScreenReaderTest, TheDetailIsANamedPaneEnteredOnItsFirstControl) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_listed();
    d.focus_state().focus_handle().focus(window().window());
    list_every_episode_of(d, show);
    d.shell_room().give_keyboard_to(Pane::List);
    settle(d);
    heard();
    ASSERT_TRUE(press("l"));
    settle(d);
    EXPECT_EQ(heard(), std::vector<std::string>{"focus Play"});
    QAccessibleInterface* play = focused(content());
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->role(), QAccessible::Button);
    EXPECT_EQ(key_of(play), "Enter");
    QAccessibleInterface* pane = play->parent();
    while (pane && pane->role() != QAccessible::Pane)
        pane = pane->parent();
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->text(QAccessible::Name).toStdString(),
              "Episode detail: " + d.library_lists().rows()[0].title);
    const struct {
        const char* name;
        const char* key;
    } buttons[] = {
        {"Queue", "q"}, {"Save", "s"}, {"Mark played", "m"}, {"Archive", "a"}, {"Download", "d"}};
    for (const auto& button : buttons) {
        QAccessibleInterface* found = nullptr;
        for (int i = 0; i < play->parent()->childCount(); ++i) {
            QAccessibleInterface* sibling = play->parent()->child(i);
            if (sibling->text(QAccessible::Name).toStdString() == button.name) found = sibling;
        }
        ASSERT_NE(found, nullptr) << button.name;
        EXPECT_EQ(key_of(found), button.key) << button.name;
    }
    // Back in the list, the row is the focus again.
    ASSERT_TRUE(press("h"));
    settle(d);
    EXPECT_EQ(heard(), std::vector<std::string>{"focus " + d.library_lists().rows()[0].title});
}

// The settings rows are controls with their values, their help text as description; a value
// changed with the arrows is told; an overlay opening lands on its first row.
TEST_F(ScreenReaderTest, SettingsRowsAreControlsWithTheirValues) {
    add_show("https://feeds.test/a", "Show A", 1);
    Desktop& d = start_quiet();
    ASSERT_TRUE(press("ctrl-,"));
    settle(d);
    const std::vector<std::string> opened = heard();
    ASSERT_FALSE(opened.empty());
    QAccessibleInterface* row = focused(content());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(opened.front(), "focus " + row->text(QAccessible::Name).toStdString());
    ASSERT_EQ(row->role(), QAccessible::ComboBox) << row->text(QAccessible::Name).toStdString();
    QAccessibleInterface* dialog = row->parent();
    while (dialog && dialog->role() != QAccessible::Dialog)
        dialog = dialog->parent();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->text(QAccessible::Name), "Settings");
    const std::string before = row->text(QAccessible::Value).toStdString();
    EXPECT_FALSE(before.empty());
    EXPECT_FALSE(row->text(QAccessible::Description).isEmpty()) << "the help text";
    ASSERT_TRUE(press("right"));
    settle(d);
    const std::string after = row->text(QAccessible::Value).toStdString();
    EXPECT_NE(after, before);
    EXPECT_EQ(heard(), std::vector<std::string>{"value " + after});

    // Every choosing row is a combo box with a value or a check box; no help text stands apart
    // as a text of its own.
    std::vector<QAccessibleInterface*> rows;
    std::vector<std::string> texts;
    find([&](QAccessibleInterface* node) {
        if (node->role() == QAccessible::ComboBox || node->role() == QAccessible::CheckBox)
            rows.push_back(node);
        if (node->role() == QAccessible::StaticText)
            texts.push_back(node->text(QAccessible::Name).toStdString());
        return false;
    });
    EXPECT_GE(rows.size(), 5u);
    for (QAccessibleInterface* r : rows) {
        if (r->role() == QAccessible::ComboBox) {
            EXPECT_FALSE(r->text(QAccessible::Value).isEmpty())
                << r->text(QAccessible::Name).toStdString();
        }
        for (const std::string& text : texts) {
            EXPECT_NE(text, r->text(QAccessible::Description).toStdString());
        }
    }
    EXPECT_NE(named(QAccessible::Button, "About Quillora"), nullptr);
    EXPECT_EQ(named(QAccessible::RadioButton, "About Quillora"), nullptr);
    EXPECT_NE(find([](QAccessibleInterface* node) {
                  return node->role() == QAccessible::Grouping &&
                         node->text(QAccessible::Name) == "Sync";
              }),
              nullptr);
}

// The shortcuts overlay says its name and lands on its first row.
TEST_F(ScreenReaderTest, TheShortcutsOverlayLandsOnItsFirstRow) {
    add_show("https://feeds.test/a", "Show A", 1);
    Desktop& d = start_quiet();
    ASSERT_TRUE(press("shift-/"));
    settle(d);
    const std::vector<std::string> opened = heard();
    ASSERT_EQ(opened.size(), 1u);
    QAccessibleInterface* row = focused(content());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    EXPECT_EQ(opened.front(), "focus " + row->text(QAccessible::Name).toStdString());
    EXPECT_FALSE(row->text(QAccessible::Description).isEmpty()) << "its keys";
    EXPECT_EQ(row->parent()->parent()->text(QAccessible::Name), "Keyboard Shortcuts");
}

// The search results are a list: its count is said as the results arrive, the selected row has
// the focus as the keys move it, and each row tells its place among them.
TEST_F(ScreenReaderTest, SearchResultsAreAListWithTheirCountSaid) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 4);
    Desktop& d = start_listed();
    d.focus_state().focus_handle().focus(window().window());
    list_every_episode_of(d, show);
    idle(d);
    heard();
    SearchState state;
    state.query = "episode";
    for (const core::EpisodeListing& row : d.library_lists().rows()) {
        core::LibraryHit hit;
        static_cast<core::EpisodeListing&>(hit.episode) = row;
        hit.matched_field = core::MatchedField::Title;
        state.library_hits.push_back(hit);
    }
    testing::TestSeam::show_search(d, state);
    d.shell_room().give_keyboard_to(Pane::List);
    d.notify();
    settle(d);
    EXPECT_EQ(said(), std::vector<std::string>{"4 found"});
    QAccessibleInterface* list = named(QAccessible::List, "Search results");
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    EXPECT_EQ(list->tableInterface()->rowCount(), 4);
    ASSERT_TRUE(press("j"));
    settle(d);
    ASSERT_TRUE(press("j"));
    settle(d);
    const std::vector<std::string> moved = heard();
    ASSERT_FALSE(moved.empty());
    QAccessibleInterface* row = focused(content());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->role(), QAccessible::ListItem);
    EXPECT_EQ(moved.back(), "focus " + row->text(QAccessible::Name).toStdString());
    ASSERT_NE(row->tableCellInterface(), nullptr);
    EXPECT_EQ(row->tableCellInterface()->rowIndex(),
              static_cast<int>(d.search_palette().search_selected()));
    EXPECT_TRUE(row->state().selected);
    EXPECT_NE(named(QAccessible::Button, "Open " + row->text(QAccessible::Name).toStdString()),
              nullptr);
    // Opening the hit says where the keys land: the detail's first control.
    ASSERT_TRUE(press("enter"));
    settle(d);
    const std::vector<std::string> opening = heard();
    ASSERT_FALSE(opening.empty());
    EXPECT_EQ(opening.back(), "focus Play");
}

// The sidebar's views are named by their labels, their counts apart and their digit as their
// key; the shows' heading is a heading; an episode list tells its rows' places.
TEST_F(ScreenReaderTest, SidebarAndListsNameTheirItemsAndPlaces) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 30);
    Desktop& d = start_listed();
    d.focus_state().focus_handle().focus(window().window());
    list_every_episode_of(d, show);
    d.shell_room().give_keyboard_to(Pane::List);
    d.library_room().toggle_queued_or_saved(false);
    idle(d);
    QAccessibleInterface* queue = named(QAccessible::ListItem, "Queue");
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(key_of(queue), "2");
    EXPECT_EQ(queue->text(QAccessible::Description), "1");
    EXPECT_NE(named(QAccessible::Heading, "Shows"), nullptr);
    EXPECT_EQ(named(QAccessible::ListItem, "Shows"), nullptr);

    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(press("j"));
    settle(d);
    QAccessibleInterface* row = focused(content());
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->tableCellInterface(), nullptr);
    EXPECT_EQ(row->tableCellInterface()->rowIndex(), 12);
    QAccessibleInterface* list = row->tableCellInterface()->table();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list->tableInterface(), nullptr);
    EXPECT_EQ(list->tableInterface()->rowCount(), 30);
}

// The palette lands on its first entry, and the arrows move a reader from entry to entry while the
// field keeps the typing.
TEST_F(ScreenReaderTest, ThePalettesEntriesAreAListAReaderMovesThrough) {
    add_show("https://feeds.test/a", "Show A", 1);
    Desktop& d = start_quiet();
    ASSERT_TRUE(press("ctrl-k"));
    settle(d);
    QAccessibleInterface* first = focused(content());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->role(), QAccessible::ListItem);
    EXPECT_EQ(heard(),
              std::vector<std::string>{"focus " + first->text(QAccessible::Name).toStdString()});
    ASSERT_NE(first->tableCellInterface(), nullptr);
    EXPECT_EQ(first->tableCellInterface()->rowIndex(), 0);
    EXPECT_EQ(first->parent()->text(QAccessible::Name), "Commands");
    EXPECT_EQ(first->parent()->parent()->text(QAccessible::Name), "Command palette");
    ASSERT_TRUE(press("down"));
    settle(d);
    QAccessibleInterface* second = focused(content());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(heard(),
              std::vector<std::string>{"focus " + second->text(QAccessible::Name).toStdString()});
    EXPECT_EQ(second->tableCellInterface()->rowIndex(), 1);
    EXPECT_TRUE(d.focus_state().palette_input()->focus_handle().is_focused(window().window()))
        << "the field keeps the typing";
}

}  // namespace
}  // namespace quillora::desktop
