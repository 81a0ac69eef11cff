// The search field and the searches it runs: the library at every edit, on the UI thread, and
// the podcast directory on a worker thread after a pause in typing or on Enter. Two counters
// retire stale work: `search_palette.search_debounce_generation` turns a waiting as-you-type run
// into a no-op after any later edit, and `search_palette.search_generation` stamps each search
// state so that a directory answer for a replaced state is dropped.

#include <fmt/format.h>

#include <algorithm>

#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/desktop/desktop.hpp"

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

std::vector<std::string> artwork_urls(const std::vector<core::directory::SearchResult>& results) {
    std::vector<std::string> urls;
    for (const auto& result : results) {
        if (result.artwork_url) urls.push_back(*result.artwork_url);
    }
    return urls;
}

bool cache_holds(const DirectorySearchCache& cache, std::string_view query) {
    const std::string key = base::to_lower(base::trim_white_space(query));
    return !key.empty() && std::any_of(cache.begin(), cache.end(),
                                       [&](const auto& entry) { return entry.first == key; });
}

}  // namespace

void Desktop::select_first_search_row() {
    search_palette_.select_row(0, !search_rows().all_rows.empty());
}

SearchRows Desktop::search_rows() const {
    if (!search_palette_.search()) return {};
    return rebuild_search_rows(
        search_palette_.search()->library_hits, search_palette_.search()->directory_results.size(),
        search_palette_.search_scope(), search_palette_.search()->show_all_title_hits,
        search_palette_.search()->show_notes_hits);
}

void Desktop::search_input_event(TextInputEvent event) {
    const std::string query(base::trim_white_space(focus_state_.search_input()->text()));
    switch (event) {
        case TextInputEvent::Changed: {
            const std::uint64_t edit = search_palette_.next_edit();
            if (query.empty()) {
                search_palette_.clear_results();
                notify();
                return;
            }
            // A failing library search shows no hits; it is not reported.
            auto hits = store()
                            .search_library(query, kSearchHitLimit)
                            .value_or(std::vector<core::LibraryHit>{});
            const std::uint64_t generation = search_palette_.next_search();
            const bool directory_scope = search_palette_.search_scope() != SearchScope::Library;
            std::optional<std::vector<core::directory::SearchResult>> cached;
            if (directory_scope) cached = search_palette_.cached_answer(query);
            std::vector<core::directory::SearchResult> directory;
            if (cached) {
                directory = *cached;
            } else if (directory_scope && search_palette_.search() &&
                       live_search_ready(query, true, std::nullopt, now())) {
                // The earlier results stay visible while the new query waits for its answer.
                directory = search_palette_.search()->directory_results;
            }
            SearchState next;
            next.query = query;
            next.library_hits = std::move(hits);
            next.directory_results = std::move(directory);
            next.generation = generation;
            search_palette_.show_results(std::move(next));
            select_first_search_row();
            if (cached) request_preview_artwork(artwork_urls(*cached), kResultArtwork);
            const auto at = now();
            if (directory_scope && !cached &&
                live_search_ready(query, settings_state_.live_search_enabled(),
                                  search_palette_.live_search_retry_at(), at)) {
                auto delay =
                    std::chrono::duration_cast<ui::Executor::Clock::duration>(kLiveSearchDebounce);
                if (search_palette_.last_live_search_at() &&
                    at - *search_palette_.last_live_search_at() < kLiveSearchSpacing) {
                    delay = std::max(
                        delay,
                        std::chrono::duration_cast<ui::Executor::Clock::duration>(
                            kLiveSearchSpacing - (at - *search_palette_.last_live_search_at())));
                }
                std::weak_ptr<Desktop> weak = weak_self();
                (void)window_->platform().executor().spawn_after(delay, [weak, edit] {
                    const auto d = weak.lock();
                    if (!d || d->search_palette_.search_debounce_generation() != edit ||
                        !d->search_palette_.search() ||
                        d->search_palette_.search_scope() == SearchScope::Library) {
                        return;
                    }
                    const std::string text(
                        base::trim_white_space(d->focus_state_.search_input()->text()));
                    if (cache_holds(d->search_palette_.directory_cache(), text) ||
                        !live_search_ready(text, d->settings_state_.live_search_enabled(),
                                           d->search_palette_.live_search_retry_at(), d->now())) {
                        return;
                    }
                    d->run_search(text, false);
                });
            }
            notify();
            return;
        }
        case TextInputEvent::Submitted:
            if (query.empty()) {
                reset_list_position();
            } else {
                (void)search_palette_.next_edit();
                if (search_palette_.search_scope() != SearchScope::Library) run_search(query, true);
            }
            // The arrows and Enter now act on the results.
            focus_state_.focus_pane(Pane::List);
            overlays_.return_focus_to_root(true);
            notify();
            return;
        case TextInputEvent::Cancelled:
            reset_list_position();
            overlays_.return_focus_to_root(true);
            notify();
            return;
    }
}

void Desktop::run_search(std::string_view text, bool explicit_search) {
    const std::string query(base::trim_white_space(text));
    if (query.empty() || search_palette_.search_scope() == SearchScope::Library) return;
    auto hits =
        store().search_library(query, kSearchHitLimit).value_or(std::vector<core::LibraryHit>{});
    const std::uint64_t generation = search_palette_.next_search();
    const bool same_query = search_palette_.search() && search_palette_.search()->query == query;
    std::optional<std::size_t> previous;
    if (search_palette_.search() && search_palette_.search_rows_present())
        previous = search_palette_.search_selected();
    SearchState next;
    next.query = query;
    next.library_hits = std::move(hits);
    next.directory_results = search_palette_.take_directory_results();
    next.generation = generation;
    next.directory_search_running = true;
    next.show_all_title_hits = same_query && search_palette_.search()->show_all_title_hits;
    next.show_notes_hits = same_query && search_palette_.search()->show_notes_hits;
    search_palette_.show_results(std::move(next));
    const std::size_t rows = search_rows().all_rows.size();
    search_palette_.select_row(rows == 0 ? 0 : std::min(previous.value_or(0), rows - 1), rows > 0);
    if (!explicit_search) search_palette_.note_live_search(now());

    core::directory::AppleDirectory directory;
    if (!environment_.directory_url.empty()) directory.base_url = environment_.directory_url;
    const bool started = start_worker<core::directory::DirectorySearchResult>(
        "Search podcast directory", "directory-search",
        [directory = std::move(directory), query, generation,
         explicit_search](base::Sender<core::directory::DirectorySearchResult> sender) mutable {
            core::directory::directory_search_worker(std::move(sender), std::move(directory),
                                                     std::move(query), generation, explicit_search);
        },
        &Desktop::take_directory_result);
    if (!started) search_palette_.directory_search_stopped();
    notify();
}

void Desktop::set_search_scope(SearchScope scope) {
    if (scope == search_palette_.search_scope()) return;
    search_palette_.choose_scope(scope);
    focus_state_.search_results_scroll().set_offset({0, 0});
    if (search_palette_.search()) {
        select_first_search_row();
    } else {
        search_palette_.select_row(0, false);
    }
    if (scope != SearchScope::Library && search_palette_.search() &&
        search_palette_.search()->directory_results.empty() &&
        !search_palette_.search()->directory_search_running) {
        if (auto cached = search_palette_.cached_answer(search_palette_.search()->query)) {
            search_palette_.directory_answered(*cached);
            select_first_search_row();
            request_preview_artwork(artwork_urls(*cached), kResultArtwork);
        } else if (live_search_ready(search_palette_.search()->query,
                                     settings_state_.live_search_enabled(),
                                     search_palette_.live_search_retry_at(), now())) {
            run_search(std::string(search_palette_.search()->query), false);
        }
    }
    notify();
}

void Desktop::move_search_selection(ListMotion motion, std::size_t page_size) {
    const SearchRows rows = search_rows();
    const auto next =
        move_index(search_palette_.search_rows_present() ? search_palette_.search_selected() : 0,
                   rows.all_rows.size(), page_size, motion);
    if (!next) return;
    search_palette_.select_row(*next, true);
    focus_state_.search_results_scroll().scroll_to_item(rows.all_rows[*next].item_index);
    notify();
}

bool Desktop::activate_search_selection() {
    const SearchRows rows = search_rows();
    if (!search_palette_.search() || !search_palette_.search_rows_present() ||
        search_palette_.search_selected() >= rows.all_rows.size())
        return false;
    const SearchRow row = rows.all_rows[search_palette_.search_selected()];
    switch (row.kind) {
        case SearchRow::LibraryHit:
            if (row.value >= search_palette_.search()->library_hits.size()) return false;
            reveal_episode(
                core::EpisodeListing(search_palette_.search()->library_hits[row.value].episode));
            return true;
        case SearchRow::ShowAll:
            search_palette_.show_all_title_hits();
            break;
        case SearchRow::Directory: {
            if (row.value >= search_palette_.search()->directory_results.size()) return false;
            const core::directory::SearchResult result =
                search_palette_.search()->directory_results[row.value];
            load_show_preview(result.feed_url, result.title, result.artist.value_or(""));
            return true;
        }
        case SearchRow::NotesHeader:
            search_palette_.toggle_notes_hits();
            break;
    }
    notify();
    return true;
}

void Desktop::drop_waiting_live_search() {
    (void)search_palette_.next_search();
    (void)search_palette_.next_edit();
}

}  // namespace quillora::desktop
