// The top block of the episode detail: artwork, title and show, a line of facts (date, length,
// download), the listening progress, the episode's action buttons, the download bar and the last
// download error. It only reads state; its buttons act on the selected episode.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "detail/detail_room.hpp"
#include "detail_views.hpp"
#include "library/download_service.hpp"
#include "library/library_room.hpp"
#include "player_room.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/display_text.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

// Size in layout units, before any display scaling: render_detail_header multiplies it by the
// scale factor to pick an image, but passes it unscaled to artwork_image for the layout.
constexpr float kArtworkSize = 200;
constexpr float kArtworkIconSize = 24;

// A thin rounded track with a fill of `fraction` of its width.
ui::Element progress_bar(float fraction, float height, const Theme& theme) {
    // The track fills its parent up to kDetailProgressWidth and clips the fill to its rounded
    // ends. The clamp keeps the fill inside the track whatever the caller computed: -0.1 gives an
    // empty bar, 0.25 a quarter and 1.2 a full one.
    return div()
        .w_full()
        .max_w(px(kDetailProgressWidth))
        .h(px(height))
        .rounded_full()
        .overflow_hidden()
        .bg(theme.foreground.opacity(theme.is_dark ? 0.14f : 0.16f))
        .child(div().h_full().w(ui::frac(std::clamp(fraction, 0.0f, 1.0f))).bg(theme.accent));
}

ui::Element mono(const Theme& theme, std::string text) {
    return div().font_family(theme.mono_font_family).child(ui::text(std::move(text)));
}

// The title row: the new-episode dot or the finished mark, and the title.
ui::Element detail_title_row(const Theme& theme, const core::EpisodeListing& episode,
                             const ProgressLabel& progress) {
    // The three alternatives of the label decide the row. Played gives a check and a muted title,
    // NotStarted a dot if the episode is current, and Text (part-listened) a plain title with no
    // mark.
    const bool played = std::holds_alternative<ProgressLabel::Played>(progress.value);
    ui::Element title_row = div().flex_row().items_start().gap(8);
    // The dot marks a new episode as its row in the lists does: not started and current. An
    // archived episode has no dot, though nobody has heard it.
    if (std::holds_alternative<ProgressLabel::NotStarted>(progress.value) && episode.current) {
        // Children appear in the order they are added, so the mark has to go in before the title.
        // The row aligns its children to the top, and the margin then lowers the dot towards the
        // title's first line, where it stays when a long title wraps.
        title_row.child(div()
                            .id("detail-new-dot")
                            .mt(8)
                            .size(px(7))
                            .flex_none()
                            .rounded_full()
                            .bg(theme.accent));
    } else if (played) {
        title_row.child(div()
                            .id("detail-finished")
                            .mt(4)
                            .flex_none()
                            .child(icon_svg(Icon::Check, theme.dark_foreground, 14)));
    }
    // The title takes the width the mark leaves. Without the zero minimum width a long title could
    // hold the row open at its natural width instead of wrapping.
    title_row.child(div()
                        .id("detail-title")
                        .flex_1()
                        .min_w_0()
                        .text_size(20)
                        .text_color(played ? theme.dark_foreground : theme.foreground)
                        .child(ui::text(episode.title)));

    return title_row;
}

// The facts line: the date, the length (`length_ms`, none when unknown) and the download's
// progress or file size.
ui::Element detail_facts(const Theme& theme, const core::EpisodeListing& episode,
                         std::optional<std::int64_t> length_ms, bool active,
                         const std::optional<core::TransferProgress>& transfer,
                         const std::map<std::string, std::uint64_t>& downloaded_files) {
    // The line is built left to right, and each fact after the date brings its own separating dot.
    // A fact that is not known therefore leaves no stray separator behind.
    ui::Element facts = div()
                            .id("detail-facts")
                            .flex_row()
                            .flex_wrap()
                            .items_center()
                            .gap(8)
                            .text_size(11)
                            .text_color(theme.dark_foreground);
    // A missing date becomes an empty string, which fails the length test below and ends as "Date
    // unknown", just like a value that is too short. The length is tested before byte 10 is read.
    // UTF-8 continuation bytes have the top bits 10: a 'T' (0x54) masked with 0xC0 gives 0x40, so
    // the cut is allowed, while 0xA9 gives 0x80, so the cut would split a character and the date
    // is refused.
    const std::string& published = episode.published_at.value_or(std::string());
    // The first ten bytes are the date, unless they end inside a character.
    const bool has_date =
        published.size() >= 10 &&
        (published.size() == 10 || (static_cast<unsigned char>(published[10]) & 0xC0) != 0x80);
    if (has_date) {
        facts.child(mono(theme, published.substr(0, 10)));
    } else {
        facts.child(ui::text("Date unknown"));
    }
    if (length_ms) facts.child(ui::text("\u00b7")).child(mono(theme, clock_text(*length_ms)));
    // A running download hides the stored file's size, even while it has no progress to show yet.
    // With a known total the text reads "downloaded / total"; without one only the bytes received
    // so far are shown.
    if (active && transfer) {
        facts.child(ui::text("\u00b7"));
        facts.child(mono(theme, transfer->total
                                    ? fmt::format("{} / {}", byte_size_text(transfer->downloaded),
                                                  byte_size_text(*transfer->total))
                                    : byte_size_text(transfer->downloaded)));
    } else if (!active) {
        // The size comes from the map of downloaded files, not from the download record, so an
        // episode that is not in that map gets no "Downloaded" text whatever its record says.
        if (const auto size = downloaded_files.find(episode.id); size != downloaded_files.end()) {
            facts.child(ui::text("\u00b7"))
                .child(ui::text("Downloaded"))
                .child(mono(theme, byte_size_text(size->second)));
        }
    }

    return facts;
}

// How far the episode has been listened to: a bar when the length is known, and the text.
ui::Element detail_progress(const Theme& theme, const ProgressLabel::Text& listened) {
    ui::Element row = div().id("detail-progress").flex_row().items_center().gap(8).mt(2);
    // Without a known length there is no fraction, and the text stands alone. The wrapper may
    // shrink in a tight row, while the text keeps its width and stays on one line, so the bar is
    // what gives way.
    if (listened.fraction)
        row.child(div()
                      .w(px(kDetailProgressWidth))
                      .flex_shrink()
                      .child(progress_bar(*listened.fraction, 2, theme)));
    row.child(div()
                  .flex_none()
                  .font_family(theme.mono_font_family)
                  .text_size(11)
                  .text_color(theme.dark_foreground)
                  .child(ui::text(listened.text).whitespace_nowrap()));
    return row;
}

// The large accent button that plays (or resumes) the shown episode.
ui::Element play_selected_button(const Theme& theme, bool in_progress) {
    // Only the look is built here. The caller adds the click and the accessibility state, so a
    // button used without them does nothing. The label is "Resume" for a part-listened episode and
    // "Play" otherwise, which includes a finished one.
    return div()
        .id("play-selected")
        .flex_row()
        .flex_none()
        .items_center()
        .gap(8)
        .p_y(10)
        .p_x(22)
        .bg(theme.accent)
        .text_size(15)
        .text_color(theme.on_accent)
        .cursor_pointer()
        .hover(ui::StyleRefinement().opacity(0.9f))
        .child(icon_svg(Icon::Play, theme.on_accent, 16))
        .child(ui::text(in_progress ? "Resume" : "Play").whitespace_nowrap())
        .child(key_cap("Enter", theme, true));
}

}  // namespace

// Builds the row of buttons from the state at render time; the labels and the values to be written
// are fixed then. The target is not: each click looks up the selected episode when it happens. The
// given episode therefore decides what the buttons say, and the selection decides what they act
// on, so the two must be the same episode.
ui::Element DetailRoom::render_detail_actions(const core::EpisodeListing& episode, bool played,
                                              bool in_progress) const {
    // The click handlers hold the desktop weakly. They neither keep it alive nor use it after it
    // is gone: a click that comes too late fails to lock and does nothing.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    const bool active = workers_.downloading_ids().contains(episode.id);
    const auto record = lists_.downloads().find(episode.id);
    // Used only to word the download button: "Retry download" after a failure, "Download"
    // otherwise.
    const bool failed =
        record != lists_.downloads().end() && record->second.status == core::DownloadStatus::Failed;
    // The actions act on the selected episode.
    const auto with_selected = [weak](auto action) {
        // Stopping the event first keeps the click from also reaching elements around the button,
        // even when there turns out to be nothing to act on. With no selection the click is
        // dropped without a redraw.
        return [weak, action](const ui::ClickEvent&, ui::EventContext& context) {
            context.stop_propagation();
            const auto desktop = weak.lock();
            if (!desktop || !desktop->library_lists().selected_episode()) return;
            action(*desktop, *desktop->library_lists().selected_episode());
        };
    };
    // The played, current and remove-download clicks: shown at once and written on the person's
    // writer; the lists are read again once it is stored.
    const auto person_change = [weak](auto change) {
        return [weak, change](const ui::ClickEvent&, ui::EventContext& context) {
            context.stop_propagation();
            const auto desktop = weak.lock();
            if (!desktop) return;
            // Unlike with_selected, a click without a selection asks for a redraw here, and no
            // change is made.
            if (!desktop->library_lists().selected_episode()) {
                desktop->notify();
                return;
            }
            // The id is copied out of the selection before the change runs, so it stays valid even
            // if the change alters the selection.
            change(*desktop, std::string(*desktop->library_lists().selected_episode()));
        };
    };
    // Each listed flag is set to what the button offers, so that a second click before the
    // first is stored undoes it rather than repeating it.
    const auto set_listed = [](const std::string& id, auto field, bool value) {
        // The field is a pointer to a member of EpisodeListing, so one helper serves both the
        // played and the current flag. It returns the patch as a callable and changes nothing
        // itself; the id, field and value are captured by copy because the callable outlives this
        // call.
        return [id, field, value](Desktop& d) {
            d.library_room().patch_listed(
                id, [field, value](core::EpisodeListing& e) { e.*field = value; });
        };
    };

    // Being queued and being saved are looked up in two separate id lists, so an episode can be
    // both, and both buttons then show a check.
    const bool queued = std::find(lists_.queue_ids().begin(), lists_.queue_ids().end(),
                                  episode.id) != lists_.queue_ids().end();
    const bool saved = std::find(lists_.saved_ids().begin(), lists_.saved_ids().end(),
                                 episode.id) != lists_.saved_ids().end();
    ui::Element actions =
        div().id("detail-actions").flex_row().flex_wrap().items_center().gap(8).pt(4);
    // The keys in the detail put a reader on its first control.
    actions.child(play_selected_button(settings_.theme(), in_progress)
                      .accessible_current(focus_.focused_pane() == Pane::Detail)
                      .on_click(with_selected([](Desktop& d, const std::string& id) {
                          d.player_room().play_episode(id);
                      })));
    // The flag given to toggle_queued_or_saved picks the list: false for the queue here, true for
    // the saved episodes below. The id is not passed on; with_selected only makes sure that
    // something is selected.
    actions.child(detail_button("queue-selected", queued ? Icon::Check : Icon::Queue,
                                queued ? "Queued" : "Queue", "q", settings_.theme())
                      .on_click(with_selected([](Desktop& d, const std::string&) {
                          d.library_room().toggle_queued_or_saved(false);
                      })));
    actions.child(detail_button("save-selected", saved ? Icon::Check : Icon::Saved,
                                saved ? "Saved" : "Save", "s", settings_.theme())
                      .on_click(with_selected([](Desktop& d, const std::string&) {
                          d.library_room().toggle_queued_or_saved(true);
                      })));
    actions.child(
        detail_button("played-selected", Icon::Check, played ? "Mark unplayed" : "Mark played", "m",
                      settings_.theme())
            .on_click(person_change([played, set_listed](Desktop& d, const std::string& id) {
                // The stored value, the listed value and the message must all describe the same
                // new state, the opposite of the one rendered. With played false, the store and
                // the listing both get true and the message is "Marked played". The id is captured
                // by copy for the store callback.
                d.library_room().write_episode_change(
                    id,
                    [id, value = !played](core::Store& store) {
                        return store.set_played(id, value);
                    },
                    set_listed(id, &core::EpisodeListing::played, !played),
                    LibraryRoom::ChangeFailure::Appends, true,
                    played ? "Marked unplayed" : "Marked played");
            })));
    const bool current = episode.current;
    actions.child(
        detail_button("current-selected", std::nullopt, current ? "Archive" : "Make current", "a",
                      settings_.theme())
            .on_click(person_change([current, set_listed](Desktop& d, const std::string& id) {
                // Same pattern as the played button, on the current flag: an episode that is
                // current offers "Archive", writes false to the store and the listing, and reports
                // "Archived".
                d.library_room().write_episode_change(
                    id,
                    [id, value = !current](core::Store& store) {
                        return store.set_episode_current(id, value);
                    },
                    set_listed(id, &core::EpisodeListing::current, !current),
                    LibraryRoom::ChangeFailure::Appends, true, current ? "Archived" : "Unarchived");
            })));
    // A running download is tested before the record, so a retry shows "Downloading…" even while
    // the record still says Failed. This state is a label with no click, so the same download
    // cannot be started again from here.
    if (active) {
        actions.child(div()
                          .id("detail-downloading")
                          .p_x(8)
                          .text_size(11)
                          .text_color(settings_.theme().dark_foreground)
                          .child(ui::text("Downloading\u2026")));
    } else if (record != lists_.downloads().end() &&
               record->second.status == core::DownloadStatus::Ready) {
        actions.child(
            detail_button("remove-download", Icon::Trash, "Remove download", "d", settings_.theme())
                .on_click(person_change(
                    [](Desktop& d, const std::string& id) { d.downloads().remove_download(id); })));
    } else {
        // Reached with no record at all and with a record in any state but Ready, as long as no
        // download is running.
        actions.child(detail_button("download-selected", Icon::Download,
                                    failed ? "Retry download" : "Download", "d", settings_.theme())
                          .on_click(with_selected([](Desktop& d, const std::string& id) {
                              d.downloads().download_and_tell(id);
                          })));
    }
    return actions;
}

// Gathers the listening and download state, picks the artwork, then fills the text column from top
// to bottom: title, show, facts, progress, actions, download bar, error. The column goes beside
// the artwork, or below it when narrow. Order matters, since children are laid out as they are
// added.
ui::Element DetailRoom::render_detail_header(const core::EpisodeListing& episode,
                                             bool narrow) const {
    const ProgressLabel progress = desktop_.player_room().listened_progress(episode);
    const bool played = std::holds_alternative<ProgressLabel::Played>(progress.value);
    // Part-listened: how far, as a text and a fraction of the length when that is known.
    const auto* listened = std::get_if<ProgressLabel::Text>(&progress.value);
    // The pointer refers into the local progress value and is null unless the episode is
    // part-listened. It is dereferenced only under this flag.
    const bool in_progress = listened != nullptr;

    // The download: active ones show their progress; others their file or their record.
    const bool active = workers_.downloading_ids().contains(episode.id);
    // Stays empty when no download runs or none of its progress is known, so the facts line and
    // the bar can both test this one value.
    std::optional<core::TransferProgress> transfer;
    if (active && workers_.download_progress())
        transfer = workers_.download_progress()->get(episode.id);
    const auto record = lists_.downloads().find(episode.id);
    const bool failed =
        record != lists_.downloads().end() && record->second.status == core::DownloadStatus::Failed;

    // Artwork.
    const float factor = std::isnormal(lists_.scale_factor()) && lists_.scale_factor() > 0
                             ? lists_.scale_factor()
                             : 1.0f;
    // The factor falls back to 1 when it is zero, negative, infinite or not a number, since
    // isnormal and the sign test reject those. Rounding up asks for an image at least as large as
    // the space it fills: 200 at a factor of 1.25 gives 250 pixels, and at 1.333 gives 267, not
    // 266.
    const auto pixels =
        std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(kArtworkSize * factor)));
    std::optional<std::string> artwork;
    if (const auto path = core::artwork::best_artwork_path(episode.artwork_path.optional(), pixels))
        artwork = path->string();

    ui::Element column = div().id("detail-text").flex_col().gap(4).min_w_0();
    if (narrow) {
        column.w_full();
    } else {
        // Beside the artwork the column takes the remaining width. The zero minimum width set
        // above lets it become narrower than its longest text.
        column.flex_1();
    }
    column.child(detail_title_row(settings_.theme(), episode, progress))
        .child(div()
                   .id("detail-show")
                   .text_size(12.5f)
                   .text_color(settings_.theme().dark_foreground)
                   .child(ui::text(episode.show_title)))
        .child(detail_facts(settings_.theme(), episode,
                            desktop_.player_room().listened_length_ms(episode), active, transfer,
                            lists_.downloaded_files()));

    if (in_progress) column.child(detail_progress(settings_.theme(), *listened));

    column.child(render_detail_actions(episode, played, in_progress));

    // The bar needs a total above zero, which also keeps the division below from dividing by zero.
    // While the size is unknown the facts line alone reports the bytes.
    if (active && transfer && transfer->total && *transfer->total > 0) {
        // The division is done in double because a float cannot hold every whole number above
        // 16,777,216, which byte counts soon pass. 30,000,000 of 120,000,000 gives 0.25; more
        // bytes than the announced total give 1.
        const float fraction =
            std::min(1.0f, static_cast<float>(static_cast<double>(transfer->downloaded) /
                                              static_cast<double>(*transfer->total)));
        column.child(div()
                         .id("detail-download-bar")
                         .w_full()
                         .mt(2)
                         .child(progress_bar(fraction, 4, settings_.theme())));
    }
    // The failed flag is tested first because it proves that the record iterator is valid; reading
    // it at the end of the map would be undefined. A failure without a message adds no line.
    if (failed && record->second.error) {
        column.child(div()
                         .id("detail-download-error")
                         .flex_row()
                         .items_center()
                         .gap(4)
                         .mt(2)
                         .text_size(11)
                         .text_color(settings_.theme().red)
                         .child(icon_svg(Icon::Alert, settings_.theme().red, 12))
                         .child(ui::text(*record->second.error)));
    }

    ui::Element header = div().id("detail-header").flex_none();
    if (narrow) {
        header.flex_col().gap(12);
    } else {
        header.flex_row().items_start().gap(16);
    }
    // The header and the finished column are moved, not copied, so nothing may be added to either
    // after this point.
    return std::move(header)
        .child(artwork_image(artwork, settings_.theme(), kArtworkSize, kArtworkIconSize))
        .child(std::move(column));
}

}  // namespace quillora::desktop
