// The whole window as a screen reader has it while it listens: what each action and overlay
// announces, where the accessible focus lands, and how panes, lists, rows and settings are named.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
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
    QAccessibleInterface* content() {
        QAccessibleInterface* root = window().window().accessible();
        return root;
    }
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

    ui::AccessibilityListener listener_;
};

// Each action on the selected episode tells a screen reader what it did, once, even when the
// text is the one said before; moving on says nothing of it again.
TEST_F(ScreenReaderTest, EachEpisodeActionAnnouncesItsOutcomeOnce) {
    const std::string show = add_show("https://feeds.test/a", "Show A", 3);
    Desktop& d = start_listed();
    d.open_view(View::Sources, show);
    testing::TestSeam::show_current_only(d, false);
    d.rebuild_rows();
    testing::TestSeam::give_keyboard_to(d, Pane::List);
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

}  // namespace
}  // namespace quillora::desktop
