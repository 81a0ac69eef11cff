// The search room's command palette: one field filters a mixed list of the application's commands,
// the subscribed shows, episodes found by a library search, a directory search, the libraries, the
// themes and the sleep-timer choices. The list is never stored: it is built afresh from the
// state whenever it is needed. The library search waits 150 ms after a change of the query and
// runs on a worker thread; its answer counts only while its generation is the palette's.

#include <fmt/format.h>

#include <algorithm>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/shortcuts/shortcuts.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/elements.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/overlays.hpp"
#include "quillora/player/sleep.hpp"
#include "search_room.hpp"
#include "search_style.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

using ui::div;

// The palette's library search waits this long for the query to rest.
constexpr auto kPaletteSearchDelay = std::chrono::milliseconds(150);
// A row: its padding, a title line and a line under it (the texts' line height is 1.618 of
// their size).
constexpr float kPaletteRowPaddingY = 6;
// Used both for the second line's text size and in palette_row_height(), so the row's height
// follows when this value changes.
constexpr float kPaletteSecondarySize = 11.5f;

// Command rows the palette leaves out: second bindings of a command listed once already, going
// back, and opening the palette itself.
constexpr Command kSkippedCommands[] = {
    Command::MoveDownJ,      Command::MoveUpK,
    Command::Back,           Command::KeyboardShortcutsSlash,
    Command::CommandPalette, Command::CommandPaletteP,
    Command::ContextMenuF10,
};

// Fills only the kind and the text. The caller adds what that kind needs when it runs, such as
// `command`, `id`, `theme`, `sleep` or `hit`.
PaletteEntry make_entry(PaletteEntry::Kind kind, std::string text) {
    PaletteEntry entry;
    entry.kind = kind;
    entry.text = std::move(text);
    return entry;
}

// Only the label is lowercased here, so `query` must already be in lower case: "Theme" would never
// be found, "theme" is.
bool contains(std::string_view label, std::string_view query) {
    return base::to_lower(label).find(query) != std::string::npos;
}

}  // namespace

// The text that palette_sort_key() compares with the query. It can differ from what the row
// displays: a new library's entry has an empty `text` and gets its words here, and an episode
// takes its title from the library hit.
std::optional<std::string> PaletteEntry::label() const {
    switch (kind) {
        case Kind::Command:
        case Kind::Show:
        case Kind::SwitchLibrary:
        case Kind::Theme:
        case Kind::SleepTimer:
            return text;
        case Kind::Episode:
            return hit ? hit->episode.title : std::string();
        // The directory row has no label of its own, because its `text` is the typed query and
        // would otherwise count as an exact match every time.
        case Kind::DirectorySearch:
            return std::nullopt;
        case Kind::NewLibrary:
            return std::string("New library");
    }
    return std::nullopt;
}

// Ranks a label against a query that is already in lower case: 0 when the label starts with it, 1
// when it occurs further in, nothing when it is absent. For "Sleep timer", "sleep" gives 0,
// "timer" gives 1 and "queue" gives no rank. An empty query matches every label with 0, which
// keeps the source order in the stable sorts below.
std::optional<std::uint8_t> query_match(std::string_view label, std::string_view query) {
    if (query.empty()) return 0;
    const std::size_t at = base::to_lower(label).find(query);
    if (at == std::string::npos) return std::nullopt;
    return at == 0 ? 0 : 1;
}

// The key is false for an entry whose whole label equals the query and true for the others. As
// false orders before true, sorting by it lifts exact matches to the top and, in a stable sort,
// leaves the rest as they were.
bool palette_sort_key(std::string_view query, const PaletteEntry& entry) {
    const auto label = entry.label();
    return !(label && base::to_lower(*label) == query);
}

// The shortcut rows that match the query, best first.
std::vector<PaletteEntry> SearchRoom::command_entries(const std::string& q) const {
    std::vector<PaletteEntry> commands;
    for (const core::shortcuts::Shortcut& row : core::shortcuts::SHORTCUTS) {
        const Command command = row.command;
        // The skipped bindings are left out before any matching, so not even an exact query brings
        // them up.
        if (std::find(std::begin(kSkippedCommands), std::end(kSkippedCommands), command) !=
            std::end(kSkippedCommands)) {
            continue;
        }
        // "Continue here" is listed only while another device offers its playback.
        if (command == Command::ContinueHere && !desktop_.sync_room().handoff_offer()) continue;
        // The words are settled before they are matched, so a state-dependent command is found by
        // what its row says now: with levelling on, "turn off" finds it and "turn on" does not.
        std::string text(row.description);
        if (command == Command::LevelSpeech) {
            text = settings_.level_speech() ? "Level speech volume: turn off"
                                            : "Level speech volume: turn on";
        }
        // The description is tried first. The group name counts only when the description does not
        // match, and 2 is added to its rank, so a group match (2 or 3) sorts behind every
        // description match (0 or 1).
        std::optional<std::uint8_t> rank = query_match(text, q);
        if (!rank) {
            if (const auto group = query_match(row.group, q)) rank = *group + 2;
        }
        if (!rank) continue;
        PaletteEntry entry = make_entry(PaletteEntry::Kind::Command, std::move(text));
        entry.detail = std::string(row.group);
        // The key cap is display only; running the entry goes by `command`.
        if (!row.label.empty()) entry.key_label = platform_key_label(row.label);
        entry.rank = *rank;
        entry.command = command;
        commands.push_back(std::move(entry));
    }
    // The sort must be stable: rows of equal rank keep the order of the shortcut table, and with
    // an empty query all ranks are 0, so the whole table order survives.
    std::stable_sort(commands.begin(), commands.end(),
                     [](const auto& a, const auto& b) { return a.rank < b.rank; });
    return commands;
}

// The subscribed shows whose titles match the query, best first.
std::vector<PaletteEntry> SearchRoom::show_entries(const std::string& q) const {
    // Only the title is matched. The author goes along as the row's detail, so typing an author's
    // name does not find a show here.
    std::vector<PaletteEntry> shows;
    for (const core::SubscriptionSummary& show : lists_.subscriptions()) {
        const auto rank = query_match(show.title, q);
        if (!rank) continue;
        PaletteEntry entry = make_entry(PaletteEntry::Kind::Show, show.title);
        entry.detail = show.author;
        entry.rank = *rank;
        // The id is what run_palette_entry() opens; the title serves only for matching and
        // display.
        entry.id = show.id;
        shows.push_back(std::move(entry));
    }
    // Titles that start with the query come before those that contain it further in; within each
    // group the subscription order stays.
    std::stable_sort(shows.begin(), shows.end(),
                     [](const auto& a, const auto& b) { return a.rank < b.rank; });
    return shows;
}

// The libraries to switch to, and a new one.
void SearchRoom::add_library_entries(const std::string& q,
                                     std::vector<PaletteEntry>& entries) const {
    // Shared by both kinds of library below. The match runs over the whole label, prefix included,
    // so "switch" lists every library and a part of a name narrows the list.
    const auto add_library = [&](const std::string& id, const std::string& name) {
        std::string label = fmt::format("Switch library: {}", name);
        if (!q.empty() && !contains(label, q)) return;
        PaletteEntry entry = make_entry(PaletteEntry::Kind::SwitchLibrary, std::move(label));
        entry.id = id;
        entries.push_back(std::move(entry));
    };
    for (const core::LibraryEntry& library : settings_.libraries().libraries)
        add_library(library.id, library.name);
    // Libraries known only from the server follow the others and are offered in the same way, by
    // their id.
    for (const core::ServerLibraryRef& library : settings_.libraries().server_only) {
        add_library(library.id, library.name);
    }
    // The entry is made with an empty text: label() supplies the words for sorting and
    // render_palette_rows() the ones for display. The literal here has to agree with label() for
    // the filter and the label to say the same.
    if (q.empty() || contains("New library", q)) {
        entries.push_back(make_entry(PaletteEntry::Kind::NewLibrary, {}));
    }
}

// The sleep timer's choices while an episode plays, the current one left out.
void SearchRoom::add_sleep_entries(const std::string& q, std::vector<PaletteEntry>& entries) const {
    const player::Playback& playback = playback_.playback();
    // Without an episode, or once it has finished, there is nothing for a timer to stop, so no
    // choice is offered.
    if (!playback.episode_id || playback.finished) return;
    bool has_chapters = false;
    // Chapters count only when they are loaded and there is at least one. While they are still
    // loading or after a failure the flag stays false, and sleep_choices() is asked for the list
    // without chapters.
    if (const auto found = detail_.chapters().find(*playback.episode_id);
        found != detail_.chapters().end()) {
        has_chapters =
            found->second.kind == ChaptersState::Kind::Loaded && !found->second.chapters.empty();
    }
    // An empty optional equals no choice, so without a running timer the loop below leaves nothing
    // out.
    const auto current = playback.sleep ? std::optional(playback.sleep->choice) : std::nullopt;
    for (const player::SleepChoice& choice : player::sleep::sleep_choices(has_chapters)) {
        if (current == choice) continue;
        std::string label =
            fmt::format("Sleep timer: {}", player::sleep::sleep_choice_label(choice));
        if (!contains(label, q)) continue;
        PaletteEntry entry = make_entry(PaletteEntry::Kind::SleepTimer, std::move(label));
        // The choice travels in the entry and reaches set_sleep_timer() from there. The "Off"
        // entry below leaves `sleep` as the entry was created.
        entry.sleep = choice;
        entries.push_back(std::move(entry));
    }
    // Turning the timer off is offered only while one is set.
    if (current && contains("Sleep timer: Off", q)) {
        entries.push_back(make_entry(PaletteEntry::Kind::SleepTimer, "Sleep timer: Off"));
    }
}

// Builds the list in the order the palette shows it. Rendering, moving the highlight and running
// an entry all refer to positions in this list, so the order must depend on nothing but the
// current state; a highlighted index means something only against a list built from the same
// state.
std::vector<PaletteEntry> SearchRoom::palette_entries() const {
    const std::string_view typed = base::trim_white_space(search_.palette_query());
    // Two forms of the query are kept: `q` in lower case for matching, and `typed` with the
    // person's own capitals for the directory search row.
    const std::string q = base::to_lower(typed);
    std::vector<PaletteEntry> commands = command_entries(q);
    std::vector<PaletteEntry> shows = show_entries(q);

    std::vector<PaletteEntry> entries;
    std::optional<PaletteEntry> directory;
    // With nothing typed the palette serves for browsing, so shows come before commands. Once
    // there is a query, commands come first, then shows, then episodes.
    if (q.empty()) {
        entries = std::move(shows);
        entries.insert(entries.end(), std::make_move_iterator(commands.begin()),
                       std::make_move_iterator(commands.end()));
    } else {
        entries = std::move(commands);
        entries.insert(entries.end(), std::make_move_iterator(shows.begin()),
                       std::make_move_iterator(shows.end()));
        // Episodes are not filtered here: the library search found them. After an edit, until the
        // new answer arrives, this adds whatever hits the record holds at that moment.
        for (const core::LibraryHit& hit : search_.palette_hits()) {
            PaletteEntry entry = make_entry(PaletteEntry::Kind::Episode, {});
            entry.hit = hit;
            entries.push_back(std::move(entry));
        }
        // Lifts exact labels over the kinds. For the query "daily", a show titled "Daily" moves
        // ahead of a command that merely contains the word, while everything else keeps the order
        // of command, show, episode.
        std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
            return palette_sort_key(q, a) < palette_sort_key(q, b);
        });
        // Made from `typed`, so the row repeats the query as it was written. It is held back and
        // appended last.
        directory = make_entry(PaletteEntry::Kind::DirectorySearch, std::string(typed));
    }

    // Added after the sort, so library, theme and sleep-timer rows stay below the matches above
    // even when their label equals the query.
    add_library_entries(q, entries);
    // An empty query ends here: themes, sleep choices and the directory search appear only once
    // something is typed. Past this line `directory` holds a value, because the branch for a typed
    // query set it.
    if (q.empty()) return entries;

    for (const ThemeChoice choice : THEME_CHOICES) {
        std::string label = fmt::format("Theme: {}", theme_choice_label(choice));
        if (!contains(label, q)) continue;
        PaletteEntry entry = make_entry(PaletteEntry::Kind::Theme, std::move(label));
        entry.theme = choice;
        entries.push_back(std::move(entry));
    }
    add_sleep_entries(q, entries);
    // The directory search closes the list. It needs no match, so a typed query always leaves at
    // least one entry to run.
    entries.push_back(std::move(*directory));
    return entries;
}

// The height is fixed for all rows, also for those with a single line. With a body size of 14 it
// is 2 * 6 + (14 + 11.5) * 1.618, about 53.3. The texts' line height has to stay in step with the
// factor here, or the second line no longer fits.
float SearchRoom::palette_row_height() const {
    constexpr float line_height = 1.618f;
    return 2 * kPaletteRowPaddingY +
           (settings_.theme().metric(metric::text_body) + kPaletteSecondarySize) * line_height;
}

// Makes exactly one row for each entry, in the same order, so the index of a row is the index of
// its entry. The highlight and the scrolling to an item rely on that.
std::vector<ui::Element> SearchRoom::render_palette_rows(const std::vector<PaletteEntry>& entries,
                                                         std::size_t highlighted) const {
    const Theme& t = settings_.theme();
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    std::vector<ui::Element> rows;
    rows.reserve(entries.size());
    const float row_height = palette_row_height();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PaletteEntry& entry = entries[i];
        Icon icon = Icon::Play;
        // The title starts as the entry's text; the kinds whose text is empty or is only the query
        // replace it below.
        std::string title = entry.text;
        std::string secondary;
        std::string cap;
        switch (entry.kind) {
            case PaletteEntry::Kind::Command:
                secondary = entry.detail;
                cap = entry.key_label;
                break;
            case PaletteEntry::Kind::Show:
                icon = Icon::Podcast;
                secondary = entry.detail.empty() ? std::string("Show")
                                                 : fmt::format("Show \u00b7 {}", entry.detail);
                break;
            case PaletteEntry::Kind::Episode:
                icon = Icon::Continue;
                title = entry.hit ? entry.hit->episode.title : std::string();
                secondary = fmt::format("Episode \u00b7 {}",
                                        entry.hit ? entry.hit->episode.show_title : "");
                break;
            case PaletteEntry::Kind::DirectorySearch:
                icon = Icon::Search;
                title = fmt::format("Search the podcast directory for \"{}\"", entry.text);
                cap = "Enter";
                break;
            case PaletteEntry::Kind::SwitchLibrary:
                icon = Icon::Sources;
                secondary = "Library";
                break;
            case PaletteEntry::Kind::NewLibrary:
                icon = Icon::Sources;
                title = "New library\u2026";
                secondary = "Library";
                break;
            case PaletteEntry::Kind::Theme:
                icon = Icon::Settings;
                // The theme in use is marked but still listed, unlike the current sleep choice,
                // which add_sleep_entries() leaves out.
                secondary =
                    entry.theme == settings_.theme_choice() ? "Theme \u00b7 current" : "Theme";
                break;
            case PaletteEntry::Kind::SleepTimer:
                icon = Icon::Continue;
                secondary = "Playback";
                break;
        }
        const bool selected = i == highlighted;
        // Copied for the accessible name and description before the originals are moved into the
        // text elements, after which they may be empty.
        std::string name = title;
        std::string description = secondary;
        ui::Element texts = div().flex_1().min_w_0().flex_col().child(
            div()
                .text_size(t.metric(metric::text_body))
                .text_color(selected ? t.foreground : t.light_foreground)
                .truncate()
                .child(ui::text(std::move(title))));
        if (!secondary.empty()) {
            texts.child(div()
                            .text_size(kPaletteSecondarySize)
                            .text_color(t.dark_foreground)
                            .truncate()
                            .child(ui::text(std::move(secondary))));
        }
        ui::Element row = search_row_frame(t, fmt::format("palette-item-{}", i), selected)
                              .accessible_name(std::move(name))
                              .accessible_description(std::move(description))
                              .p_x(12)
                              .p_y(kPaletteRowPaddingY)
                              .h(ui::px(row_height))
                              .flex_none()
                              .gap(10)
                              .child(icon_svg(icon, t.dark_foreground, 14))
                              .child(std::move(texts));
        if (!cap.empty()) row.child(key_cap(cap, t, false));
        // The handler keeps its own copy of the entry, so a click runs what the row showed even if
        // the list has changed since. It holds the desktop weakly and does nothing once the
        // desktop is gone.
        rows.push_back(std::move(row).on_click(
            [weak, entry](const ui::ClickEvent&, ui::EventContext& context) {
                context.stop_propagation();
                if (const auto d = weak.lock()) d->search_room().run_palette_entry(entry);
            }));
    }
    return rows;
}

// Carries out one entry, whether clicked or chosen with Enter. The palette closes and the keyboard
// returns to the root first, because some branches then hand the keyboard to the list pane; done
// afterwards, the return could undo that. `entry` must not live in the palette's record, which is
// changed before the entry is read.
void SearchRoom::run_palette_entry(const PaletteEntry& entry) {
    search_.close_palette();
    desktop_.overlays_room().return_keyboard_to_root();
    switch (entry.kind) {
        case PaletteEntry::Kind::Command:
            desktop_.run_command(entry.command);
            break;
        case PaletteEntry::Kind::Show:
            // The list position is reset before the show opens, so the new view does not begin
            // where the previous list stood.
            desktop_.library_room().reset_list_position();
            desktop_.library_room().open_view(View::Sources, entry.id);
            desktop_.shell_room().give_keyboard_to(Pane::List);
            break;
        case PaletteEntry::Kind::Episode:
            if (entry.hit) desktop_.library_room().reveal_episode(entry.hit->episode);
            break;
        case PaletteEntry::Kind::DirectorySearch:
            // The field's change schedules an as-you-type run; the explicit search replaces it.
            focus_.search_input()->set_text(entry.text);
            (void)search_.next_edit();
            // In the library scope no directory request is sent, and the text just stays in the
            // search field. Passing true marks the search as asked for, so a failure is shown with
            // its message instead of being kept quiet.
            if (search_.search_scope() != SearchScope::Library) run_search(entry.text, true);
            desktop_.shell_room().give_keyboard_to(Pane::List);
            break;
        case PaletteEntry::Kind::SwitchLibrary:
            desktop_.settings_room().open_library(entry.id);
            break;
        case PaletteEntry::Kind::NewLibrary:
            desktop_.settings_room().open_settings();
            desktop_.shell_room().give_keyboard_to(Pane::List);
            break;
        case PaletteEntry::Kind::Theme:
            desktop_.settings_room().set_theme(entry.theme);
            break;
        case PaletteEntry::Kind::SleepTimer:
            desktop_.player_room().set_sleep_timer(entry.sleep);
            break;
    }
    desktop_.notify();
}

// The second half of Enter: palette_field_event() only sets the pending flag, and this call acts
// on it. The entries are built here, at the time of running, so the highlighted index is looked up
// in the current list.
void SearchRoom::run_requested_palette_entry() {
    if (!search_.palette_run_pending()) return;
    // The flag is cleared before anything else can return, so one press runs at most one entry and
    // a request left over from a closed palette does not fire when it opens again.
    search_.request_palette_run(false);
    if (!search_.palette_open()) return;
    const auto entries = palette_entries();
    // The list may have become shorter than the highlight; then nothing runs and the palette stays
    // open.
    if (search_.palette_selected() < entries.size())
        run_palette_entry(entries[search_.palette_selected()]);
}

void SearchRoom::palette_field_event(TextInputEvent event) {
    switch (event) {
        case TextInputEvent::Changed: {
            // The generation returned here belongs to this text. It goes through the timer and the
            // worker and comes back with the answer, where take_palette_result() compares it.
            const std::uint64_t generation =
                search_.change_palette_query(focus_.palette_input()->text());
            // A new query gives a new list, so it is shown from the top.
            focus_.palette_scroll().set_offset({0, 0});
            const std::string query(base::trim_white_space(search_.palette_query()));
            // A query of white space alone starts no search, in line with palette_entries(), which
            // treats it as empty.
            if (!query.empty()) {
                std::weak_ptr<Desktop> weak = desktop_.weak_self();
                (void)desktop_.window().platform().executor().spawn_after(
                    kPaletteSearchDelay, [weak, query, generation] {
                        const auto d = weak.lock();
                        if (!d) return;
                        const SearchRoom& room = d->search_room();
                        // Checked again after the wait. Three quick edits leave three timers, but
                        // only the last one carries the current generation, so only one worker
                        // starts; closing the palette stops that one too.
                        if (!room.search_.palette_open() ||
                            room.search_.palette_generation() != generation)
                            return;
                        (void)d->worker_starts().start_worker<core::LibrarySearchResult>(
                            "Search library", "palette-search",
                            [database = room.settings_.database_path(), query,
                             generation](base::Sender<core::LibrarySearchResult> sender) mutable {
                                // The worker gets the database path and its own copies of the
                                // values, and touches neither the room nor its records.
                                core::library_search_worker(std::move(sender), std::move(database),
                                                            query, generation);
                            },
                            [](Desktop& desktop, core::LibrarySearchResult result) {
                                // The handler receives the desktop as an argument rather than
                                // capturing it, and its result says whether the answer was used.
                                return desktop.search_room().take_palette_result(std::move(result));
                            });
                    });
            }
            break;
        }
        case TextInputEvent::Submitted:
            // The entry is not run from inside the field's event; run_requested_palette_entry()
            // picks the request up.
            search_.request_palette_run(true);
            break;
        case TextInputEvent::Cancelled:
            search_.close_palette();
            desktop_.overlays_room().return_keyboard_to_root();
            break;
    }
    desktop_.notify();
}

void SearchRoom::open_palette() {
    search_.open_palette();
}

void SearchRoom::close_palette() {
    search_.close_palette();
}

// Moves the highlight by one and wraps at both ends. With 5 entries, down from 4 gives 5 % 5 = 0
// and up from 0 gives (0 + 5 - 1) % 5 = 4. Adding n before subtracting keeps the unsigned value
// from going below zero.
void SearchRoom::move_palette_highlight(bool down) {
    // The entries are counted afresh: the list follows the query and the library.
    const std::size_t n = palette_entries().size();
    // Without entries there is nothing to highlight, and the remainder by zero below would be
    // undefined.
    if (n == 0) return;
    const std::size_t at = search_.palette_selected();
    search_.highlight_palette_entry(down ? (at + 1) % n : (at + n - 1) % n);
    focus_.palette_scroll().scroll_to_item(search_.palette_selected());
    desktop_.notify();
}

bool SearchRoom::take_palette_result(core::LibrarySearchResult result) {
    // An answer for an earlier query, or one that arrives after the palette closed, changes
    // nothing and is reported as not taken.
    if (!search_.palette_open() || result.generation != search_.palette_generation()) return false;
    // A failed search shows no library matches; it is not reported.
    search_.take_palette_hits(std::move(result.hits).value_or(std::vector<core::LibraryHit>{}));
    // The highlight stays within the rows the palette now shows.
    const std::size_t entries = search_.palette_hits().size();
    search_.highlight_palette_entry(
        entries == 0 ? 0 : std::min(search_.palette_selected(), entries - 1));
    return true;
}

}  // namespace quillora::desktop
