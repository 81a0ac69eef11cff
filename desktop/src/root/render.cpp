// The root render: the step before each frame (the requests left for it, the layout facts of the
// window, the notes the detail shows), then the choice of panes and the window's element tree
// (the title strip of a window without a system frame, body row, status bar), built from state
// the render only reads.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "detail/detail_room.hpp"
#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "library/library_view.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/ui/turn_trace.hpp"
#include "root/status_room.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

// Fixed layout sizes of the root (the theme's metrics).
constexpr float kTitleStripHeight = 32;
constexpr float kSidebarWidth = 224;
constexpr float kListColumnWidth = 380;
constexpr float kNarrowBreakpoint = 860;
// Below this width the detail pane takes its compact form.
constexpr float kDetailCompactThreshold = 468;
constexpr float kToolbarHeight = 42;
constexpr float kListFooterHeight = 62;

// How the wide layout shares the room right of the sidebar. The list column keeps at least its
// 380 px while the detail pane grows to 356 px; then the list column grows to 640 px, so that its
// rows show a title of some 60 characters, capitals and the new dot included, on their one line
// at the default window width; then the detail pane grows until its widest content (notes,
// chapters and transcript, 720 px inside its 16 px padding) has room; past that the list column
// grows until its rows have the room they put to use (a wide row's title and its summary at
// reading measure), and the detail pane takes the rest.
constexpr float kDetailWhileListGrows = 356;
constexpr float kListReadableWidth = 640;
constexpr float kDetailWidestWidth = 720 + 2 * 16;

float list_column_width(float room) {
    const float width =
        std::clamp(room - kDetailWhileListGrows, kListColumnWidth, kListReadableWidth);
    return std::max(width, std::min(room - kDetailWidestWidth, episode_list_widest()));
}

// A window without a system frame draws its own title strip to drag it by; under a system frame
// (the one the desktop draws on Linux) the strip would be an empty band, and its room goes to
// the panes.
bool draws_title_strip(const ui::Window& window) {
    return window.options().frameless;
}

// The strip across the top of a frameless window, which moves the window.
ui::Element render_title_strip(const Desktop& desktop) {
    std::weak_ptr<Desktop> weak = desktop.weak_self();
    const Theme& theme = desktop.settings_state().theme();
    return div()
        .id("title-strip")
        .flex_row()
        .h(px(kTitleStripHeight))
        .flex_none()
        .child(div()
                   .w(px(kSidebarWidth))
                   .h_full()
                   .bg(theme.dark_background)
                   .border_r(1)
                   .border_color(theme.border))
        .child(div().flex_1().h_full().bg(theme.background))
        .on_mouse_down(ui::MouseButton::Left,
                       [weak](const ui::MouseDownEvent& event, ui::EventContext& context) {
                           if (!weak.lock()) return;
                           if (event.click_count == 2) {
                               context.window().title_bar_double_click();
                           } else {
                               context.window().start_window_move();
                           }
                       });
}

// The place of one pane, holding what its view drew.
ui::Element render_pane(std::string id, float width, bool grow, ui::Element content) {
    ui::Element pane = div()
                           .id(std::move(id))
                           .flex_col()
                           .h_full()
                           .min_h_0()
                           .min_w_0()
                           .overflow_hidden()
                           .child(std::move(content));
    if (grow) return std::move(pane).flex_1();
    return std::move(pane).w(px(width)).flex_none();
}

}  // namespace

void Desktop::prepare_frame() {
    const ui::turn_trace::Scope traced("prepare frame");
    ui::Window& window = *window_;
    settings_room_->prepare_theme();
    // Enter in the palette's field runs the highlighted entry once, while the palette is open.
    search_room().run_requested_palette_entry();
    if (overlays_.focus_root_pending()) {
        overlays_room().root_took_keyboard();
        focus_state_.focus_handle().focus(window);
    }
    library_room_->take_layout(window.viewport_size().width < kNarrowBreakpoint,
                               window.scale_factor());
    // The detail pane draws the notes of the selected episode from what was read here.
    if (const std::optional<core::EpisodeListing> episode = selected_listing()) {
        const ui::turn_trace::Scope reading("read notes");
        detail_room().read_notes(*episode);
    }
}

float Desktop::main_pane_width() const {
    const float room = window_->viewport_size().width - kSidebarWidth;
    const bool beside_detail =
        !library_lists_.narrow_layout() && !search_palette().search() &&
        library_lists_.view() != View::Browse &&
        (library_lists_.view() != View::Sources || library_lists_.selected_show());
    return beside_detail ? list_column_width(room) : std::max(room, 0.0f);
}

ui::Element Desktop::render_root() const {
    const float width = window_->viewport_size().width;

    const std::optional<core::EpisodeListing> detail_episode = selected_listing();
    std::optional<core::SubscriptionSummary> shown_show;
    if (library_lists_.view() == View::Sources && library_lists_.selected_show()) {
        for (const core::SubscriptionSummary& summary : library_lists_.subscriptions()) {
            if (summary.id == *library_lists_.selected_show()) shown_show = summary;
        }
    }

    const bool has_detail =
        !search_palette().search() && library_lists_.view() != View::Browse &&
        (library_lists_.view() != View::Sources || library_lists_.selected_show());
    bool show_main = true;
    bool show_detail = false;
    if (has_detail) {
        if (library_lists_.narrow_layout()) {
            show_detail = library_lists_.detail_in_narrow();
            show_main = !library_lists_.detail_in_narrow();
        } else {
            show_detail = true;
        }
    }
    const float list_width =
        library_lists_.narrow_layout() ? 0 : list_column_width(width - kSidebarWidth);
    const bool compact_detail = width - kSidebarWidth - list_width < kDetailCompactThreshold;

    ui::Element body = div().id("body").flex_row().flex_1().min_w_0().min_h_0();
    std::optional<ui::turn_trace::Scope> step(std::in_place, "sidebar");
    body.child(
        render_pane("sidebar", kSidebarWidth, false, library_view_->render_sidebar())
            .bg(settings_state_.theme().dark_background)
            .border_r(1)
            .border_color(settings_state_.theme().border)
            .on_mouse_down(ui::MouseButton::Left, shell_room_->focus_pane_on_press(Pane::Sidebar)));
    step.emplace("main pane");
    if (show_main) {
        body.child(
            render_pane("main-pane", list_width, !show_detail || library_lists_.narrow_layout(),
                        library_view_->render_main_pane(shown_show, library_lists_.narrow_layout()))
                .on_mouse_down(ui::MouseButton::Left,
                               shell_room_->focus_pane_on_press(Pane::List)));
    }
    step.emplace("episode detail");
    if (show_detail) {
        body.child(render_pane("episode-detail", 0, true,
                               detail_room_->render_episode_detail(detail_episode, compact_detail,
                                                                   library_lists_.narrow_layout()))
                       // A pane of its own to a reader, named by the episode it shows.
                       .accessible_role(ui::AccessibleRole::Pane)
                       .accessible_name(
                           detail_episode ? fmt::format("Episode detail: {}", detail_episode->title)
                                          : std::string("Episode detail"))
                       .when(!library_lists_.narrow_layout(),
                             [&](ui::Element& e) {
                                 e.border_l(1).border_color(settings_state_.theme().border);
                             })
                       .on_mouse_down(ui::MouseButton::Left,
                                      shell_room_->focus_pane_on_press(Pane::Detail)));
    }
    step.emplace("player bar and the rest");
    std::optional<ui::Element> player_bar = player_room_->render_player_bar();

    ui::Element root = div()
                           .id("root")
                           .flex_col()
                           .size_full()
                           .font_family(settings_state_.theme().font_family)
                           .text_size(13.5f)
                           .bg(settings_state_.theme().background)
                           .text_color(settings_state_.theme().foreground)
                           .track_focus(focus_state_.focus_handle());
    if (draws_title_strip(*window_)) root.child(render_title_strip(*this));
    if (std::optional<ui::Element> notices = status_room().render_lasting_notices())
        root.child(std::move(*notices));
    root.child(std::move(body));
    if (player_bar) root.child(std::move(*player_bar));
    root.child(status_room().render());
    shell_room_->add_root_listeners(root);
    add_overlays(root);
    // The last announcement, after the overlays so that an open one does not hide it.
    if (ui::accessibility_active() && !announcement_.empty()) {
        root.child(div()
                       .id(fmt::format("announcement-{}", announcement_serial_))
                       .absolute()
                       .top(px(0))
                       .left(px(0))
                       .w(px(1))
                       .h(px(1))
                       .accessible_role(ui::AccessibleRole::Status)
                       .accessible_name(announcement_));
    }
    return shell_room_->add_action_listeners(std::move(root));
}

std::uint32_t Desktop::rows_per_page(float height) const {
    // A page is as many rows as the list shows in the form its width gives them.
    const float row_height = episode_row_height(library_view_->episode_list_form());
    float available = height - kToolbarHeight - kListFooterHeight;
    if (draws_title_strip(*window_)) available -= kTitleStripHeight;
    if (!(available >= row_height)) available = row_height;
    const auto rows = static_cast<std::uint32_t>(std::floor(available / row_height));
    return rows < 2 ? 2 : rows;
}

}  // namespace quillora::desktop
