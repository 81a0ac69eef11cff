// The player bar below the panes: what plays (artwork, title and a state line), back, play/pause
// and forward, the elapsed time, the seek bar, the duration, the speed and the sleep timer. With
// nothing loaded it offers what another device of the library plays, with "Continue here". It is
// built on every frame from the snapshot copy and the seek-bar drag; it keeps nothing itself.
//
// The engine's snapshot moves five times a second while an episode plays, but a person sees its
// time in whole seconds and its seek bar a pixel at a time: a new snapshot asks for a frame only
// when something drawn changes, and for one of the bar alone when only the bar's time, seek bar
// or sleep countdown moved.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <variant>

#include "detail_views.hpp"
#include "library/library_room.hpp"
#include "player_room.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/episode_row.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/player/sleep.hpp"
#include "quillora/ui/text_line.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kArtworkSize = 36;
constexpr float kArtworkIconSize = 16;
constexpr float kIconSize = 12;
constexpr float kTitleSize = 12.5f;
constexpr float kSmallText = 11;
constexpr float kTimeLabelWidth = 52;
constexpr float kSeekBarHeight = 20;
constexpr float kTrackHeight = 3;
constexpr float kTrackHeightDragging = 5;
constexpr float kKnobSize = 10;
constexpr float kKnobSizeDragging = 13;
constexpr float kMinFillWidth = 0.5f;
constexpr float kMinKnobTrackWidth = 12;
// What plays and the seek bar share the room the buttons leave. What plays asks for its whole
// title, up to its widest, and the seek bar for its basis; where the room is short the seek bar
// gives way first, down to the least length it can still be aimed along, and only then the title.
// Room to spare goes two parts of every five to what plays and the rest to the seek bar.
constexpr float kNowPlayingMaxWidth = 640;
constexpr float kSeekBarBasis = 200;
constexpr float kSeekBarMinWidth = 80;
constexpr float kSeekBarGrowth = 1.5f;
// Much more than what plays: the seek bar takes nearly all of a shortfall until its least length.
constexpr float kSeekBarShrink = 1000;

// What the seek bar paints, captured when the bar is built.
struct SeekBarPaint {
    bool has_duration = false;
    std::uint64_t duration_ms = 0;
    std::uint64_t position_ms = 0;
    ui::Rgba track;
    ui::Rgba fill;
    ui::Rgba knob;
    bool dragging = false;
};

void paint_seek_bar(const SeekBarPaint& paint, const ui::Bounds& bounds, ui::Painter& painter) {
    const float t = paint.dragging ? kTrackHeightDragging : kTrackHeight;
    const float d = paint.dragging ? kKnobSizeDragging : kKnobSize;
    const float c = bounds.y + bounds.height / 2;
    painter.paint_quad(
        ui::Quad::filled({bounds.x, c - t / 2, bounds.width, t}, t / 2, paint.track));
    if (!paint.has_duration) return;
    const float f = std::clamp(
        static_cast<float>(paint.position_ms) / static_cast<float>(paint.duration_ms), 0.0f, 1.0f);
    const float fill = bounds.width * f;
    if (fill > kMinFillWidth) {
        painter.paint_quad(ui::Quad::filled({bounds.x, c - t / 2, fill, t}, t / 2, paint.fill));
    }
    if (bounds.width >= kMinKnobTrackWidth) {
        const float centre =
            std::clamp(bounds.x + fill, bounds.x + d / 2, bounds.x + bounds.width - d / 2);
        painter.paint_quad(ui::Quad::filled({centre - d / 2, c - d / 2, d, d}, d / 2, paint.knob));
    }
}

ui::Element time_label(std::string id, std::string text, const Theme& theme) {
    return div()
        .id(std::move(id))
        .w(px(kTimeLabelWidth))
        .flex_none()
        .font_family(theme.mono_font_family)
        .text_size(kSmallText)
        .text_color(theme.dark_foreground)
        .child(ui::text(std::move(text)).whitespace_nowrap());
}

// The width of the widest of `labels` in the bar's small text.
float widest_label(const Theme& theme, std::initializer_list<std::string_view> labels) {
    ui::TextStyle style;
    style.family = theme.font_family;
    style.size = kSmallText;
    float widest = 0;
    for (const std::string_view label : labels)
        widest = std::max(widest, ui::ShapedLine::shape(style, std::string(label)).width());
    return std::ceil(widest);
}

// A button of the bar whose label changes (Play and Pause, the speed, the sleep timer): the label
// keeps the width of the widest it usually shows, so that nothing beside it moves when it
// changes.
ui::Element steady_button(std::string id, std::optional<Icon> icon, std::string label,
                          float label_width, std::string_view key, const Theme& theme) {
    return detail_button(std::move(id), icon, "", "", theme)
        .child(div()
                   .id("steady-label")
                   .min_w(px(label_width))
                   .child(ui::text(std::move(label)).whitespace_nowrap()))
        .child(key_cap(key, theme, false));
}

// The bar's row: the same strip whether it shows the player or an offer.
ui::Element bar_row(std::string id, const Theme& theme) {
    return div()
        .id(std::move(id))
        .flex_row()
        .flex_none()
        .items_center()
        .gap(10)
        .h(px(56))
        .p_x(12)
        .bg(theme.dark_background)
        .border_t(1)
        .border_color(theme.border);
}

// What the window draws of a snapshot as it plays: alike pictures look alike.
struct PlaybackPicture {
    // The player bar's alone: the elapsed second, how many device pixels of the seek bar are
    // filled (the position itself while the bar has not been laid out) and the sleep countdown's
    // second.
    std::uint64_t shown_second = 0;
    std::uint64_t seek_pixels = 0;
    std::optional<std::uint64_t> sleep_second;
    // Drawn elsewhere too: the snapshot without what moves as it plays; the chapter the bar's
    // state line names, the one the chapters list marks and the transcript row being heard; and
    // the position the library holds as the episode's row and the detail show it (its text and
    // the device pixels of their progress bars filled).
    player::Playback still;
    std::size_t chapters_started = 0;
    std::optional<std::size_t> chapter;
    std::optional<std::size_t> transcript_row;
    ProgressLabel listened;
    std::uint64_t row_progress_pixels = 0;
    std::uint64_t detail_progress_pixels = 0;

    bool bar_alike(const PlaybackPicture& o) const {
        return shown_second == o.shown_second && seek_pixels == o.seek_pixels &&
               sleep_second == o.sleep_second;
    }
    bool rest_alike(const PlaybackPicture& o) const {
        return still == o.still && chapters_started == o.chapters_started && chapter == o.chapter &&
               transcript_row == o.transcript_row && listened == o.listened &&
               row_progress_pixels == o.row_progress_pixels &&
               detail_progress_pixels == o.detail_progress_pixels;
    }
};

// Where the picture is drawn: the seek bar's width in device pixels (none before it is laid out),
// the display's scale, the playing episode's row in the lists and whether the detail shows it.
struct PictureFrame {
    std::optional<float> seek_width;
    float scale = 1;
    const core::EpisodeListing* listed = nullptr;
    bool in_detail = false;
};

std::uint64_t filled_pixels(float fraction, float width) {
    return static_cast<std::uint64_t>(std::floor(std::clamp(fraction, 0.0f, 1.0f) * width));
}

// `shown`: the position the bar shows (a drag's place while the seek bar is dragged).
PlaybackPicture picture_of(const player::Playback& state, std::uint64_t shown,
                           const PictureFrame& frame, const DetailState& detail) {
    PlaybackPicture picture;
    picture.shown_second = shown / 1000;
    if (!frame.seek_width) {
        picture.seek_pixels = shown;
    } else if (const auto duration = shown_duration_ms(state)) {
        const double fraction =
            std::clamp(static_cast<double>(shown) / static_cast<double>(*duration), 0.0, 1.0);
        picture.seek_pixels = static_cast<std::uint64_t>(std::floor(fraction * *frame.seek_width));
    }
    if (state.sleep && state.sleep->remaining_ms)
        picture.sleep_second = (*state.sleep->remaining_ms + 999) / 1000;
    picture.still = state;
    picture.still.position_ms = 0;
    picture.still.stored_position_ms.reset();
    if (picture.still.sleep) picture.still.sleep->remaining_ms.reset();
    if (!state.episode_id) return picture;
    const auto position = static_cast<std::int64_t>(state.position_ms);
    const auto& chapters = loaded_chapters(detail, *state.episode_id);
    picture.chapters_started = chapters_started(chapters, position);
    picture.chapter = core::chapters::chapter_position(chapters, position).current;
    const auto held = detail.transcripts().find(*state.episode_id);
    if (held != detail.transcripts().end() && held->second) {
        if (const auto* rows = std::get_if<std::vector<core::transcripts::TranscriptParagraph>>(
                &held->second->content)) {
            picture.transcript_row = transcript_row_heard(*rows, position);
        }
    }
    if (frame.listed) {
        picture.listened = listened_progress(*frame.listed, state);
        if (auto* text = std::get_if<ProgressLabel::Text>(&picture.listened.value);
            text && text->fraction) {
            picture.row_progress_pixels =
                filled_pixels(*text->fraction, kRowProgressWidth * frame.scale);
            if (frame.in_detail) {
                picture.detail_progress_pixels =
                    filled_pixels(*text->fraction, kDetailProgressWidth * frame.scale);
            }
            text->fraction.reset();
        }
    }
    return picture;
}

}  // namespace

std::optional<std::uint64_t> shown_duration_ms(const player::Playback& playback) {
    if (!playback.duration_ms || *playback.duration_ms == 0) return std::nullopt;
    return std::max(*playback.duration_ms, playback.position_ms);
}

std::optional<std::int64_t> listened_length_ms(const core::EpisodeListing& episode,
                                               const player::Playback& playback) {
    std::optional<std::int64_t> duration = episode.duration_ms;
    // The snapshot's length is the record's until the engine reports the file's own.
    if (playback.episode_id == episode.id && playback.duration_ms && *playback.duration_ms > 0)
        duration =
            static_cast<std::int64_t>(std::min<std::uint64_t>(*playback.duration_ms, INT64_MAX));
    if (!duration || *duration <= 0) return std::nullopt;
    return duration;
}

ProgressLabel listened_progress(const core::EpisodeListing& episode,
                                const player::Playback& playback) {
    if (playback.episode_id != episode.id) return progress_label(episode);
    const auto position = playback.stored_position_ms
                              ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                    *playback.stored_position_ms, INT64_MAX))
                              : episode.position_ms;
    return progress_label(episode, position, listened_length_ms(episode, playback));
}

PlayerRoom::Redraw PlayerRoom::playback_redraw(const player::Playback& before,
                                               const player::Playback& after) const {
    PictureFrame frame;
    frame.scale = window_.scale_factor();
    if (const std::optional<ui::Bounds>& bounds = *playback_.seek_bar_bounds())
        frame.seek_width = bounds->width * frame.scale;
    if (after.episode_id) {
        frame.listed = lists_.episodes().find(*after.episode_id);
        frame.in_detail = lists_.selected_episode() == after.episode_id;
    }
    const auto drag = playback_.seek_drag();
    const PlaybackPicture was =
        picture_of(before, drag.value_or(before.position_ms), frame, *detail_);
    const PlaybackPicture now =
        picture_of(after, drag.value_or(after.position_ms), frame, *detail_);
    if (!now.rest_alike(was)) return Redraw::Window;
    if (!now.bar_alike(was)) return Redraw::PlayerBar;
    return Redraw::Nothing;
}

void PlayerRoom::notify_player_bar() {
    window_.request_render_of("player-bar");
}

std::string PlayerRoom::player_state_line() const {
    if (playback_.playback().error) return *playback_.playback().error;
    std::string line = playback_.playback().loading    ? "Loading\u2026"
                       : playback_.playback().finished ? "Finished"
                       : playback_.playback().paused   ? "Paused"
                                                       : "Playing";
    std::optional<std::string> detail_text;
    if (playback_.playback().episode_id) {
        const auto& chapters = loaded_chapters(*detail_, *playback_.playback().episode_id);
        const std::size_t started =
            chapters_started(chapters, static_cast<std::int64_t>(playback_.playback().position_ms));
        if (started > 0) {
            std::string title = chapters[started - 1].title;
            const auto first = title.find_first_not_of(" \t\r\n");
            const auto last = title.find_last_not_of(" \t\r\n");
            title =
                first == std::string::npos ? std::string() : title.substr(first, last - first + 1);
            if (!title.empty()) detail_text = std::move(title);
        }
        if (!detail_text) {
            if (const auto* episode = lists_.episodes().find(*playback_.playback().episode_id))
                detail_text = episode->show_title;
        }
    }
    if (detail_text) line = fmt::format("{} \u00b7 {}", line, *detail_text);
    if (playback_.playback_library_id() &&
        *playback_.playback_library_id() != settings_.current_library_id()) {
        for (const auto& entry : settings_.libraries().libraries) {
            if (entry.id == *playback_.playback_library_id())
                line = fmt::format("{} \u00b7 {}", line, entry.name);
        }
    }
    return line;
}

void PlayerRoom::toggle_sleep_timer_menu(ui::Point anchor) {
    if (overlays_.context_menu() &&
        std::holds_alternative<SleepTimerMenu>(overlays_.context_menu()->target)) {
        desktop_.overlays_room().close_menu();
        desktop_.notify();
        return;
    }
    if (!playback_.playback().episode_id || playback_.playback().finished) return;
    desktop_.overlays_room().open_menu(ContextMenu{SleepTimerMenu{}, anchor, 0});
    const auto items = desktop_.shell_room().context_menu_items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].current && !items[i].is_separator()) {
            desktop_.overlays_room().highlight_menu_item(i);
            break;
        }
    }
    desktop_.notify();
}

// With nothing loaded here: the bar that offers what another device plays or played last.
ui::Element PlayerRoom::render_handoff_offer(
    const core::sync_client::handoff::NowPlaying& offer) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const std::string text =
        fmt::format("{} \u00b7 {} \u00b7 {}", offer.device.name, offer.episode.title,
                    clock_text(static_cast<std::int64_t>(offer.position_ms)));
    return bar_row("player-bar", settings_.theme())
        .child(div()
                   .id("player-offer")
                   .flex_1()
                   .min_w_0()
                   .text_size(kTitleSize)
                   .text_color(settings_.theme().foreground)
                   .child(ui::text(text).truncate()))
        .child(detail_button("continue-here", Icon::Play, "Continue here", "", settings_.theme())
                   .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
                       context.stop_propagation();
                       if (const auto desktop = weak.lock()) desktop->sync_room().continue_here();
                   }));
}

// The state line as a screen reader says it: the episode's title after the state ("Paused ·
// Harbour at dawn · Coastal Hours"), since the title beside it on screen is not part of it.
std::string PlayerRoom::spoken_player_state(const player::Playback& state) const {
    std::string line = player_state_line();
    if (state.error || state.title.empty()) return line;
    const std::size_t dot = line.find(" \u00b7 ");
    const std::string head = line.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : line.substr(dot);
    return fmt::format("{} \u00b7 {}{}", head, state.title, rest);
}

// What plays: artwork, title and state line; a click selects it.
ui::Element PlayerRoom::render_now_playing(const player::Playback& state) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const core::EpisodeListing* record = lists_.episodes().find(*state.episode_id);
    std::optional<std::string> artwork;
    if (record) {
        const float factor = std::isfinite(lists_.scale_factor()) && lists_.scale_factor() > 0
                                 ? lists_.scale_factor()
                                 : 1.0f;
        const auto pixels = std::max<std::uint32_t>(
            1, static_cast<std::uint32_t>(std::ceil(kArtworkSize * factor)));
        if (const auto path =
                core::artwork::best_artwork_path(record->artwork_path.optional(), pixels))
            artwork = path->string();
    }
    return div()
        .id("player-now-playing")
        .flex_row()
        .items_center()
        .gap(10)
        .flex_grow(1)
        .max_w(px(kNowPlayingMaxWidth))
        .min_w_0()
        .flex_shrink()
        .cursor_pointer()
        .child(artwork_image(artwork, settings_.theme(), kArtworkSize, kArtworkIconSize))
        .child(div()
                   .flex_col()
                   .min_w_0()
                   .flex_1()
                   .gap(2)
                   .child(div()
                              .text_size(kTitleSize)
                              .text_color(settings_.theme().foreground)
                              .child(ui::text(state.title).truncate()))
                   .child(div()
                              .id("player-state")
                              .accessible_role(ui::AccessibleRole::Status)
                              .accessible_name(spoken_player_state(state))
                              .text_size(kSmallText)
                              .text_color(settings_.theme().dark_foreground)
                              .child(ui::text(player_state_line()).truncate())))
        .on_click([weak](const ui::ClickEvent&, ui::EventContext& context) {
            const auto desktop = weak.lock();
            if (!desktop || !desktop->playback_state().playback().episode_id) return;
            desktop->shell_room().select_playing_episode();
            desktop->focus_state().focus_handle().focus(context.window());
        });
}

// The seek bar; with a known length a press starts a drag.
ui::Element PlayerRoom::render_seek_bar(std::uint64_t shown,
                                        std::optional<std::uint64_t> duration_ms) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const bool has_duration = duration_ms.has_value();
    SeekBarPaint paint{
        has_duration,
        duration_ms.value_or(0),
        shown,
        settings_.theme().foreground.opacity(settings_.theme().is_dark ? 0.14f : 0.16f),
        settings_.theme().accent,
        settings_.theme().foreground,
        playback_.seek_drag().has_value()};
    ui::Element seek_bar =
        ui::canvas(
            [paint](const ui::Bounds& bounds, ui::Painter& painter) {
                paint_seek_bar(paint, bounds, painter);
            },
            [cell = playback_.seek_bar_bounds()](const ui::Bounds& bounds) { *cell = bounds; })
            .id("seek-bar")
            .h(px(kSeekBarHeight))
            .flex_basis(px(kSeekBarBasis))
            .flex_grow(kSeekBarGrowth)
            .flex_shrink(kSeekBarShrink)
            .min_w(px(kSeekBarMinWidth))
            .cursor_pointer()
            .accessible_role(ui::AccessibleRole::Slider)
            .accessible_name("Position");
    if (has_duration) {
        // A reader moves it as a drag would end: the player seeks there.
        seek_bar.accessible_value(
            {static_cast<double>(shown) / 1000.0, 0, static_cast<double>(*duration_ms) / 1000.0,
             15},
            [weak](double seconds, ui::Window&) {
                if (const auto desktop = weak.lock()) {
                    desktop->player_room().seek_to(static_cast<std::int64_t>(seconds * 1000.0));
                    desktop->notify();
                }
            });
    }
    if (has_duration) {
        seek_bar.on_mouse_down(ui::MouseButton::Left,
                               [weak](const ui::MouseDownEvent& event, ui::EventContext&) {
                                   if (const auto desktop = weak.lock())
                                       desktop->player_room().begin_seek_drag(event.position.x);
                               });
    }
    return seek_bar;
}

std::optional<ui::Element> PlayerRoom::render_player_bar() const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    if (!playback_.playback().episode_id) {
        // Nothing loaded here: offer what another device plays or played last.
        const core::sync_client::handoff::NowPlaying* offer = desktop_.sync_room().handoff_offer();
        if (!offer) return std::nullopt;
        return render_handoff_offer(*offer);
    }
    const player::Playback state = playback_.playback();
    const auto stop_then = [weak](auto action) {
        return [weak, action](const ui::ClickEvent&, ui::EventContext& context) {
            context.stop_propagation();
            if (const auto desktop = weak.lock()) action(*desktop);
        };
    };

    const bool show_play = state.paused || state.finished;
    const Theme& theme = settings_.theme();
    ui::Element pause =
        steady_button("pause", show_play ? Icon::Play : Icon::Pause, show_play ? "Play" : "Pause",
                      widest_label(theme, {"Play", "Pause"}), "Space", theme)
            .on_click(stop_then([](Desktop& d) { d.player_room().toggle_play_pause(); }));

    // The seek bar and its times; a drag shows the picked place instead of the snapshot's.
    const std::optional<std::uint64_t> duration = shown_duration_ms(state);
    const std::uint64_t shown = playback_.seek_drag().value_or(state.position_ms);
    ui::Element sleep_button =
        steady_button("sleep-timer", std::nullopt, sleep_timer_label(state.sleep),
                      widest_label(theme, {"Sleep timer", "Sleep timer: 00:00"}), "z", theme)
            .on_click([weak](const ui::ClickEvent& event, ui::EventContext& context) {
                context.stop_propagation();
                if (const auto desktop = weak.lock())
                    desktop->player_room().toggle_sleep_timer_menu(event.down.position);
            });

    return bar_row("player-bar", settings_.theme())
        .child(render_now_playing(state))
        .child(detail_button("back", Icon::SkipBack, "15s", "\u2190", settings_.theme())
                   .accessible_name("Skip back 15 seconds")
                   .on_click(stop_then([](Desktop& d) { d.player_room().skip_back(); })))
        .child(std::move(pause))
        .child(detail_button("forward", Icon::SkipForward, "30s", "\u2192", settings_.theme())
                   .accessible_name("Skip forward 30 seconds")
                   .on_click(stop_then([](Desktop& d) { d.player_room().skip_forward(); })))
        .child(time_label("player-elapsed", clock_text(static_cast<std::int64_t>(shown)),
                          settings_.theme()))
        .child(render_seek_bar(shown, duration))
        .child(time_label("player-duration",
                          duration ? clock_text(static_cast<std::int64_t>(*duration)) : "\u2014",
                          settings_.theme()))
        .child(steady_button("speed", std::nullopt, speed_text(state.speed),
                             widest_label(theme, {"1.25\u00d7"}), "]", theme)
                   .accessible_name("Speed " + speed_text(state.speed))
                   .on_click(stop_then([](Desktop& d) { d.player_room().step_speed(true); })))
        .child(std::move(sleep_button));
}

}  // namespace quillora::desktop
