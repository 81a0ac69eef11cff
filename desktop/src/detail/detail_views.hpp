#pragma once

// What the episode detail, its panes and the player bar share: the questions asked of the
// detail's chapter and transcript store, the times found in show notes, and the texts of the
// player bar. Pure functions of their arguments, so that the views, the commands and the tests
// read them alike. The time and progress texts are the episode rows' own (episode_row.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/transcripts/display.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/episode_row.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/feed/notes.hpp"
#include "quillora/player/playback.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

// The chapters of an episode when they are loaded; empty while loading, after a failure and when
// the episode has none.
const std::vector<core::chapters::Chapter>& loaded_chapters(const DetailState& media,
                                                            const std::string& episode_id);
// The tabs the detail offers for an episode: Notes; Chapters with loaded chapters; Transcript
// when the feed lists one.
std::vector<DetailTab> detail_tabs(const DetailState& media, const std::string& episode_id);
// "Notes", "Chapters" or "Transcript"; also the text form in the tab buttons' ids.
std::string_view detail_tab_name(DetailTab tab);
// How many chapters start at or before `position_ms` (the list is sorted by start).
std::size_t chapters_started(const std::vector<core::chapters::Chapter>& chapters,
                             std::int64_t position_ms);
// The transcript row being heard at `position_ms`: the last that starts at or before it (the
// rows are sorted by start); none before the first.
std::optional<std::size_t> transcript_row_heard(
    const std::vector<core::transcripts::TranscriptParagraph>& rows, std::int64_t position_ms);

// A time written in show notes: the bytes [start, end) of the text and where it points to.
struct NoteTime {
    std::size_t start = 0;
    std::size_t end = 0;
    std::int64_t position_ms = 0;

    bool operator==(const NoteTime&) const = default;
};
// The times in a plain stretch of notes that a listener can jump to. Clock times ("7:30 pm"),
// decimals ("1:23.5"), times glued to a word or a number and times past a known duration are
// left alone. `duration_ms` is the episode's length when known and above 0.
std::vector<NoteTime> find_note_times(std::string_view text,
                                      std::optional<std::int64_t> duration_ms);

// The length the player bar shows: the snapshot's duration (the episode record's until the
// engine reports the file's own), and never less than the position. Feeds often state a wrong
// length, and a place stored past it would read "1:32 of 1:00"; it reads "1:32 of 1:32" until the
// engine tells the real length. None while no length is known.
std::optional<std::uint64_t> shown_duration_ms(const player::Playback& playback);
// The length `episode`'s row and the detail header show. For the loaded episode that is the
// snapshot's duration once it is above 0 (the record's until the engine reports the length of the
// file it plays, which the loaded lists learn only when they are read again), so that the length
// and the time left agree with the player bar's; any other episode: its record's. None while no
// length above 0 is known.
std::optional<std::int64_t> listened_length_ms(const core::EpisodeListing& episode,
                                               const player::Playback& playback);
// How far `episode` has been heard, as its row and the detail header show it. For the loaded
// episode that is the place the player last stored (the loaded lists do not follow it) within
// the length the player bar shows, so that once the engine reports the file's own length the
// row, the header and the bar tell the same time left; before that, a place stored past the
// feed's length reads "0 min left", as the bar reads "1:32 of 1:32". Any other episode: its
// record's place and length.
ProgressLabel listened_progress(const core::EpisodeListing& episode,
                                const player::Playback& playback);

// The sleep-timer button's label: "Sleep timer", "Sleep timer: 12:05" while minutes run down,
// "Sleep timer: End of episode".
std::string sleep_timer_label(const std::optional<player::SleepStatus>& sleep);
// A speed in its shortest decimal form followed by "×": "1×", "1.25×", "2×".
std::string speed_text(double speed);

// A small bordered button of the detail and the player bar: an optional icon, a label and its key
// cap (none for an empty key).
ui::Element detail_button(std::string id, std::optional<Icon> icon, std::string label,
                          std::string_view key, const Theme& theme);

// A stretch of a notes block that can be clicked: a link (with its address) or a time (with the
// position it plays from), in UTF-8 byte offsets of the block's text.
struct NoteSpan {
    std::size_t start = 0;
    std::size_t end = 0;
    std::string url;
    std::optional<std::int64_t> position_ms;

    bool operator==(const NoteSpan&) const = default;
};

// A notes block as the pane shows it: its runs joined, with its links and times.
struct NoteText {
    std::string text;
    std::vector<NoteSpan> spans;

    bool operator==(const NoteText&) const = default;
};
// The text of `block` with its links and the times found in its plain runs; `duration_ms` as for
// `find_note_times`.
NoteText note_text_of(const feed::notes::NoteBlock& block, std::optional<std::int64_t> duration_ms);

// What the notes pane stacks: a paragraph alone, or list items one after another.
struct NoteGroup {
    std::size_t first = 0;  // the blocks [first, last)
    std::size_t last = 0;
    bool list = false;
};

// The notes of the shown episode, read, parsed and split into what the pane shows once when it is
// first shown, so that a frame builds only the blocks in view.
struct DetailNotes {
    std::string episode_id;
    std::string summary;
    std::optional<std::int64_t> duration_ms;
    // Which reading of the notes this is: the pane's rows are measured anew for another.
    std::uint64_t reading = 0;
    std::vector<NoteText> texts;  // one per block, in order
    std::vector<NoteGroup> groups;
    // The store could not read the episode: the pane says so.
    std::optional<std::string> error;
};

}  // namespace quillora::desktop
