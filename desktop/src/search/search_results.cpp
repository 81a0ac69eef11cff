// The search results in the main pane: library hits grouped by where they matched, the podcast
// directory's answer with its progress and failure lines, and the collapsible group of hits
// found only in episode notes. The view keeps no state: the rows are rebuilt from the search on
// every frame, in the order their item indices count, so a selected row can be scrolled to.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "library/library_room.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "search_room.hpp"
#include "search_style.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;
using ui::px;

constexpr float kArtwork = 44.0f;
constexpr float kArtworkIcon = 16.0f;

// Wraps a change to the desktop as a click listener. It holds a weak pointer, so a listener stored
// in an element does not keep the desktop alive, and a click that arrives after the desktop is
// gone changes nothing. Pass stop as true for a button inside a clickable row; otherwise one click
// would run the row's listener as well.
template <typename Change>
ui::ClickListener on_desktop(std::weak_ptr<Desktop> weak, bool stop, Change change) {
    return [weak, stop, change](const ui::ClickEvent&, ui::EventContext& context) {
        if (stop) context.stop_propagation();
        const auto desktop = weak.lock();
        if (!desktop) return;
        change(*desktop, context);
        desktop->notify();
    };
}

// A header line of a section, with an optional muted label after it.
ui::Element section_header(const Theme& theme, std::string title, std::string label = {}) {
    ui::Element header = div()
                             .flex_row()
                             .items_center()
                             .gap(8)
                             .p_x(16)
                             .pt(14)
                             .pb(6)
                             .text_size(11)
                             .text_color(theme.dark_foreground)
                             .accessible_role(ui::AccessibleRole::Heading)
                             .child(ui::text(std::move(title)));
    if (!label.empty())
        header.child(div().text_color(theme.muted).child(ui::text(std::move(label))));
    return header;
}

// A status line of the directory section, with its icon.
ui::Element status_line(const Theme& theme, std::optional<Icon> icon, std::string text) {
    ui::Element line = div()
                           .flex_row()
                           .items_center()
                           .gap(8)
                           .p_x(16)
                           .p_y(8)
                           .text_size(theme.metric(metric::text_small))
                           .text_color(theme.light_foreground);
    if (icon) line.child(icon_svg(*icon, theme.dark_foreground, 16));
    // The text takes the remaining width, and a minimum width of zero lets it shrink below its
    // natural size instead of pushing the line wider.
    return std::move(line).child(div().flex_1().min_w_0().child(ui::text(std::move(text))));
}

std::optional<std::string> as_text(const std::optional<std::filesystem::path>& path) {
    if (!path) return std::nullopt;
    return path->string();
}

}  // namespace

// Converts points to whole pixels. Rounding up keeps the result from falling short of the drawn
// size: 44 points at scale 2 give 88, and at scale 1.3 give 58, from 57.2. A scale that is zero,
// negative, infinite or not a number counts as 1, and the result is at least 1.
std::uint32_t search_artwork_pixels(float points, float scale) {
    if (!std::isfinite(scale) || scale <= 0) scale = 1;
    return static_cast<std::uint32_t>(std::max(1.0f, std::ceil(points * scale)));
}

// The caller adds the content and the click listener. The left border is equally wide in both
// states and only its colour changes, so moving the selection does not shift the content.
ui::Element search_row_frame(const Theme& theme, std::string id, bool selected) {
    ui::Element row = div()
                          .id(std::move(id))
                          .flex_row()
                          .items_center()
                          .gap(12)
                          .p_x(16)
                          .p_y(6)
                          .border_l(2)
                          .cursor_pointer()
                          // One item of the results (or the palette's) list; the keys act on the
                          // selected one.
                          .accessible_role(ui::AccessibleRole::ListItem)
                          .accessible_selected(selected)
                          .accessible_current(selected);
    if (selected) {
        return std::move(row).bg(theme.accent_tint).border_color(theme.accent);
    }
    // Only an unselected row gets a hover background; on the selected one it would replace the
    // accent tint.
    return std::move(row)
        .border_color(theme.foreground_clear)
        .hover(ui::StyleRefinement().bg(theme.foreground_04));
}

ui::Element search_button(const Theme& theme, std::string id, Icon icon, std::string label) {
    ButtonStyle style;
    style.padding_y = 4;
    style.radius = 5;
    style.border_width = 1;
    style.border_color = theme.border;
    style.text_color = theme.foreground;
    style.hover = ui::StyleRefinement().bg(theme.foreground_09);
    style.icon_color = theme.foreground;
    return button(theme, style, std::move(id), icon, std::move(label));
}

// Draws one hit for either the title rows or the notes rows. The selection index is compared with
// the search's current selection. The row key goes into the ids of both the row and its button, so
// it must be unique within the list; the callers pass keys such as "title-3" or "notes-3" for hit
// 3.
ui::Element SearchRoom::render_library_hit(const core::LibraryHit& hit, std::size_t selection_index,
                                           const std::string& row_key) const {
    const Theme& t = settings_.theme();
    const bool selected =
        search_.search_rows_present() && search_.search_selected() == selection_index;
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // The listeners run later, when this hit may have been replaced, so they hold a copy of the
    // episode and not a reference. The row and its Open button share the same action, and the
    // button stops the click so that the episode is not revealed twice.
    const core::EpisodeListing episode = hit.episode;
    const auto reveal = [episode](Desktop& d, ui::EventContext& context) {
        d.library_room().reveal_episode(episode);
        d.focus_state().focus_handle().focus(context.window());
    };
    const auto artwork =
        core::artwork::best_artwork_path(hit.episode.artwork_path.optional(),
                                         search_artwork_pixels(kArtwork, lists_.scale_factor()));
    ui::Element lines =
        div()
            .flex_col()
            .flex_1()
            .min_w_0()
            .gap(2)
            .child(div()
                       .text_size(t.metric(metric::text_body))
                       .text_color(t.foreground)
                       .truncate()
                       .child(ui::text(hit.episode.title)))
            .child(div()
                       .text_size(12)
                       .text_color(t.dark_foreground)
                       .truncate()
                       .child(ui::text(fmt::format("{} \u00b7 {}", hit.episode.show_title,
                                                   core::matched_field_label(hit.matched_field)))));
    if (hit.snippet) {
        lines.child(div()
                        .text_size(12)
                        .text_color(t.light_foreground)
                        .line_clamp(2)
                        .child(ui::text(*hit.snippet)));
    }
    return search_row_frame(t, fmt::format("library-hit-{}", row_key), selected)
        .accessible_name(hit.episode.title)
        .accessible_description(fmt::format("{}, {}", hit.episode.show_title,
                                            core::matched_field_label(hit.matched_field)))
        .on_click(on_desktop(weak, false, reveal))
        .child(artwork_image(as_text(artwork), t, kArtwork, kArtworkIcon))
        .child(std::move(lines))
        .child(search_button(t, fmt::format("library-open-{}", row_key), Icon::Play, "Open")
                   .accessible_name(fmt::format("Open {}", hit.episode.title))
                   .on_click(on_desktop(weak, true, reveal)));
}

// Draws the directory result at the position in the row's value. It returns nothing when there is
// no search, the row is of another kind or the value lies past the end of the results, so a stale
// row cannot read out of range.
std::optional<ui::Element> SearchRoom::render_directory_row(const SearchRow& row) const {
    if (!search_.search() || row.kind != SearchRow::Directory ||
        row.value >= search_.search()->directory_results.size()) {
        return std::nullopt;
    }
    const Theme& t = settings_.theme();
    const core::directory::SearchResult& result = search_.search()->directory_results[row.value];
    const std::size_t index = row.value;
    const bool selected =
        search_.search_rows_present() && search_.search_selected() == row.selection_index;
    // The feed URL links a result to a subscription; if several had the same URL, the last would
    // win. The pointer serves this call only, and the Subscribed button's listener takes a copy of
    // the id instead.
    const core::SubscriptionSummary* subscription = nullptr;
    for (const auto& s : lists_.subscriptions()) {
        if (s.feed_url == result.feed_url) subscription = &s;
    }
    // A feed that is still being added has no subscription to match, so the running refreshes are
    // looked up by its URL, the same value that the Subscribe button passes to start_feed_refresh.
    const bool subscribing = !subscription && workers_.refreshing_ids().contains(result.feed_url);
    std::weak_ptr<Desktop> weak = desktop_.weak_self();

    // A preview of the result's own artwork comes first, and the subscription's artwork is tried
    // only if there is none. With neither, artwork_image gets no path.
    std::optional<std::string> artwork;
    if (result.artwork_url) {
        if (const auto found = lists_.preview_artwork().find(*result.artwork_url);
            found != lists_.preview_artwork().end()) {
            artwork = found->second.string();
        }
    }
    if (!artwork && subscription) {
        artwork = as_text(core::artwork::best_artwork_path(
            subscription->artwork_path, search_artwork_pixels(kArtwork, lists_.scale_factor())));
    }

    // Collects whichever facts the directory gave, for example "Comedy · 1 episode" when there is
    // no release date. If there are none, the feed URL takes their place so that the line is not
    // blank.
    std::vector<std::string> facts;
    if (result.genre && !result.genre->empty()) facts.push_back(*result.genre);
    if (result.episode_count) {
        facts.push_back(*result.episode_count == 1
                            ? std::string("1 episode")
                            : fmt::format("{} episodes", *result.episode_count));
    }
    if (result.latest_release_date) {
        facts.push_back(fmt::format("Latest {}", *result.latest_release_date));
    }
    const std::string facts_line =
        facts.empty() ? result.feed_url : fmt::format("{}", fmt::join(facts, " \u00b7 "));

    ui::Element lines =
        div().flex_col().flex_1().min_w_0().gap(2).child(div()
                                                             .text_size(t.metric(metric::text_body))
                                                             .text_color(t.foreground)
                                                             .truncate()
                                                             .child(ui::text(result.title)));
    if (result.artist && !result.artist->empty()) {
        lines.child(div()
                        .text_size(12)
                        .text_color(t.light_foreground)
                        .truncate()
                        .child(ui::text(*result.artist)));
    }
    lines.child(
        div().text_size(12).text_color(t.dark_foreground).truncate().child(ui::text(facts_line)));

    ui::Element button = div();
    if (subscription) {
        const std::string id = subscription->id;
        button = search_button(t, fmt::format("search-open-{}", index), Icon::Check, "Subscribed")
                     .on_click(on_desktop(weak, true, [id](Desktop& d, ui::EventContext& c) {
                         d.library_room().reset_list_position();
                         d.library_room().open_view(View::Sources, id);
                         d.focus_state().focus_handle().focus(c.window());
                     }));
    } else {
        const std::string feed = result.feed_url;
        button = search_button(t, fmt::format("search-subscribe-{}", index),
                               subscribing ? Icon::Refresh : Icon::Plus,
                               subscribing ? "Subscribing\u2026" : "Subscribe")
                     .on_click(on_desktop(weak, true, [feed](Desktop& d, ui::EventContext& c) {
                         d.library_room().start_feed_refresh({feed}, false);
                         d.focus_state().focus_handle().focus(c.window());
                     }));
        // The key hint appears on the selected row only, as the keys act on the selection, and it
        // is left out while the feed is being added.
        if (selected && !subscribing) button.child(key_cap("s", t, false));
    }
    // The listener carries the selection index and a full copy of the result, because the search
    // may hold other results by the time of the click.
    const std::size_t selection = row.selection_index;
    return search_row_frame(t, fmt::format("search-result-{}", index), selected)
        .accessible_name(result.title)
        .accessible_description(facts_line)
        .on_click(on_desktop(weak, false,
                             [selection, preview = result](Desktop& d, ui::EventContext& c) {
                                 d.search_room().click_result(selection, preview, c.window());
                             }))
        .child(artwork_image(artwork, t, kArtwork, kArtworkIcon))
        .child(std::move(lines))
        .child(std::move(button));
}

// Whether the keyboard selection is on `row`.
bool SearchRoom::row_selected(const std::optional<SearchRow>& row) const {
    return row && search_.search_rows_present() &&
           search_.search_selected() == row->selection_index;
}

// The library section: the title matches, with the row that shows them all.
void SearchRoom::add_library_section(ui::Element& list, const SearchState& state,
                                     const SearchRows& rows) const {
    const Theme& t = settings_.theme();
    const SearchScope scope = search_.search_scope();
    // Only the Library scope reports an empty answer here. In the All scope, no title hits means
    // no section at all, not even a header, which is why rebuild_search_rows then starts its item
    // count at 0.
    if (scope == SearchScope::Library && state.library_hits.empty()) {
        list.child(status_line(t, std::nullopt,
                               fmt::format("No library matches for \"{}\".", state.query)));
        return;
    }
    if (rows.title_rows.empty()) return;
    // In the Library scope title_rows also holds the hits in notes, so the header shows the total.
    // In the All scope it shows the number of title hits, including those hidden behind the
    // show-all row.
    const std::size_t count = scope == SearchScope::Library ? rows.total : rows.title_count;
    list.child(section_header(t, fmt::format("In Library ({})", count)));
    for (const SearchRow& row : rows.title_rows) {
        if (row.kind != SearchRow::LibraryHit || row.value >= state.library_hits.size()) continue;
        list.child(render_library_hit(state.library_hits[row.value], row.selection_index,
                                      fmt::format("title-{}", row.value)));
    }
    if (!rows.show_all) return;
    list.child(search_row_frame(t, "search-show-all-title-hits", row_selected(rows.show_all))
                   .text_size(t.metric(metric::text_small))
                   .text_color(t.accent)
                   .on_click(on_desktop(desktop_.weak_self(), false,
                                        [](Desktop& desktop, ui::EventContext& c) {
                                            desktop.search_room().show_all_title_hits(c.window());
                                        }))
                   .child(ui::text(fmt::format("Show all {}", rows.title_count))));
}

// The directory section: its results, or what the search is doing or why it failed.
void SearchRoom::add_directory_section(ui::Element& list, const SearchState& state,
                                       const SearchRows& rows) const {
    const Theme& t = settings_.theme();
    // The header is added whatever the state, and below it come either the results or exactly one
    // status line. rebuild_search_rows relies on this when it numbers the notes rows, so an extra
    // line here needs an extra step there.
    list.child(section_header(t, "Podcast Directory",
                              state.directory_search_running ? "Searching\u2026" : ""));
    // The order of these tests matters. Results win over a running search, so earlier ones stay
    // visible and only the header label tells that a search is going on. A running search wins
    // over an error, so an old failure is not shown during a retry. With none of the three, the
    // line tells how to start a search.
    if (!state.directory_results.empty()) {
        for (const SearchRow& row : rows.directory_rows) {
            list.child(render_directory_row(row));
        }
    } else if (state.directory_search_running) {
        list.child(status_line(t, Icon::Search,
                               fmt::format("Searching directory for \"{}\"\u2026", state.query)));
    } else if (!state.error) {
        list.child(status_line(t, std::nullopt, "Press Enter to search the podcast directory."));
    } else {
        list.child(
            status_line(t, Icon::Alert, fmt::format("Directory search failed: {}", *state.error))
                .child(search_button(t, "retry-search", Icon::Refresh, "Retry")
                           .on_click(on_desktop(desktop_.weak_self(), true,
                                                [](Desktop& desktop, ui::EventContext&) {
                                                    desktop.search_room().retry_directory_search();
                                                }))));
    }
}

// The notes section: its header, which folds it, and the matches in episode notes.
void SearchRoom::add_notes_section(ui::Element& list, const SearchState& state,
                                   const SearchRows& rows) const {
    const Theme& t = settings_.theme();
    // The header row must exist; render_results checks that before calling. Its value is the
    // number of hits in notes, so the count is right while the group is folded too, when
    // notes_rows is empty.
    const std::size_t count = rows.notes_header->value;
    list.child(search_row_frame(t, "search-notes-toggle", row_selected(rows.notes_header))
                   .text_size(t.metric(metric::text_small))
                   .text_color(t.dark_foreground)
                   .on_click(on_desktop(desktop_.weak_self(), false,
                                        [](Desktop& desktop, ui::EventContext& c) {
                                            desktop.search_room().toggle_notes_hits(c.window());
                                        }))
                   .child(div().flex_1().child(ui::text(fmt::format(
                       "{} {} in episode notes", count, count == 1 ? "match" : "matches"))))
                   .child(div().text_color(t.accent).child(
                       ui::text(rows.notes_header->expanded ? "Hide" : "Show"))));
    for (const SearchRow& row : rows.notes_rows) {
        if (row.value >= state.library_hits.size()) continue;
        list.child(render_library_hit(state.library_hits[row.value], row.selection_index,
                                      fmt::format("notes-{}", row.value)));
    }
}

// Handles a click on a directory row outside its button. The list pane gets the keyboard and the
// row is selected before the preview is loaded, and the window focus is set last. A missing artist
// is passed on as an empty string.
void SearchRoom::click_result(std::size_t selection, const core::directory::SearchResult& result,
                              ui::Window& window) {
    desktop_.shell_room().give_keyboard_to(Pane::List);
    search_.select_row(selection, true);
    desktop_.library_room().load_show_preview(result.feed_url, result.title,
                                              result.artist.value_or(""));
    focus_.focus_handle().focus(window);
}

// No rows are added here: they appear when render_results next rebuilds the list from the search
// state. For a click, on_desktop sends the notification afterwards.
void SearchRoom::show_all_title_hits(ui::Window& window) {
    desktop_.shell_room().give_keyboard_to(Pane::List);
    search_.show_all_title_hits();
    focus_.focus_handle().focus(window);
}

// The notes rows come after their header, so folding or unfolding them leaves the selection index
// of the header and of each row above it unchanged.
void SearchRoom::toggle_notes_hits(ui::Window& window) {
    desktop_.shell_room().give_keyboard_to(Pane::List);
    search_.toggle_notes_hits();
    focus_.focus_handle().focus(window);
}

void SearchRoom::retry_directory_search() {
    (void)search_.next_edit();
    // Without a search there is no query to repeat, and the Library scope shows no directory
    // section.
    if (search_.search() && search_.search_scope() != SearchScope::Library) {
        // The query is copied, so the text stays valid even if the search it came from is replaced
        // during the run.
        run_search(std::string(search_.search()->query), true);
    }
}

ui::Element SearchRoom::render_results() const {
    // There must be a current search, because it is dereferenced without a check.
    const SearchState& state = *search_.search();
    const SearchRows rows = rebuild_search_rows(state.library_hits, state.directory_results.size(),
                                                search_.search_scope(), state.show_all_title_hits,
                                                state.show_notes_hits);
    // The section functions put their headers, status lines and rows directly into this element.
    // That keeps an item index equal to a child's position under the tracked scroll handle;
    // wrapping a section in a box of its own would break scrolling to a row.
    ui::Element list = div()
                           .id("search-results-list")
                           .accessible_role(ui::AccessibleRole::List)
                           .accessible_name("Search results")
                           .flex_col()
                           .size_full()
                           .min_h_0()
                           .pb(12)
                           .overflow_y_scroll()
                           .track_scroll(focus_.search_results_scroll());
    // The sections must follow the order in which rebuild_search_rows numbers them. The Directory
    // scope skips the library section, the Library scope returns right after it, and the All scope
    // goes on to the directory and, if there are hits in notes, to the notes section.
    if (search_.search_scope() != SearchScope::Directory) {
        add_library_section(list, state, rows);
        if (search_.search_scope() == SearchScope::Library) return list;
    }
    add_directory_section(list, state, rows);
    if (search_.search_scope() == SearchScope::All && rows.notes_header)
        add_notes_section(list, state, rows);
    return list;
}

}  // namespace quillora::desktop
