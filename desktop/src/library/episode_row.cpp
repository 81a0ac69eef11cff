// One episode row: artwork, title with its new or finished mark, the show line, the date,
// duration and progress, the summary, the badges and the play and queue buttons; the progress
// label and clock texts it shows; and what a click on a row or its buttons does.

#include "quillora/desktop/episode_row.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>

#include "detail/player_room.hpp"
#include "library/library_view.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kStackedRowHeight = 118;
constexpr float kCompactRowHeight = 80;
constexpr float kWideRowHeight = 64;
constexpr float kArtworkSize = 52;
constexpr float kPlaceholderIconSize = 24;
constexpr float kProgressTrackHeight = 2;
constexpr float kNewDotSize = 7;
constexpr float kBadgeIconSize = 12;
constexpr float kTitleTextSize = 13.5f;
constexpr float kSmallTextSize = 11;
constexpr float kBadgeGap = 4;
constexpr float kLineGap = 6;
constexpr float kRowPaddingX = 12;
constexpr float kArtworkGap = 10;
// What a row takes beside its text: the padding, the artwork and its gap, the border.
constexpr float kRowChrome = 2 * kRowPaddingX + kArtworkSize + kArtworkGap + 2;
// The compact and wide forms set their small lines closer together than text blocks do.
constexpr float kTightLineHeight = 1.4f;
constexpr float kTextLineHeight = 1.618f;
// In the wide form the title's column keeps room for a title of some 60 characters, capitals and
// the new dot included, and no more, so that the summary beside it stays within reading distance;
// the summary takes some 40 characters a line and grows to a measure of some 70.
constexpr float kWideTitleColumn = 560;
constexpr float kWideSummaryColumn = 240;
constexpr float kWideSummaryMeasure = 420;
constexpr float kWideColumnGap = 16;
constexpr float kWideListWidth =
    kRowChrome + kWideTitleColumn + kWideColumnGap + kWideSummaryColumn;
// From this width the show line shares one line with the date, the length and the progress.
constexpr float kCompactListWidth = 600;
// Between the show line and the meta line when they share a line.
constexpr float kSharedLineGap = 12;

// The year-month-day part of a stored publication time: its first 10 bytes, when there are that
// many and they end on a character boundary.
std::optional<std::string> date_text(const std::optional<std::string>& published_at) {
    if (!published_at || published_at->size() < 10) return std::nullopt;
    const std::string& text = *published_at;
    // Byte 10 must start a character (or be the end): not a UTF-8 continuation byte.
    if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) {
        return std::nullopt;
    }
    return text.substr(0, 10);
}

// The pixel size of an artwork slot at the window's scale; a scale that is not a finite positive
// number counts as 1.
std::uint32_t artwork_pixels(float scale_factor) {
    const float scale = std::isfinite(scale_factor) && scale_factor > 0 ? scale_factor : 1.0f;
    const auto pixels = static_cast<std::uint32_t>(std::floor(kArtworkSize * scale));
    return std::max<std::uint32_t>(pixels, 1);
}

ui::Element badges(const Theme& theme, const core::EpisodeListing& episode, bool downloaded,
                   bool preview) {
    ui::Element row = div().flex_row().items_center().gap(kBadgeGap).flex_none();
    if (episode.queued) {
        row.child(icon_svg(Icon::Queue, theme.dark_foreground, kBadgeIconSize).id("badge-queued"));
    }
    if (episode.saved) {
        row.child(icon_svg(Icon::Saved, theme.dark_foreground, kBadgeIconSize).id("badge-saved"));
    }
    if (!preview) {
        row.child(
            downloaded
                ? icon_svg(Icon::Download, theme.dark_foreground, kBadgeIconSize)
                      .id("badge-downloaded")
                : icon_svg(Icon::Cloud, theme.dark_foreground, kBadgeIconSize).id("badge-cloud"));
    }
    return row;
}

ui::Element progress_bar(const Theme& theme, float fraction) {
    return div()
        .id("row-progress")
        .accessible_role(ui::AccessibleRole::ProgressBar)
        .accessible_name("Listened")
        .accessible_value({std::clamp(fraction, 0.0f, 1.0f), 0, 1, 0})
        .w(px(kRowProgressWidth))
        .h(px(kProgressTrackHeight))
        .flex_none()
        .rounded_full()
        .bg(theme.foreground_tint)
        .overflow_hidden()
        .child(div()
                   .id("row-progress-fill")
                   .w(px(kRowProgressWidth * std::clamp(fraction, 0.0f, 1.0f)))
                   .h_full()
                   .rounded_full()
                   .bg(theme.accent));
}

ui::Element mono(const Theme& theme, std::string text) {
    return ui::text(std::move(text)).font_family(theme.mono_font_family).whitespace_nowrap();
}

// What a row shows of its episode's state, worked out once for its parts.
struct RowState {
    std::optional<ProgressLabel::Text> progress;
    // The length shown, when one above 0 is known.
    std::optional<std::int64_t> length_ms;
    bool downloaded = false;
    bool is_new = false;
    bool finished = false;
    // Played or no longer current: the texts are dimmed.
    bool done = false;
};

// The title with its new dot or finished check.
ui::Element row_title_line(const Theme& theme, const core::EpisodeListing& episode,
                           const RowState& state) {
    ui::Element title_line = div().flex_row().items_center().gap(kLineGap).min_w_0();
    if (state.is_new) {
        title_line.child(div()
                             .id("row-new-dot")
                             .size(px(kNewDotSize))
                             .flex_none()
                             .rounded_full()
                             .bg(theme.accent));
    } else if (state.finished) {
        title_line.child(
            icon_svg(Icon::Check, theme.dark_foreground, kBadgeIconSize).id("row-finished"));
    }
    title_line.child(ui::text(episode.title)
                         .id("row-title")
                         .truncate()
                         .min_w_0()
                         .flex_1()
                         .text_size(kTitleTextSize)
                         .text_color(state.done ? theme.dark_foreground : theme.foreground));
    return title_line;
}

// The date, the length and the progress.
ui::Element row_meta_line(const Theme& theme, const core::EpisodeListing& episode,
                          const RowState& state) {
    ui::Element meta_line = div()
                                .id("row-meta")
                                .flex_row()
                                .items_center()
                                .gap(kLineGap)
                                .min_w_0()
                                .text_size(kSmallTextSize)
                                .text_color(theme.dark_foreground);
    if (auto date = date_text(episode.published_at)) {
        meta_line.child(mono(theme, std::move(*date)));
    } else {
        meta_line.child(ui::text("Undated").whitespace_nowrap());
    }
    if (state.length_ms)
        meta_line.child(ui::text("·")).child(mono(theme, clock_text(*state.length_ms)));
    if (state.progress) {
        if (state.progress->fraction)
            meta_line.child(progress_bar(theme, *state.progress->fraction));
        meta_line.child(ui::text("·"))
            .child(mono(theme, state.progress->text).id("row-progress-text"));
    }
    // A line longer than the column ends at its edge.
    meta_line.overflow_hidden();
    return meta_line;
}

// The show's title followed by the badges.
ui::Element row_show_line(const Theme& theme, const core::EpisodeListing& episode,
                          const EpisodeRowOptions& options, const RowState& state) {
    return div()
        .id("row-show-line")
        .flex_row()
        .items_center()
        .gap(kLineGap)
        .min_w_0()
        .text_size(kSmallTextSize)
        .text_color(theme.dark_foreground)
        .child(ui::text(episode.show_title).truncate().min_w_0().flex_shrink())
        .child(badges(theme, episode, state.downloaded, options.preview));
}

// The summary, trimmed, in at most two lines. Without one its two lines stay empty, so that the
// title and the lines under it sit where they sit in every other row rather than lower down.
ui::Element row_summary(const Theme& theme, const core::EpisodeListing& episode,
                        const RowState& state, bool tight) {
    const std::string_view summary = base::trim_white_space(episode.summary);
    if (summary.empty()) {
        const float line = kSmallTextSize * (tight ? kTightLineHeight : kTextLineHeight);
        return div().id("row-summary-room").h(px(2 * line)).flex_none();
    }
    // Cut, its second line ends in an ellipsis: it does not read as the end of the notes.
    ui::Element text = styled_text_shared(2, state.done ? theme.muted : theme.light_foreground,
                                          std::string(summary), kSmallTextSize)
                           .line_clamp_ellipsis(2)
                           .id("row-summary");
    if (tight) text.line_height(ui::frac(kTightLineHeight));
    return text;
}

// The compact and wide forms' second line: the show line (when shown) and the meta line side by
// side; the show's title gives way first, and the badges close the meta line without it.
ui::Element row_shared_line(const Theme& theme, const core::EpisodeListing& episode,
                            const EpisodeRowOptions& options, const RowState& state) {
    ui::Element meta_line =
        row_meta_line(theme, episode, state).line_height(ui::frac(kTightLineHeight));
    ui::Element line =
        div().flex_row().items_center().gap(kSharedLineGap).min_w_0().overflow_hidden();
    if (options.show_show_line) {
        line.child(row_show_line(theme, episode, options, state)
                       .line_height(ui::frac(kTightLineHeight))
                       .flex_shrink());
        line.child(std::move(meta_line).flex_shrink_0());
    } else {
        line.child(std::move(meta_line).flex_shrink_0().child(
            badges(theme, episode, state.downloaded, options.preview)));
    }
    return line;
}

// The play and queue buttons, shown on the selected row and while the pointer is over another.
// On the other rows they keep their room unseen, so that a row's text is laid out the same
// whether they show or not and never runs under them.
ui::Element row_buttons(const Theme& theme, const core::EpisodeListing& episode,
                        const EpisodeRowOptions& options, const EpisodeRowListeners& listeners) {
    ui::Element buttons =
        div()
            .id("row-buttons")
            .flex_row()
            .items_center()
            .gap(kLineGap)
            .flex_none()
            .child(row_button(theme, "row-play", Icon::Play, "Play", listeners.play))
            .child(row_button(theme, "row-queue", Icon::Queue, episode.queued ? "Queued" : "Queue",
                              listeners.queue));
    if (!options.selected) {
        buttons.invisible().group_hover("episode-row", ui::hovered().visible());
    }
    return buttons;
}

// The text of a row in its form, with the buttons where no text is. The title keeps the
// column's whole width; the lines under it share their width with the buttons, which close the
// title's column (in the wide form, the line under the title).
ui::Element row_text_column(const Theme& theme, const core::EpisodeListing& episode,
                            const EpisodeRowOptions& options, const RowState& state,
                            const EpisodeRowListeners& listeners) {
    if (options.form == EpisodeRowForm::Wide) {
        return div()
            .flex_row()
            .items_center()
            .gap(kWideColumnGap)
            .flex_1()
            .min_w_0()
            .child(div()
                       .flex_col()
                       .gap(2)
                       .flex_basis(px(kWideTitleColumn))
                       .flex_grow(0)
                       .flex_shrink(1)
                       .min_w_0()
                       .child(row_title_line(theme, episode, state))
                       .child(div()
                                  .flex_row()
                                  .items_center()
                                  .gap(kLineGap)
                                  .min_w_0()
                                  .child(row_shared_line(theme, episode, options, state).flex_1())
                                  .child(row_buttons(theme, episode, options, listeners))))
            .child(div()
                       .flex_basis(px(kWideSummaryColumn))
                       .flex_grow(1)
                       .flex_shrink(1)
                       .min_w_0()
                       .max_w(px(kWideSummaryMeasure))
                       .child(row_summary(theme, episode, state, true)));
    }
    ui::Element column = div().flex_col().flex_1().min_w_0();
    column.child(row_title_line(theme, episode, state));
    ui::Element below = div().flex_col().flex_1().min_w_0();
    if (options.form == EpisodeRowForm::Compact) {
        column.gap(2);
        below.gap(2).child(row_shared_line(theme, episode, options, state));
        below.child(row_summary(theme, episode, state, true));
    } else {
        column.gap(3);
        below.gap(3);
        if (options.show_show_line) {
            below.child(row_show_line(theme, episode, options, state));
            below.child(row_meta_line(theme, episode, state));
        } else {
            below.child(row_meta_line(theme, episode, state)
                            .child(badges(theme, episode, state.downloaded, options.preview)));
        }
        below.child(row_summary(theme, episode, state, false));
    }
    return std::move(column).child(
        div()
            .flex_row()
            .gap(kLineGap)
            .min_w_0()
            .child(std::move(below))
            .child(row_buttons(theme, episode, options, listeners).self_end()));
}

// A reader hears the row as its title, with the show, date, length and state after it.
void describe_row(ui::Element& outer, const core::EpisodeListing& episode,
                  const EpisodeRowOptions& options, const RowState& state, bool keys_here) {
    outer.accessible_role(ui::AccessibleRole::ListItem)
        .accessible_selected(options.selected)
        .accessible_current(keys_here);
    if (!ui::accessibility_active()) return;
    std::vector<std::string> facts;
    if (options.show_show_line) facts.push_back(episode.show_title);
    facts.push_back(date_text(episode.published_at).value_or("Undated"));
    if (state.length_ms) facts.push_back(clock_text(*state.length_ms));
    if (state.is_new) facts.emplace_back("new");
    if (state.finished) facts.emplace_back("played");
    if (state.progress) facts.push_back("in progress, " + state.progress->text);
    if (state.downloaded) facts.emplace_back("downloaded");
    if (episode.queued) facts.emplace_back("queued");
    outer.accessible_name(episode.title)
        .accessible_description(fmt::format("{}", fmt::join(facts, ", ")));
}

}  // namespace

float episode_row_height(EpisodeRowForm form) {
    switch (form) {
        case EpisodeRowForm::Compact:
            return kCompactRowHeight;
        case EpisodeRowForm::Wide:
            return kWideRowHeight;
        case EpisodeRowForm::Stacked:
            break;
    }
    return kStackedRowHeight;
}

float episode_list_widest() {
    return kRowChrome + kWideTitleColumn + kWideColumnGap + kWideSummaryMeasure;
}

EpisodeRowForm episode_row_form(float list_width, bool show_show_line) {
    if (list_width >= kWideListWidth) return EpisodeRowForm::Wide;
    if (list_width >= kCompactListWidth || !show_show_line) return EpisodeRowForm::Compact;
    return EpisodeRowForm::Stacked;
}

std::string clock_text(std::int64_t milliseconds) {
    const std::int64_t t = std::max<std::int64_t>(milliseconds, 0);
    if (t < 3'600'000) return fmt::format("{}:{:02}", t / 60'000, t / 1000 % 60);
    return fmt::format("{}:{:02}:{:02}", t / 3'600'000, t / 60'000 % 60, t / 1000 % 60);
}

ProgressLabel progress_label(const core::EpisodeListing& episode) {
    return progress_label(episode, episode.position_ms);
}

ProgressLabel progress_label(const core::EpisodeListing& episode, std::int64_t position) {
    return progress_label(episode, position, episode.duration_ms);
}

// A position at or past the length reads as the end, "0 min left" with the bar full: the length
// is taken to be no shorter than the position, as the player bar takes it.
ProgressLabel progress_label(const core::EpisodeListing& episode, std::int64_t position,
                             std::optional<std::int64_t> duration_ms) {
    if (episode.played) return {ProgressLabel::Played{}};
    if (position <= 0) return {ProgressLabel::NotStarted{}};
    if (duration_ms && *duration_ms > 0) {
        const std::int64_t duration = *duration_ms;
        const std::int64_t minutes_left =
            position >= duration ? 0 : (duration - position + 59'999) / 60'000;
        const float fraction =
            std::min(static_cast<float>(position) / static_cast<float>(duration), 1.0f);
        return {ProgressLabel::Text{fmt::format("{} min left", minutes_left), fraction}};
    }
    return {ProgressLabel::Text{fmt::format("At {}", clock_text(position)), std::nullopt}};
}

ui::Element row_button(const Theme& theme, std::string id, Icon icon, std::string label,
                       RowHandler handler) {
    ButtonStyle style;
    style.padding_y = 4;
    style.padding_x = 8;
    style.gap = kBadgeGap;
    style.radius = 6;
    style.border_width = 1;
    style.border_color = theme.border;
    style.fill = theme.background;
    style.text_size = kSmallTextSize;
    style.text_color = theme.light_foreground;
    style.hover = ui::hovered().bg(theme.foreground_09);
    style.icon_color = theme.dark_foreground;
    style.icon_size = kBadgeIconSize;
    style.label = ButtonLabel::NoWrap;
    return button(theme, style, std::move(id), icon, std::move(label))
        .on_mouse_down(ui::MouseButton::Left,
                       [](const ui::MouseDownEvent&, ui::EventContext& context) {
                           context.stop_propagation();
                       })
        .on_click([handler = std::move(handler)](const ui::ClickEvent&, ui::EventContext& context) {
            context.stop_propagation();
            if (handler) handler(context);
        });
}

ui::Element LibraryView::render_episode_row(const core::EpisodeListing& episode,
                                            const EpisodeRowOptions& options,
                                            const EpisodeRowListeners& listeners) const {
    const Theme& theme = settings_.theme();
    const ProgressLabel label = desktop_.player_room().listened_progress(episode);
    const bool started = std::holds_alternative<ProgressLabel::NotStarted>(label.value);
    const bool played = std::holds_alternative<ProgressLabel::Played>(label.value);
    const auto download = lists_.downloads().find(episode.id);
    RowState state;
    if (const auto* text_label = std::get_if<ProgressLabel::Text>(&label.value))
        state.progress = *text_label;
    state.length_ms = desktop_.player_room().listened_length_ms(episode);
    state.downloaded = download != lists_.downloads().end() &&
                       download->second.status == core::DownloadStatus::Ready;
    state.is_new = !options.preview && episode.current && started;
    state.finished = !options.preview && played;
    state.done = !options.preview && (episode.played || !episode.current);

    // 1. Artwork.
    std::optional<std::string> artwork = options.artwork_override;
    if (!artwork) {
        if (auto best = core::artwork::best_artwork_path(episode.artwork_path.optional(),
                                                         artwork_pixels(lists_.scale_factor()))) {
            artwork = best->string();
        }
    }

    // 2. Text column and 3. buttons, in the row's body.
    const bool light = !theme.is_dark;
    Rgba border = theme.foreground_clear;
    if (options.selected) {
        border = focus_.focused_pane() == Pane::List
                     ? theme.accent
                     : theme.foreground.opacity(light ? 0.34f : 0.28f);
    }
    ui::Element row =
        div()
            .id("row-body")
            .flex_row()
            .items_center()
            .gap(kArtworkGap)
            .flex_1()
            .min_h_0()
            .p_x(kRowPaddingX)
            .border(1)
            .border_color(border)
            .child(artwork_image(artwork, theme, kArtworkSize, kPlaceholderIconSize).flex_none())
            .child(row_text_column(theme, episode, options, state, listeners));
    if (options.selected) {
        row.bg(theme.accent_tint);
    } else {
        row.bg(theme.background).hover(ui::hovered().bg(theme.foreground_05));
    }

    ui::Element outer = div()
                            .id(options.id)
                            .group("episode-row")
                            .flex_col()
                            .w_full()
                            .h(px(episode_row_height(options.form)))
                            .flex_none()
                            .cursor_pointer()
                            .child(std::move(row))
                            .child(div().h(px(1)).w_full().flex_none().bg(theme.border));
    describe_row(outer, episode, options, state,
                 options.selected && focus_.focused_pane() == Pane::List);
    if (listeners.row_click) {
        outer.on_click([handler = listeners.row_click](
                           const ui::ClickEvent&, ui::EventContext& context) { handler(context); });
    }
    return outer;
}

}  // namespace quillora::desktop
