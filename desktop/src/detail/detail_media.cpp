// The pane below the detail's tabs: the show notes with their links and times, the chapter list,
// or the transcript. A time in the notes, a chapter and a transcript row play the shown episode
// from there; the chapter or row being heard is marked while the episode plays here.

#include <fmt/format.h>

#include <algorithm>

#include "detail_room.hpp"
#include "detail_views.hpp"
#include "player_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kPaneMaxWidth = 720;
constexpr float kBodyText = 13.5f;
constexpr float kSmallText = 12.5f;
constexpr float kLabelText = 11;
constexpr float kTimeWidth = 52;

// What a click in a notes block does: open an address or play from a time.
struct NoteTarget {
    // Used only when position_ms is empty; a target with a time never opens its address.
    std::string url;
    std::optional<std::int64_t> position_ms;
};

ui::Element muted_text(const Theme& theme, std::string text) {
    return div()
        .text_size(kSmallText)
        .text_color(theme.dark_foreground)
        .child(ui::text(std::move(text)));
}

// A full-width row that starts with a time; the caller adds the rest and the click.
ui::Element timestamp_label(std::string id, std::int64_t position_ms, bool current,
                            const Theme& theme) {
    // Shared by the chapter list and the transcript. The row already shows a pointer cursor, so a
    // caller that adds no click would leave it looking clickable.
    ui::Element row = div()
                          .id(std::move(id))
                          .flex_row()
                          .w_full()
                          .items_start()
                          .gap(12)
                          .p_x(8)
                          .p_y(4)
                          .border_l(2)
                          .cursor_pointer();
    if (current) {
        row.border_color(theme.accent).bg(theme.accent_tint);
    } else {
        // The other rows keep a border of the same width in a clear colour. Without it the text
        // would shift sideways each time the mark moved to another row.
        row.border_color(theme.foreground_clear);
    }
    // The time has a fixed width and may not shrink, so the texts after it start at the same place
    // in each row, whether the time is short or long.
    return std::move(row).child(div()
                                    .w(px(kTimeWidth))
                                    .flex_none()
                                    .pt(2)
                                    .font_family(theme.mono_font_family)
                                    .text_size(kLabelText)
                                    .text_color(theme.dark_foreground)
                                    .child(ui::text(clock_text(position_ms))));
}

std::string_view format_label(core::transcripts::TranscriptFormat format) {
    using F = core::transcripts::TranscriptFormat;
    switch (format) {
        case F::WebVtt:
            return "WebVTT";
        case F::Srt:
            return "SRT";
        case F::Json:
            return "JSON";
        case F::Html:
            return "HTML";
        case F::Plain:
            return "text";
    }
    // Reached only by a value outside the listed formats. The switch has no default, so a compiler
    // that checks enum switches can point out a newly added format.
    return "text";
}

std::string_view source_line(core::chapters::ChapterSource source) {
    switch (source) {
        case core::chapters::ChapterSource::Feed:
            return "Chapters from the publisher's chapter file.";
        case core::chapters::ChapterSource::File:
            return "Chapters from the audio file.";
        case core::chapters::ChapterSource::Notes:
            return "Chapters from timestamps in the show notes.";
    }
    // Keeps the function defined for a value outside the enum; the caller then shows an empty
    // line.
    return "";
}

// What a lazy column of the detail shows: the episode, which list of rows (`list`: the transcript's
// rows in memory, or the reading of the notes) and how many. Another list measures its rows anew.
std::uint64_t rows_key(const std::string& episode_id, std::uint64_t list, std::size_t count) {
    // The parts are mixed in order, each step multiplying by 31, so swapping the list and the
    // count gives another key. For a hash h, list 2 and count 5 the key is (h * 31 + 2) * 31 + 5,
    // which is h * 961 + 67. Overflow simply wraps, as the type is unsigned. Different inputs can
    // in principle share a key.
    std::uint64_t key = std::hash<std::string>{}(episode_id);
    key = key * 31 + list;
    return key * 31 + count;
}
// Identifies rows in memory by their address, so the key stays the same from frame to frame while
// they stay where they are. The cast selects the overload above; a plain pointer argument selects
// this one.
std::uint64_t rows_key(const std::string& episode_id, const void* rows, std::size_t count) {
    return rows_key(episode_id, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(rows)),
                    count);
}

// One row of a transcript: the speaker, when named, above a line that starts with its time and
// plays the episode from there.
ui::Element transcript_row(const std::weak_ptr<Desktop>& weak, const std::string& id, std::size_t k,
                           const core::transcripts::TranscriptParagraph& row, bool on,
                           const Theme& theme) {
    // The colour set on the column is the default for the row's text; the speaker's name and the
    // time set their own.
    ui::Element column = div().flex_col().gap(2).text_size(kBodyText).text_color(
        on ? theme.foreground : theme.light_foreground);
    if (row.speaker) {
        column.child(div()
                         .text_size(kSmallText)
                         .font_weight(600)
                         .text_color(theme.foreground)
                         .child(ui::text(*row.speaker)));
    }
    // The click belongs to the timed line only, so a click on the speaker's name above it does not
    // play. The index k counts from the start of the whole transcript, not from the part in view,
    // which keeps a row's element id the same while scrolling. The start time and episode id are
    // copied into the handler, so a click does not read the row again.
    return std::move(column).child(
        timestamp_label(fmt::format("transcript-{}", k), row.start_ms, on, theme)
            .child(div().flex_1().min_w_0().child(ui::text(row.text)))
            .on_click(
                [weak, id, start = row.start_ms](const ui::ClickEvent&, ui::EventContext& context) {
                    context.stop_propagation();
                    if (const auto desktop = weak.lock())
                        desktop->player_room().play_episode_at(id, start);
                }));
}

// One block of notes: its text with the links and the times that can be clicked.
ui::Element note_text(const std::weak_ptr<Desktop>& weak, const std::string& id,
                      std::string element_id, const NoteText& block, const Theme& theme) {
    ui::Element body = div().w_full().text_size(kBodyText).text_color(theme.light_foreground);
    // A block without links or times becomes plain text, with neither the element id nor a click
    // handler.
    if (block.spans.empty()) return std::move(body).child(ui::text(block.text));
    std::vector<ui::TextHighlight> highlights;
    std::vector<ui::TextRange> ranges;
    std::vector<NoteTarget> targets;
    const ui::Underline underline{1, ui::Hsla(theme.dark_foreground)};
    // Highlights, ranges and targets are filled together, one entry for each span. A click reports
    // only the index of its range, and that index is used to look up the target, so skipping or
    // reordering entries in one list would send clicks to the wrong place.
    for (const NoteSpan& span : block.spans) {
        ui::TextHighlight mark = ui::highlight(span.start, span.end).with_color(theme.foreground);
        // Times are heavier than links; both are underlined and brighter than the text around
        // them.
        if (span.position_ms) mark.weight = 600.0f;
        highlights.push_back(std::move(mark).with_underline(underline));
        ranges.push_back({span.start, span.end});
        targets.push_back({span.url, span.position_ms});
    }
    return std::move(body).child(
        ui::styled_text(block.text, std::move(highlights))
            .id(std::move(element_id))
            .on_click_ranges(std::move(ranges), [weak, id, targets = std::move(targets)](
                                                    std::size_t index, ui::EventContext&) {
                const auto desktop = weak.lock();
                // The handler owns the targets, so it still works after the block it was built
                // from is gone. An index with no target is ignored.
                if (!desktop || index >= targets.size()) return;
                const NoteTarget& target = targets[index];
                // A time wins over an address: a span that has both plays from the time.
                if (target.position_ms) {
                    desktop->player_room().play_episode_at(id, *target.position_ms);
                } else {
                    // Only through the opener, which checks the address.
                    desktop->focus_state().open_url(target.url);
                }
            }));
}

}  // namespace

// The Chapters tab: the episode's chapters, the one playing marked; a click plays from one.
ui::Element DetailRoom::render_detail_chapters(const core::EpisodeListing& episode) const {
    // Held weakly by the row and link handlers, which do nothing once the desktop is gone.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const std::string& id = episode.id;
    // True while this episode is the loaded one, paused or not, since only the id and the finished
    // flag are tested. When it is false, no chapter is marked.
    const bool playing_here =
        playback_.playback().episode_id == id && !playback_.playback().finished;
    const auto position = static_cast<std::int64_t>(playback_.playback().position_ms);
    const auto& chapters = loaded_chapters(detail_, id);
    std::optional<std::size_t> current;
    // Looked up only for the loaded episode; the position would otherwise belong to another one
    // and mark a wrong chapter here.
    if (playing_here) current = core::chapters::chapter_position(chapters, position).current;
    ui::Element pane = div().id("detail-chapters").flex_col().w_full().max_w(px(kPaneMaxWidth));
    // The line is taken from the first chapter and stands for the whole list. The test also guards
    // front(), which is undefined on an empty list; in that case the pane is returned empty.
    if (!chapters.empty()) {
        pane.child(div()
                       .mb(8)
                       .text_size(kLabelText)
                       .text_color(settings_.theme().dark_foreground)
                       .child(ui::text(std::string(source_line(chapters.front().source)))));
    }
    for (std::size_t k = 0; k < chapters.size(); ++k) {
        const core::chapters::Chapter& chapter = chapters[k];
        // Compares an optional with an index, and an empty optional equals no index. With current
        // at 2 only the third row is marked; with none, not even row 0 is.
        const bool on = current == k;
        ui::Element row =
            timestamp_label(fmt::format("chapter-{}", k), chapter.start_ms, on, settings_.theme())
                .child(div()
                           .flex_1()
                           .min_w_0()
                           .text_size(kBodyText)
                           .text_color(on ? settings_.theme().foreground
                                          : settings_.theme().light_foreground)
                           .child(ui::text(chapter.title.empty() ? "Untitled chapter"
                                                                 : chapter.title)));
        if (chapter.url) {
            row.child(div()
                          .id(fmt::format("chapter-link-{}", k))
                          .flex_none()
                          .text_size(kLabelText)
                          .text_color(settings_.theme().dark_foreground)
                          .hover(ui::StyleRefinement().text_color(settings_.theme().foreground))
                          .cursor_pointer()
                          .child(ui::text("Link"))
                          .on_click([weak, url = *chapter.url](const ui::ClickEvent&,
                                                               ui::EventContext& context) {
                              // The link lies inside the row, which has its own click. Without
                              // this the same click would open the address and also start playback
                              // at the chapter.
                              context.stop_propagation();
                              // Only through the opener, which checks the address.
                              if (const auto desktop = weak.lock())
                                  desktop->focus_state().open_url(url);
                          }));
        }
        // The handler copies the id and start time, as the chapter reference is not valid beyond
        // this render.
        row.on_click(
            [weak, id, start = chapter.start_ms](const ui::ClickEvent&, ui::EventContext& context) {
                context.stop_propagation();
                if (const auto desktop = weak.lock())
                    desktop->player_room().play_episode_at(id, start);
            });
        pane.child(std::move(row));
    }
    return pane;
}

// The Transcript tab: the transcript's segments, the one being heard marked.
ui::Element DetailRoom::render_detail_transcript(const core::EpisodeListing& episode) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const std::string& id = episode.id;
    // The same test as for the chapters: the position below only means something for this
    // transcript when its episode is the loaded one and has not finished.
    const bool playing_here =
        playback_.playback().episode_id == id && !playback_.playback().finished;
    const auto position = static_cast<std::int64_t>(playback_.playback().position_ms);
    ui::Element pane =
        div().id("detail-transcript").flex_col().w_full().max_w(px(kPaneMaxWidth)).gap(4);
    const auto held = detail_.transcripts().find(id);
    // A missing entry and an entry without a result both count as still loading. The order
    // matters, since the entry may be read only once it is known to exist, and the result below
    // only once it is known to be set.
    if (held == detail_.transcripts().end() || !held->second) {
        return std::move(pane).child(
            muted_text(settings_.theme(), "Loading the publisher's transcript\u2026"));
    }
    const core::TranscriptResult& transcript = *held->second;
    // A failure is settled here, so what follows deals only with content: timed rows or plain
    // lines.
    if (const auto* failed = std::get_if<core::TranscriptFailed>(&transcript.content)) {
        return std::move(pane).child(
            muted_text(settings_.theme(),
                       fmt::format("The transcript could not be loaded. {}", failed->message)));
    }
    // A transcript without a stated format is labelled as plain text. With no format and the
    // language "en" the label reads "Publisher transcript (text) · en"; without a language it ends
    // after the bracket.
    std::string label = fmt::format(
        "Publisher transcript ({})",
        format_label(transcript.format.value_or(core::transcripts::TranscriptFormat::Plain)));
    if (transcript.language) label = fmt::format("{} \u00b7 {}", label, *transcript.language);
    pane.child(div()
                   .mb(8)
                   .text_size(kLabelText)
                   .text_color(settings_.theme().dark_foreground)
                   .child(ui::text(std::move(label))));
    // A transcript runs to thousands of rows: only those in view are built. The rows stay in
    // the detail store, unchanged, while the frame that this render makes is laid out.
    const auto shown = std::make_shared<const Theme>(settings_.theme());
    if (const auto* rows =
            std::get_if<std::vector<core::transcripts::TranscriptParagraph>>(&transcript.content)) {
        // The row being heard is found once for each render, not while rows are built, so the mark
        // moves only when the pane is rendered again.
        const std::optional<std::size_t> current =
            playing_here ? transcript_row_heard(*rows, position) : std::nullopt;
        // The builder runs later than this call, for the range the column asks for. It captures a
        // pointer to the rows, not a copy, and must not be kept once the stored transcript is
        // replaced. The theme is a shared copy, so the builder does not depend on the settings
        // staying unchanged.
        pane.child(ui::lazy_column(
            "detail-transcript-rows", rows->size(), 4, rows_key(id, rows->data(), rows->size()),
            [weak, id, rows, current, shown](std::size_t first, std::size_t last) {
                std::vector<ui::Element> built;
                // The range is half open: first 40 and last 43 builds rows 40, 41 and 42. The
                // indexes refer to the whole list, so they can be compared with current directly.
                for (std::size_t k = first; k < last; ++k)
                    built.push_back(transcript_row(weak, id, k, (*rows)[k], current == k, *shown));
                return built;
            }));
    } else if (const auto* lines = std::get_if<std::vector<std::string>>(&transcript.content)) {
        // Plain lines carry no times, so they get no click and no mark. The column uses the same
        // element id as the timed rows; the key, made from the address and count of the lines,
        // tells the two lists apart.
        pane.child(ui::lazy_column("detail-transcript-rows", lines->size(), 4,
                                   rows_key(id, lines->data(), lines->size()),
                                   [lines, shown](std::size_t first, std::size_t last) {
                                       std::vector<ui::Element> built;
                                       for (std::size_t k = first; k < last; ++k) {
                                           built.push_back(div()
                                                               .mb(8)
                                                               .text_size(kBodyText)
                                                               .text_color(shown->light_foreground)
                                                               .child(ui::text((*lines)[k])));
                                       }
                                       return built;
                                   }));
    }
    return pane;
}

// Chooses the pane for the tab: chapters and transcript have their own methods, and any other tab
// value shows the notes. The notes come already read and split into texts and groups, so this
// method only turns them into elements, one group at a time as it comes into view.
ui::Element DetailRoom::render_detail_media(const core::EpisodeListing& episode,
                                            DetailTab tab) const {
    if (tab == DetailTab::Chapters) return render_detail_chapters(episode);
    if (tab == DetailTab::Transcript) return render_detail_transcript(episode);
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const std::string& id = episode.id;

    // The notes.
    const auto notes = this->notes(episode);
    // The error is tested before the empty case. In the other order, notes that failed to read and
    // left no text would be reported as not provided.
    if (notes->error) {
        return muted_text(settings_.theme(),
                          fmt::format("The show notes could not be read. {}", *notes->error));
    }
    if (notes->texts.empty())
        return muted_text(settings_.theme(), "No show notes provided for this episode.");

    // A paragraph, or a run of list items; only those in view are built.
    const auto shown = std::make_shared<const Theme>(settings_.theme());
    // The column counts groups, not texts, so a run of list items is one row however long it is.
    // Five texts made of a paragraph, three items and a paragraph give three rows. The key uses
    // the reading instead of an address, so a new reading has its rows measured again even if the
    // number of groups is the same.
    return div()
        .id("detail-notes")
        .flex_col()
        .w_full()
        .max_w(px(kPaneMaxWidth))
        .child(ui::lazy_column(
            "detail-notes-blocks", notes->groups.size(), 10,
            rows_key(id, notes->reading, notes->groups.size()),
            [weak, notes, shown](std::size_t first, std::size_t last) {
                // The builder works from what it captured, the notes and the theme copy, and takes
                // the episode id from the notes. The episode passed to the render is not used
                // here, as it may be gone when the column asks for rows.
                const Theme& theme = *shown;
                const std::string& id = notes->episode_id;
                std::vector<ui::Element> built;
                for (std::size_t g = first; g < last; ++g) {
                    const NoteGroup& group = notes->groups[g];
                    // A paragraph is a group with a single text, so only its first index is read.
                    if (!group.list) {
                        built.push_back(note_text(weak, id,
                                                  fmt::format("notes-{}-{}", id, group.first),
                                                  notes->texts[group.first], theme));
                        continue;
                    }
                    ui::Element list = div().flex_col().gap(4);
                    // The end index is not part of the group: with first 1 and last 4 the items
                    // are texts 1, 2 and 3.
                    for (std::size_t i = group.first, j = 0; i < group.last; ++i, ++j) {
                        // The bullet and the text are separate children, so the wrapped lines of
                        // an item line up under its text and not under the bullet. The zero
                        // minimum width is what allows the text to wrap.
                        list.child(div()
                                       .flex_row()
                                       .items_start()
                                       .gap(8)
                                       .pl(4)
                                       .child(div()
                                                  .flex_none()
                                                  .text_size(kBodyText)
                                                  .text_color(theme.dark_foreground)
                                                  .child(ui::text("\u2022")))
                                       .child(div().flex_1().min_w_0().child(
                                           note_text(weak, id, fmt::format("notes-{}-{}", id, j),
                                                     notes->texts[i], theme))));
                    }
                    // The whole run goes in as one element, so the result holds one element for
                    // each group in the range, as the column's count expects.
                    built.push_back(std::move(list));
                }
                return built;
            }));
}

}  // namespace quillora::desktop
