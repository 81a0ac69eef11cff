// The search room's field and the searches it runs: the library at every edit, on the UI thread,
// and the podcast directory on a worker thread after a pause in typing or on Enter. Two counters
// retire stale work: the record's `search_debounce_generation` turns a waiting as-you-type run
// into a no-op after any later edit, and its `search_generation` stamps each search state so
// that a directory answer for a replaced state is dropped.

#include <fmt/format.h>

#include <algorithm>

#include "library/library_room.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/artwork_service.hpp"
#include "search_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

// Library hits of a search.
constexpr std::size_t kSearchHitLimit = 25;
// Artwork squares of the result rows, in points.
constexpr float kResultArtwork = 44.0f;
// An as-you-type directory search waits this long after the last edit, and two of them start at
// least kLiveSearchSpacing apart.
constexpr auto kLiveSearchDebounce = std::chrono::milliseconds(350);
constexpr auto kLiveSearchSpacing = std::chrono::seconds(2);
// A failed live directory search pauses the live search for this long.
constexpr auto kLiveSearchBackOff = std::chrono::seconds(60);

// Results without artwork are skipped, so the list can be shorter than the results and its
// positions do not correspond to theirs.
std::vector<std::string> artwork_urls(const std::vector<core::directory::SearchResult>& results) {
    std::vector<std::string> urls;
    for (const auto& result : results) {
        if (result.artwork_url) urls.push_back(*result.artwork_url);
    }
    return urls;
}

// Trims and lowercases the query before comparing it with the stored keys, so " News " looks for
// "news". A blank query is never held. It only looks; fetching the answer is left to
// cached_answer().
bool cache_holds(const DirectorySearchCache& cache, std::string_view query) {
    const std::string key = base::to_lower(base::trim_white_space(query));
    return !key.empty() && std::any_of(cache.begin(), cache.end(),
                                       [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

// The room keeps references to the desktop, the store and the records, so all of them must outlive
// it. Only the directory address is its own; when that is empty, run_search() leaves the
// directory's default address in place.
SearchRoom::SearchRoom(Desktop& desktop, core::Store& store, const SettingsRecord& settings,
                       const LibraryListsRecord& lists, const FocusRecord& focus,
                       const WorkersRecord& workers, const PlaybackRecord& playback,
                       const DetailState& detail, std::string directory_url)
    : desktop_(desktop),
      store_(store),
      settings_(settings),
      lists_(lists),
      focus_(focus),
      workers_(workers),
      playback_(playback),
      detail_(detail),
      directory_url_(std::move(directory_url)) {}

// Has to follow the change of the results, because it counts the rows of the state as it now is.
// The second argument is false when there are none, so index 0 is not taken for a real row.
void SearchRoom::select_first_row() {
    search_.select_row(0, !rows().all_rows.empty());
}

// Derives the rows anew from the search state at each call. A row refers to its hit or result by
// index, so rows must not be kept across a change of the state.
SearchRows SearchRoom::rows() const {
    if (!search_.search()) return {};
    return rebuild_search_rows(search_.search()->library_hits,
                               search_.search()->directory_results.size(), search_.search_scope(),
                               search_.search()->show_all_title_hits,
                               search_.search()->show_notes_hits);
}

void SearchRoom::field_event(TextInputEvent event) {
    const std::string query(base::trim_white_space(focus_.search_input()->text()));
    switch (event) {
        case TextInputEvent::Changed: {
            // Counted before the test for an empty query: clearing the field also retires a
            // directory run still waiting for its pause.
            const std::uint64_t edit = search_.next_edit();
            if (query.empty()) {
                search_.clear_results();
                desktop_.notify();
                return;
            }
            // A failing library search shows no hits; it is not reported.
            auto hits = store_.search_library(query, kSearchHitLimit)
                            .value_or(std::vector<core::LibraryHit>{});
            // The new state carries a new number, so the answer to a directory search started for
            // the previous text no longer matches in take_directory_result().
            const std::uint64_t generation = search_.next_search();
            const bool directory_scope = search_.search_scope() != SearchScope::Library;
            std::optional<std::vector<core::directory::SearchResult>> cached;
            // The cache is asked only when the scope includes the directory. A hit is shown at
            // once and makes a request unnecessary.
            if (directory_scope) cached = search_.cached_answer(query);
            std::vector<core::directory::SearchResult> directory;
            if (cached) {
                directory = *cached;
            } else if (directory_scope && search_.search() &&
                       live_search_ready(query, true, std::nullopt, desktop_.now())) {
                // The earlier results stay visible while the new query waits for its answer.
                directory = search_.search()->directory_results;
            }
            // A fresh state for every edit: the unfolded title hits and notes hits are not carried
            // over, whereas run_search() keeps them for an unchanged query.
            SearchState next;
            next.query = query;
            next.library_hits = std::move(hits);
            next.directory_results = std::move(directory);
            next.generation = generation;
            search_.show_results(std::move(next));
            // Typing puts the selection back on the first row, since the rows now belong to
            // another query.
            select_first_row();
            if (cached)
                desktop_.artwork().request_preview_artwork(artwork_urls(*cached), kResultArtwork);
            // Read once, so the readiness test and the spacing below judge the same moment.
            const auto at = desktop_.now();
            if (directory_scope && !cached &&
                live_search_ready(query, settings_.live_search_enabled(),
                                  search_.live_search_retry_at(), at)) {
                // The wait is the longer of the typing pause and what is left of the spacing. If
                // the last live search began 0.5 s ago, 1.5 s are left and the run waits 1500 ms;
                // if it began 1.9 s ago, only 100 ms are left and the 350 ms pause holds.
                auto delay =
                    std::chrono::duration_cast<ui::Executor::Clock::duration>(kLiveSearchDebounce);
                if (search_.last_live_search_at() &&
                    at - *search_.last_live_search_at() < kLiveSearchSpacing) {
                    delay = std::max(
                        delay, std::chrono::duration_cast<ui::Executor::Clock::duration>(
                                   kLiveSearchSpacing - (at - *search_.last_live_search_at())));
                }
                std::weak_ptr<Desktop> weak = desktop_.weak_self();
                (void)desktop_.window().platform().executor().spawn_after(delay, [weak, edit] {
                    const auto d = weak.lock();
                    if (!d) return;
                    SearchRoom& room = d->search_room();
                    const SearchRecord& search = room.search_;
                    // `edit` is the number of the keystroke that scheduled this run, so any later
                    // edit or an explicit search makes it give up. It also stops when the search
                    // was cleared or the scope became the library alone.
                    if (search.search_debounce_generation() != edit || !search.search() ||
                        search.search_scope() == SearchScope::Library) {
                        return;
                    }
                    const std::string text(
                        base::trim_white_space(room.focus_.search_input()->text()));
                    // The conditions are tested again because they can change during the wait: the
                    // answer may have reached the cache, live search may have been switched off,
                    // or a failure may have begun a pause.
                    if (cache_holds(search.directory_cache(), text) ||
                        !live_search_ready(text, room.settings_.live_search_enabled(),
                                           search.live_search_retry_at(), d->now())) {
                        // No answer is to come: the results shown are all there is.
                        room.search_.set_settling(false);
                        d->notify();
                        return;
                    }
                    // False marks a live run: its start time counts for the spacing, and its
                    // failure is not shown as a message.
                    room.run_search(text, false);
                });
            } else {
                // No directory search follows: the results are whole once the typing rests.
                std::weak_ptr<Desktop> weak = desktop_.weak_self();
                (void)desktop_.window().platform().executor().spawn_after(
                    std::chrono::duration_cast<ui::Executor::Clock::duration>(kLiveSearchDebounce),
                    [weak, edit] {
                        const auto d = weak.lock();
                        if (!d) return;
                        SearchRoom& room = d->search_room();
                        // A later edit has its own timer, which settles the results in its turn;
                        // this one must not do it early.
                        if (room.search_.search_debounce_generation() != edit) return;
                        room.search_.set_settling(false);
                        d->notify();
                    });
            }
            // Stays on until a delayed task above finds that no directory search will follow, or
            // the directory search takes over.
            search_.set_settling(true);
            desktop_.notify();
            return;
        }
        case TextInputEvent::Submitted:
            if (query.empty()) {
                // Enter in an empty field searches nothing and only puts the list back to its
                // start position.
                desktop_.library_room().reset_list_position();
            } else {
                (void)search_.next_edit();
                // The new edit number taken just before cancels the waiting as-you-type run, so
                // Enter does not lead to a second request for the same text. The library's hits
                // are already there from the last edit, so the library scope needs no run.
                if (search_.search_scope() != SearchScope::Library) run_search(query, true);
            }
            // The arrows and Enter now act on the results.
            desktop_.shell_room().give_keyboard_to(Pane::List);
            desktop_.overlays_room().return_keyboard_to_root();
            desktop_.notify();
            return;
        case TextInputEvent::Cancelled:
            desktop_.library_room().reset_list_position();
            desktop_.overlays_room().return_keyboard_to_root();
            desktop_.notify();
            return;
    }
}

// Refreshes the library hits at once and starts the directory search on a worker.
// `explicit_search` is true for Enter and the palette, false for live runs. Neither the setting
// nor the pause after a failure is tested here, so an explicit search goes out even during that
// pause.
void SearchRoom::run_search(std::string_view text, bool explicit_search) {
    const std::string query(base::trim_white_space(text));
    if (query.empty() || search_.search_scope() == SearchScope::Library) return;
    auto hits =
        store_.search_library(query, kSearchHitLimit).value_or(std::vector<core::LibraryHit>{});
    const std::uint64_t generation = search_.next_search();
    // This and the selection are read before show_results() replaces the state they come from.
    const bool same_query = search_.search() && search_.search()->query == query;
    std::optional<std::size_t> previous;
    if (search_.search() && search_.search_rows_present()) previous = search_.search_selected();
    SearchState next;
    next.query = query;
    next.library_hits = std::move(hits);
    // The earlier directory results move into the new state and stay on show until the answer
    // comes, so the list does not empty and fill again.
    next.directory_results = search_.take_directory_results();
    next.generation = generation;
    next.directory_search_running = true;
    // Unfolded parts stay unfolded only when the same query is run again, as happens when a live
    // run follows its own edit.
    next.show_all_title_hits = same_query && search_.search()->show_all_title_hits;
    next.show_notes_hits = same_query && search_.search()->show_notes_hits;
    search_.show_results(std::move(next));
    const std::size_t count = rows().all_rows.size();
    // Keeps the selected row where possible and pulls it back to the last one when the list got
    // shorter: row 8 of 10 becomes min(8, 4) = 4 when 5 rows remain. The test for zero comes first
    // because `count - 1` would wrap to a huge number.
    search_.select_row(count == 0 ? 0 : std::min(previous.value_or(0), count - 1), count > 0);
    // Only live runs count for the spacing, so an explicit search does not delay the next one made
    // while typing.
    if (!explicit_search) search_.note_live_search(desktop_.now());

    core::directory::AppleDirectory directory;
    // The default address is replaced only when one was given.
    if (!directory_url_.empty()) directory.base_url = directory_url_;
    const bool started =
        desktop_.worker_starts().start_worker<core::directory::DirectorySearchResult>(
            "Search podcast directory", "directory-search",
            [directory = std::move(directory), query, generation,
             explicit_search](base::Sender<core::directory::DirectorySearchResult> sender) mutable {
                core::directory::directory_search_worker(std::move(sender), std::move(directory),
                                                         std::move(query), generation,
                                                         explicit_search);
            },
            [](Desktop& d, core::directory::DirectorySearchResult result) {
                return d.search_room().take_directory_result(std::move(result));
            });
    // The state was already marked as running. If no worker started, no answer will come to end
    // that, so it is ended here.
    if (!started) search_.directory_search_stopped();
    desktop_.notify();
}

void SearchRoom::choose_scope(SearchScope scope) {
    // Choosing the current scope again leaves the selection and the scroll position alone.
    if (scope == search_.search_scope()) return;
    search_.choose_scope(scope);
    focus_.search_results_scroll().set_offset({0, 0});
    // The rows depend on the scope, so an old index would point at a different row; the selection
    // starts over.
    if (search_.search()) {
        select_first_row();
    } else {
        search_.select_row(0, false);
    }
    // Widening from the library scope can leave the directory part empty for the current query. It
    // is filled from the cache if possible, otherwise by a live search. Results already present or
    // a search under way are left alone.
    if (scope != SearchScope::Library && search_.search() &&
        search_.search()->directory_results.empty() &&
        !search_.search()->directory_search_running) {
        if (auto cached = search_.cached_answer(search_.search()->query)) {
            search_.directory_answered(*cached);
            select_first_row();
            desktop_.artwork().request_preview_artwork(artwork_urls(*cached), kResultArtwork);
        } else if (live_search_ready(search_.search()->query, settings_.live_search_enabled(),
                                     search_.live_search_retry_at(), desktop_.now())) {
            // The query is copied because run_search() replaces the state it is stored in.
            run_search(std::string(search_.search()->query), false);
        }
    }
    desktop_.notify();
}

void SearchRoom::move_selection(ListMotion motion, std::size_t page_size) {
    // Without a selected row the motion starts from index 0. When move_index() gives nothing, the
    // selection and the scroll position stay as they are.
    const SearchRows shown = rows();
    const auto next = move_index(search_.search_rows_present() ? search_.search_selected() : 0,
                                 shown.all_rows.size(), page_size, motion);
    if (!next) return;
    search_.select_row(*next, true);
    // The list scrolls by item, not by row, so the row's `item_index` is used instead of `*next`.
    focus_.search_results_scroll().scroll_to_item(shown.all_rows[*next].item_index);
    desktop_.notify();
}

// Returns true when a row was acted on. The selection is checked against rows built at this
// moment, and each stored index against its own list, so a stale one gives false instead of
// reading past the end.
bool SearchRoom::activate_selection() {
    const SearchRows shown = rows();
    if (!search_.search() || !search_.search_rows_present() ||
        search_.search_selected() >= shown.all_rows.size())
        return false;
    const SearchRow row = shown.all_rows[search_.search_selected()];
    switch (row.kind) {
        case SearchRow::LibraryHit:
            if (row.value >= search_.search()->library_hits.size()) return false;
            desktop_.library_room().reveal_episode(
                core::EpisodeListing(search_.search()->library_hits[row.value].episode));
            return true;
        case SearchRow::ShowAll:
            // Unfolding the title hits or toggling the notes hits changes the rows in place and
            // needs a new frame, so these two cases go on to notify() while the opening ones
            // return at once.
            search_.show_all_title_hits();
            break;
        case SearchRow::Directory: {
            if (row.value >= search_.search()->directory_results.size()) return false;
            // Copied out of the record, so the values passed on do not depend on the results
            // staying in place while the preview loads.
            const core::directory::SearchResult result =
                search_.search()->directory_results[row.value];
            desktop_.library_room().load_show_preview(result.feed_url, result.title,
                                                      result.artist.value_or(""));
            return true;
        }
        case SearchRow::NotesHeader:
            search_.toggle_notes_hits();
            break;
    }
    desktop_.notify();
    return true;
}

void SearchRoom::leave() {
    search_.leave_search();
}

void SearchRoom::close_results() {
    search_.close_results();
}

// The delayed task is not removed from the executor. It wakes as planned, finds that its edit
// number is no longer the current one and returns without searching.
void SearchRoom::drop_waiting_live_search() {
    (void)search_.next_search();
    (void)search_.next_edit();
}

bool SearchRoom::take_directory_result(core::directory::DirectorySearchResult result) {
    // Compared with the state on show, not with the latest text: a replaced or closed search has
    // no matching number, and its answer is dropped without touching the cache or the pause.
    if (!search_.search() || result.generation != search_.search()->generation) return false;
    std::vector<std::string> images;
    if (!result.outcome) {
        // Someone who pressed Enter gets the error text. A live run was not asked for, so its
        // failure carries no message.
        if (result.explicit_search) {
            search_.directory_failed(result.outcome.error().to_string());
        } else {
            // A failing live search shows nothing and pauses for a minute.
            search_.directory_failed(std::nullopt);
            // The time set here is what the as-you-type checks pass to live_search_ready(). With a
            // pause of 60 s, a failure at second 10 holds live runs until second 70.
            search_.hold_live_search_until(desktop_.now() + kLiveSearchBackOff);
        }
    } else {
        // The answer goes into the cache before the next line moves it into the state; the other
        // way round, an emptied list could be stored.
        search_.remember_answer(result.query, *result.outcome);
        search_.directory_answered(std::move(*result.outcome));
        // Read from the record, since the outcome has been moved from.
        for (const auto& found : search_.search()->directory_results) {
            if (found.artwork_url) images.push_back(*found.artwork_url);
        }
    }
    // Runs after a failure as well, as the rows may have changed either way. The artwork request
    // then goes out with an empty list.
    select_first_row();
    desktop_.artwork().request_preview_artwork(images, kResultArtwork);
    return true;
}

}  // namespace quillora::desktop
