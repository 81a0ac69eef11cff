// The pane below the detail's tabs: the show notes with their links and times, the chapter list,
// or the transcript. A time in the notes, a chapter and a transcript row play the shown episode
// from there; the chapter or row being heard is marked while the episode plays here.

#include <fmt/format.h>

#include <algorithm>

#include "detail_views.hpp"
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
        row.border_color(theme.foreground_clear);
    }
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
    return "";
}

}  // namespace

ui::Element Desktop::render_detail_media(const core::EpisodeListing& episode, DetailTab tab) {
    std::weak_ptr<Desktop> weak = weak_from_this();
    const std::string& id = episode.id;
    const bool playing_here = playback.episode_id == id && !playback.finished;
    const auto position = static_cast<std::int64_t>(playback.position_ms);

    if (tab == DetailTab::Chapters) {
        const auto& chapters = loaded_chapters(detail, id);
        std::optional<std::size_t> current;
        if (playing_here) current = core::chapters::chapter_position(chapters, position).current;
        ui::Element pane = div().id("detail-chapters").flex_col().w_full().max_w(px(kPaneMaxWidth));
        if (!chapters.empty()) {
            pane.child(div()
                           .mb(8)
                           .text_size(kLabelText)
                           .text_color(theme.dark_foreground)
                           .child(ui::text(std::string(source_line(chapters.front().source)))));
        }
        for (std::size_t k = 0; k < chapters.size(); ++k) {
            const core::chapters::Chapter& chapter = chapters[k];
            const bool on = current == k;
            ui::Element row =
                timestamp_label(fmt::format("chapter-{}", k), chapter.start_ms, on, theme)
                    .child(div()
                               .flex_1()
                               .min_w_0()
                               .text_size(kBodyText)
                               .text_color(on ? theme.foreground : theme.light_foreground)
                               .child(ui::text(chapter.title.empty() ? "Untitled chapter"
                                                                     : chapter.title)));
            if (chapter.url) {
                row.child(div()
                              .id(fmt::format("chapter-link-{}", k))
                              .flex_none()
                              .text_size(kLabelText)
                              .text_color(theme.dark_foreground)
                              .hover(ui::StyleRefinement().text_color(theme.foreground))
                              .cursor_pointer()
                              .child(ui::text("Link"))
                              .on_click([weak, url = *chapter.url](const ui::ClickEvent&,
                                                                   ui::EventContext& context) {
                                  context.stop_propagation();
                                  // Only through the opener, which checks the address.
                                  if (const auto desktop = weak.lock()) desktop->url_opener(url);
                              }));
            }
            row.on_click([weak, id, start = chapter.start_ms](const ui::ClickEvent&,
                                                              ui::EventContext& context) {
                context.stop_propagation();
                if (const auto desktop = weak.lock()) desktop->play_episode_at(id, start);
            });
            pane.child(std::move(row));
        }
        return pane;
    }

    if (tab == DetailTab::Transcript) {
        ui::Element pane =
            div().id("detail-transcript").flex_col().w_full().max_w(px(kPaneMaxWidth)).gap(4);
        const auto held = detail.transcripts.find(id);
        if (held == detail.transcripts.end() || !held->second) {
            return std::move(pane).child(
                muted_text(theme, "Loading the publisher's transcript\u2026"));
        }
        const core::TranscriptResult& transcript = *held->second;
        if (const auto* failed = std::get_if<core::TranscriptFailed>(&transcript.content)) {
            return std::move(pane).child(muted_text(
                theme, fmt::format("The transcript could not be loaded. {}", failed->message)));
        }
        std::string label = fmt::format(
            "Publisher transcript ({})",
            format_label(transcript.format.value_or(core::transcripts::TranscriptFormat::Plain)));
        if (transcript.language) label = fmt::format("{} \u00b7 {}", label, *transcript.language);
        pane.child(div()
                       .mb(8)
                       .text_size(kLabelText)
                       .text_color(theme.dark_foreground)
                       .child(ui::text(std::move(label))));
        if (const auto* rows = std::get_if<std::vector<core::transcripts::TranscriptParagraph>>(
                &transcript.content)) {
            std::optional<std::size_t> current;
            if (playing_here) {
                const auto started = static_cast<std::size_t>(
                    std::upper_bound(
                        rows->begin(), rows->end(), position,
                        [](std::int64_t p, const core::transcripts::TranscriptParagraph& r) {
                            return p < r.start_ms;
                        }) -
                    rows->begin());
                if (started > 0) current = started - 1;
            }
            for (std::size_t k = 0; k < rows->size(); ++k) {
                const core::transcripts::TranscriptParagraph& row = (*rows)[k];
                const bool on = current == k;
                ui::Element column = div().flex_col().gap(2).text_size(kBodyText).text_color(
                    on ? theme.foreground : theme.light_foreground);
                if (row.speaker) {
                    column.child(div()
                                     .text_size(kSmallText)
                                     .font_weight(600)
                                     .text_color(theme.foreground)
                                     .child(ui::text(*row.speaker)));
                }
                column.child(
                    timestamp_label(fmt::format("transcript-{}", k), row.start_ms, on, theme)
                        .child(div().flex_1().min_w_0().child(ui::text(row.text)))
                        .on_click([weak, id, start = row.start_ms](const ui::ClickEvent&,
                                                                   ui::EventContext& context) {
                            context.stop_propagation();
                            if (const auto desktop = weak.lock())
                                desktop->play_episode_at(id, start);
                        }));
                pane.child(std::move(column));
            }
        } else if (const auto* lines = std::get_if<std::vector<std::string>>(&transcript.content)) {
            for (const std::string& line : *lines) {
                pane.child(div()
                               .mb(8)
                               .text_size(kBodyText)
                               .text_color(theme.light_foreground)
                               .child(ui::text(line)));
            }
        }
        return pane;
    }

    // The notes.
    const auto notes = detail_notes(episode);
    if (notes->error) {
        return muted_text(theme,
                          fmt::format("The show notes could not be read. {}", *notes->error));
    }
    if (notes->blocks.empty()) return muted_text(theme, "No show notes provided for this episode.");
    const std::optional<std::int64_t> duration =
        episode.duration_ms && *episode.duration_ms > 0 ? episode.duration_ms : std::nullopt;

    // One block of notes: its text with the links and the times that can be clicked.
    const auto note_text = [&](std::string element_id, const feed::notes::NoteBlock& block) {
        std::string text;
        std::vector<ui::TextHighlight> highlights;
        std::vector<ui::TextRange> ranges;
        std::vector<NoteTarget> targets;
        const ui::Underline underline{1, ui::Hsla(theme.dark_foreground)};
        for (const feed::notes::NoteRun& run : block.runs) {
            const std::size_t offset = text.size();
            text += run.text;
            if (run.kind == feed::notes::NoteRunKind::Link) {
                highlights.push_back(ui::highlight(offset, text.size())
                                         .with_color(theme.foreground)
                                         .with_underline(underline));
                ranges.push_back({offset, text.size()});
                targets.push_back({run.href, std::nullopt});
                continue;
            }
            for (const NoteTime& time : find_note_times(run.text, duration)) {
                highlights.push_back(ui::highlight(offset + time.start, offset + time.end)
                                         .with_color(theme.foreground)
                                         .with_weight(600)
                                         .with_underline(underline));
                ranges.push_back({offset + time.start, offset + time.end});
                targets.push_back({{}, time.position_ms});
            }
        }
        ui::Element body = div().w_full().text_size(kBodyText).text_color(theme.light_foreground);
        if (ranges.empty()) return std::move(body).child(ui::text(std::move(text)));
        return std::move(body).child(
            ui::styled_text(std::move(text), std::move(highlights))
                .id(std::move(element_id))
                .on_click_ranges(std::move(ranges), [weak, id, targets = std::move(targets)](
                                                        std::size_t index, ui::EventContext&) {
                    const auto desktop = weak.lock();
                    if (!desktop || index >= targets.size()) return;
                    const NoteTarget& target = targets[index];
                    if (target.position_ms) {
                        desktop->play_episode_at(id, *target.position_ms);
                    } else {
                        // Only through the opener, which checks the address.
                        desktop->url_opener(target.url);
                    }
                }));
    };

    ui::Element pane =
        div().id("detail-notes").flex_col().w_full().max_w(px(kPaneMaxWidth)).gap(10);
    const auto& blocks = notes->blocks;
    for (std::size_t i = 0; i < blocks.size();) {
        if (blocks[i].kind == feed::notes::NoteBlockKind::Paragraph) {
            pane.child(note_text(fmt::format("notes-{}-{}", id, i), blocks[i]));
            ++i;
            continue;
        }
        ui::Element list = div().flex_col().gap(4);
        for (std::size_t j = 0;
             i < blocks.size() && blocks[i].kind == feed::notes::NoteBlockKind::ListItem;
             ++i, ++j) {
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
                               note_text(fmt::format("notes-{}-{}", id, j), blocks[i]))));
        }
        pane.child(std::move(list));
    }
    return pane;
}

}  // namespace quillora::desktop
