#pragma once

// The episode row of the main pane's lists and of the show preview page, and the small facts it
// shows: how far an episode has been listened to, and times as clock texts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "quillora/core/episodes/episode.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/events.hpp"

namespace quillora::desktop {

// A millisecond count as a clock: "m:ss" below an hour ("0:07", "59:59"), else "h:mm:ss"
// ("1:02:03"). Every part is truncated; a negative count reads as 0.
std::string clock_text(std::int64_t milliseconds);

// How far an episode has been listened to.
struct ProgressLabel {
    // Marked played.
    struct Played {
        bool operator==(const Played&) const = default;
    };
    // Not played and no saved position.
    struct NotStarted {
        bool operator==(const NotStarted&) const = default;
    };
    // Part-listened: "{} min left" with the listened fraction (0 to 1) when the duration is
    // known, else "At {clock}" without one.
    struct Text {
        std::string text;
        std::optional<float> fraction;
        bool operator==(const Text&) const = default;
    };

    std::variant<Played, NotStarted, Text> value;

    bool operator==(const ProgressLabel&) const = default;
};

ProgressLabel progress_label(const core::EpisodeListing& episode);
// The width of a row's progress track (logical pixels), and the widest the detail's grows to.
inline constexpr float kRowProgressWidth = 36;
inline constexpr float kDetailProgressWidth = 420;
// The same with the episode's listening position taken to be `position_ms`.
ProgressLabel progress_label(const core::EpisodeListing& episode, std::int64_t position_ms);
// The same with its length taken to be `duration_ms` (none or 0 or below: not known).
ProgressLabel progress_label(const core::EpisodeListing& episode, std::int64_t position_ms,
                             std::optional<std::int64_t> duration_ms);

// How a row lays out its parts; every form shows the same things. The list picks one form for
// all its rows from the width it has (`episode_row_form`), and its row height with it.
enum class EpisodeRowForm : std::uint8_t {
    // Title, show line, meta line and summary one under the other (118 px): a narrow column
    // with show lines, and the show preview page.
    Stacked,
    // Title; one line with the show, the date, the length, the progress and the badges; the
    // summary (80 px).
    Compact,
    // The title over that line, and the summary beside them (64 px): a wide list.
    Wide,
};

// The height of a row of that form, its separator line included.
float episode_row_height(EpisodeRowForm form);
// The widest a list's rows put to use: the wide form's title column and the summary at its
// measure beside it. A list column given more leaves it unused.
float episode_list_widest();
// The form for the rows of a list `list_width` pixels wide, with or without show lines.
EpisodeRowForm episode_row_form(float list_width, bool show_show_line);

// What the caller decides about one row.
struct EpisodeRowOptions {
    // An image file already cached, shown instead of the episode's own artwork.
    std::optional<std::string> artwork_override;
    // The row's element id.
    std::string id;
    bool selected = false;
    // A second line with the show's title.
    bool show_show_line = true;
    // A row of the show preview page: no download or cloud badge, no new or finished mark and no
    // dimming of archived episodes.
    bool preview = false;
    EpisodeRowForm form = EpisodeRowForm::Stacked;
};

// What a row's clicks do; each handler knows its episode.
using RowHandler = std::function<void(ui::EventContext&)>;

struct EpisodeRowListeners {
    RowHandler row_click;
    RowHandler play;
    RowHandler queue;
};

// A small bordered button with an icon and a label. A left press on it stops there, so the row
// under it never hears it; a click runs `handler`.
ui::Element row_button(const Theme& theme, std::string id, Icon icon, std::string label,
                       RowHandler handler);

}  // namespace quillora::desktop
