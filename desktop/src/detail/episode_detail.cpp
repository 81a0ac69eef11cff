// The detail pane of the selected episode: a focus strip, a top bar, and a scroll area with the
// header, the tab strip and the pane of the current tab.

#include <fmt/format.h>

#include "detail_room.hpp"
#include "detail_views.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

// Builds the elements of the detail anew from the current settings, focus, lists and chapter
// store. The tabs the episode offers are worked out first, then the one to show is picked from
// them, and the tab strip and the pane below both get that same choice. Rendering itself changes
// no state: clicks do, through handlers that reach the window's rooms by a weak pointer. A later
// render then shows the result.
constexpr float kTopBarHeight = 42;

}  // namespace

// `narrow` only shapes the header, while `compact_window` only decides about the top bar's Back
// button. Without an episode the frame and the top bar are still built, and a hint fills the
// scroll area.
ui::Element DetailRoom::render_episode_detail(const std::optional<core::EpisodeListing>& episode,
                                              bool narrow, bool compact_window) const {
    // Handlers hold the window weakly, so they neither keep it alive nor act once it is gone.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // `flex_1` with `min_h_0` lets this area be smaller than its content, so that long notes
    // scroll here instead of pushing the frame taller. The click action makes a click on free
    // space focus the detail.
    ui::Element scroll = div()
                             .id("episode-detail")
                             .flex_col()
                             .flex_1()
                             .min_h_0()
                             .overflow_y_scroll()
                             .track_scroll(focus_.detail_scroll())
                             .p(16)
                             .gap(16)
                             .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                                 const auto desktop = weak.lock();
                                 if (!desktop) return;
                                 // Two kinds of focus are set: the pane that counts as focused,
                                 // which colours the strip at the top, and the window's own focus,
                                 // which goes to the shared handle.
                                 desktop->shell_room().focus_detail_pane();
                                 desktop->focus_state().focus_handle().focus(context.window());
                             });
    if (!episode) {
        scroll.child(div()
                         .id("detail-hint")
                         .flex_1()
                         .flex_col()
                         .items_center()
                         .justify_center()
                         .text_size(12.5f)
                         .text_color(settings_.theme().dark_foreground)
                         .child(ui::text("Select an episode to read its notes and listen.")));
    } else {
        const std::vector<DetailTab> tabs = detail_tabs(detail_, episode->id);
        // The stored tab may be one this episode does not offer. Notes is then shown, but the
        // stored choice is left alone: with Chapters stored, Notes appears while the chapters
        // load, and Chapters takes over in the first render after they have loaded.
        DetailTab current = DetailTab::Notes;
        for (const DetailTab tab : tabs) {
            if (tab == detail_.tab()) current = tab;
        }
        scroll.child(render_detail_header(*episode, narrow));
        // Notes alone leaves nothing to choose, so the strip appears from two tabs on.
        if (tabs.size() >= 2) scroll.child(render_detail_tab_strip(episode->id, tabs, current));
        // Takes `current` and not the stored tab, or the pane could differ from the tab marked in
        // the strip.
        scroll.child(render_detail_media(*episode, current));
    }

    // The focus strip keeps its 3 pixels in both states and only changes colour, so the content
    // does not move when the focus does. The strip and the top bar come before the scroll area and
    // stay in place while it scrolls.
    return div()
        .id("detail-frame")
        .flex_col()
        .size_full()
        .min_h_0()
        .bg(settings_.theme().background)
        .child(div()
                   .id("detail-focus-strip")
                   .w_full()
                   .h(px(3))
                   .flex_none()
                   .bg(focus_.focused_pane() == Pane::Detail ? settings_.theme().accent
                                                             : settings_.theme().foreground_clear))
        .child(render_detail_top_bar(episode, compact_window))
        .child(std::move(scroll));
}

// ---- the top bar: back to the list in a narrow window, and the queue's moves ----

ui::Element DetailRoom::render_detail_top_bar(const std::optional<core::EpisodeListing>& episode,
                                              bool compact_window) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    ui::Element bar = div()
                          .id("detail-top-bar")
                          .flex_row()
                          .flex_none()
                          .items_center()
                          .gap(8)
                          .h(px(kTopBarHeight))
                          .p_x(12)
                          .bg(settings_.theme().background)
                          .border_b(1)
                          .border_color(settings_.theme().border);
    // Both conditions are needed: a compact window that is not showing the detail has nothing to
    // go back from.
    if (compact_window && lists_.detail_in_narrow()) {
        bar.child(detail_button("detail-back", Icon::ArrowLeft, "Back", "", settings_.theme())
                      .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                          context.stop_propagation();
                          const auto desktop = weak.lock();
                          if (!desktop) return;
                          desktop->shell_room().close_narrow_detail();
                          // Closing the detail is followed by handing the window's focus to the
                          // shared handle, as a click in the scroll area does.
                          desktop->focus_state().focus_handle().focus(context.window());
                      }));
    }
    // In the queue the shown episode moves one place up or down.
    if (episode && lists_.view() == View::Queue) {
        // False comes first, so Up stands left of Down. Each handler copies its own `down`, as the
        // loop variable is gone by the time of a click.
        for (const bool down : {false, true}) {
            bar.child(detail_button(down ? "queue-down" : "queue-up",
                                    down ? Icon::ArrowDown : Icon::ArrowUp, down ? "Down" : "Up",
                                    "", settings_.theme())
                          .on_click([weak, down](const ui::ClickEvent&, ui::EventContext& context) {
                              context.stop_propagation();
                              // Only the direction is passed on; which episode moves is left to
                              // the library room.
                              if (const auto desktop = weak.lock())
                                  desktop->library_room().reorder_queue(down);
                          }));
        }
    }
    return bar;
}

// ---- the tabs: Notes, Chapters with their count, Transcript ----

ui::Element DetailRoom::render_detail_tab_strip(const std::string& episode_id,
                                                const std::vector<DetailTab>& tabs,
                                                DetailTab current) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const Theme& t = settings_.theme();
    ui::Element strip =
        div().id("detail-tabs").flex_row().flex_wrap().flex_none().items_center().gap(4);
    for (const DetailTab tab : tabs) {
        // Exactly one tab is marked, since `current` is taken from `tabs`.
        const bool on = tab == current;
        std::string label(detail_tab_name(tab));
        // The count is at least 1, because the tab is offered only for a loaded list with entries;
        // twelve chapters read "Chapters 12".
        if (tab == DetailTab::Chapters)
            label = fmt::format("Chapters {}", loaded_chapters(detail_, episode_id).size());
        // The id is built from the plain name and not from the label, so it stays
        // "detail-tab-Chapters" whatever the count.
        strip.child(div()
                        .id(fmt::format("detail-tab-{}", detail_tab_name(tab)))
                        .p_x(12)
                        .p_y(3)
                        .border(1)
                        .border_color(on ? t.foreground.opacity(0.22f) : t.border)
                        .bg(on ? t.accent_tint : t.foreground_04)
                        .text_size(12.5f)
                        .text_color(on ? t.foreground : t.light_foreground)
                        .cursor_pointer()
                        .hover(ui::StyleRefinement().bg(t.foreground_09).text_color(t.foreground))
                        .child(ui::text(std::move(label)).whitespace_nowrap())
                        .on_click([weak, tab](const ui::ClickEvent&, ui::EventContext& context) {
                            // The strip lies inside the scroll area, whose own click action would
                            // otherwise run as well and move the focus.
                            context.stop_propagation();
                            if (const auto desktop = weak.lock())
                                desktop->detail_room().show_tab(tab);
                        }));
    }
    // The key cap is part of the strip, so it is shown only when there are at least two tabs.
    strip.child(div().ml(4).child(key_cap("t", t, false)));
    return strip;
}

}  // namespace quillora::desktop
