#pragma once

// A root view whose window shows only the episode list of the open view (or its empty panel),
// with the root's keys, on a real library: the rows, their clicks and the keys that act on the
// selected episode, as the main pane hosts them.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/library/library_view.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/desktop/episode_row.hpp"

namespace quillora::desktop::testing {

class EpisodeListView : public DesktopView {
  public:
    ui::Element render(ui::Window&) override {
        Desktop& d = *desktop;
        std::weak_ptr<Desktop> weak = desktop;
        ui::Element content =
            d.library_lists().rows().empty()
                ? d.library_view().render_empty_state()
                : ui::uniform_list("episode-list", d.library_lists().rows().size(), 118,
                                   [weak](std::size_t first, std::size_t last) {
                                       const auto shown = weak.lock();
                                       return shown
                                                  ? shown->library_view().render_episode_list_items(
                                                        first, last)
                                                  : std::vector<ui::Element>{};
                                   })
                      .track_scroll(d.focus_state().episode_list_scroll())
                      .size_full();
        return ui::div()
            .id("root")
            .size_full()
            .font_family(d.settings_state().theme().font_family)
            .text_size(13.5f)
            .bg(d.settings_state().theme().background)
            .text_color(d.settings_state().theme().foreground)
            .track_focus(d.focus_state().focus_handle())
            .on_key_down([weak](const ui::KeyDownEvent& event, ui::EventContext& context) {
                if (const auto shown = weak.lock()) shown->shell_room().on_key_down(event, context);
            })
            .child(std::move(content));
    }
};

class EpisodeListTest : public DesktopTest {
  protected:
    // Starts the root view in a window that shows its episode list, with every episode listed.
    Desktop& start_list(DesktopEnvironment environment = without_player(),
                        ui::Size viewport = {1220, 800}) {
        auto registry = core::LibraryRegistry::load_or_create(database_);
        EXPECT_TRUE(registry) << registry.error().to_string();
        auto lock = core::LibraryLock::acquire(database_, core::LibraryLock::kDesktopOwner);
        EXPECT_TRUE(lock) << lock.error().to_string();
        auto store = core::Store::open(database_);
        EXPECT_TRUE(store) << store.error().to_string();
        view_ = std::make_shared<EpisodeListView>();
        window_ =
            std::make_unique<ui::TestWindow>(view_, viewport, 1.0f, std::make_shared<IconAssets>());
        view_->desktop = Desktop::create(
            StartState{Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown),
                       std::move(*store), std::move(*lock), database_, std::move(*registry)},
            window_->window(), workers_.counting(std::move(environment)));
        Desktop& d = *view_->desktop;
        EXPECT_TRUE(reload_now(d));
        // The start's word on the audio engine is not what these tests look at.
        d.status_room().clear_error();
        return d;
    }

    // Polls until `done` holds; fails the test after 20 s.
    template <typename Predicate>
    void poll_until(Desktop& d, Predicate done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Until it holds with the lists of every reload asked for in the view.
        while (!done() || d.library_room().reload_pending()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the poll never got there";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            d.poll_workers();
        }
    }

    // The first element `id` inside the row of `episode_id` in the current frame.
    const ui::Element* in_row(const std::string& episode_id, std::string_view id) {
        return window().frame().find(id, episode_id);
    }

    // A click in the middle of the element `id` of the row of `episode_id`, the pointer moving
    // there first as a person's would.
    void click_in_row(const std::string& episode_id, std::string_view id) {
        const ui::Element* element = in_row(episode_id, id);
        ASSERT_NE(element, nullptr) << "no " << id << " in row " << episode_id;
        const ui::Point centre = element->visible_bounds().center();
        window().hover(centre);
        window().mouse_down(centre);
        window().mouse_up(centre);
        settle_reload(desktop());
    }

    // Opens the page of the show with every episode listed, focused on the list.
    void open_show(Desktop& d, const std::string& show_id) {
        d.library_room().open_view(View::Sources, show_id);
        d.library_room().show_current_episodes(false);
        d.library_room().rebuild_rows();
        d.shell_room().give_keyboard_to(Pane::List);
        window().draw();
    }
};

}  // namespace quillora::desktop::testing
