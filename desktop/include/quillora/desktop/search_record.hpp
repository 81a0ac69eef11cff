#pragma once

// The state of search and the command palette in the window.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillora/core/directory/search.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/desktop/search.hpp"
#include "quillora/desktop/search_state.hpp"

namespace quillora::desktop {

namespace testing {
struct TestSeam;
}  // namespace testing

// Search and palette: the selected row of the search results, the generations that drop stale
// library and directory searches, the live search's schedule, the directory answers kept for the
// scopes, and the command palette's query, hits and highlighted entry. It is a private member of
// the class SearchRoom (src/search/search_room.hpp), the only code that calls the writers below;
// everything else reads it through `Desktop::search_palette()`.
class SearchRecord {
  public:
    using Clock = std::chrono::steady_clock;
    using DirectoryCache = DirectorySearchCache;

    // ---- reads ----
    // The keyboard selection is on a row of the results.
    bool search_rows_present() const { return search_rows_present_; }
    std::size_t search_selected() const { return search_selected_; }
    const DirectoryCache& directory_cache() const { return directory_cache_; }
    std::uint64_t search_generation() const { return search_generation_; }
    std::uint64_t search_debounce_generation() const { return search_debounce_generation_; }
    const std::optional<Clock::time_point>& last_live_search_at() const {
        return last_live_search_at_;
    }
    const std::optional<Clock::time_point>& live_search_retry_at() const {
        return live_search_retry_at_;
    }
    bool palette_open() const { return palette_open_; }
    // Enter in the palette's field: the highlighted entry runs before the next frame.
    bool palette_run_pending() const { return palette_run_pending_; }
    const std::string& palette_query() const { return palette_query_; }
    const std::vector<core::LibraryHit>& palette_hits() const { return palette_hits_; }
    std::size_t palette_selected() const { return palette_selected_; }
    std::uint64_t palette_generation() const { return palette_generation_; }
    // The search results mode of the main pane, and its scope.
    const std::optional<SearchState>& search() const { return search_; }
    SearchScope search_scope() const { return search_scope_; }

    // ---- the search results ----
    // Numbers a new library or directory search; answers with an older number are dropped.
    std::uint64_t next_search() { return ++search_generation_; }
    // Numbers a new edit of the query, which ends the wait of a scheduled live search.
    std::uint64_t next_edit() { return ++search_debounce_generation_; }
    void show_results(SearchState state) { search_ = std::move(state); }
    // Leaves the results: every search under way is dropped, the scope starts over.
    void leave_search() {
        search_debounce_generation_ += 1;
        clear_results();
    }
    // The query went: the results go with the searches under way, the scope starts over.
    void clear_results() {
        search_generation_ += 1;
        search_.reset();
        search_selected_ = 0;
        search_rows_present_ = false;
        search_scope_ = SearchScope::All;
    }
    void close_results() { search_.reset(); }
    void choose_scope(SearchScope scope) { search_scope_ = scope; }
    // Puts the keyboard selection on row `index`, or on no row.
    void select_row(std::size_t index, bool present) {
        search_selected_ = index;
        search_rows_present_ = present;
    }
    void show_all_title_hits() {
        if (search_) search_->show_all_title_hits = true;
    }
    void toggle_notes_hits() {
        if (search_) search_->show_notes_hits = !search_->show_notes_hits;
    }
    // Hands over the directory results shown, for the next results to keep while they wait.
    std::vector<core::directory::SearchResult> take_directory_results() {
        if (!search_) return {};
        return std::exchange(search_->directory_results, {});
    }
    // The directory's answer to the shown query, or results kept from an earlier answer.
    void directory_answered(std::vector<core::directory::SearchResult> results) {
        if (!search_) return;
        search_->directory_search_running = false;
        search_->directory_results = std::move(results);
        search_->error.reset();
    }
    // The directory search ended without results: with the failure of an explicit search, or
    // with none shown for a search as you type.
    void directory_failed(std::optional<std::string> error) {
        if (!search_) return;
        search_->directory_search_running = false;
        search_->directory_results.clear();
        search_->error = std::move(error);
    }
    void directory_search_stopped() {
        if (search_) search_->directory_search_running = false;
    }
    // Whether the shown results wait for the typing to rest or for a search as you type.
    void set_settling(bool settling) {
        if (search_) search_->settling = settling;
    }
    // The results kept for `query`, which become the most recent; none when none are kept.
    std::optional<std::vector<core::directory::SearchResult>> cached_answer(
        std::string_view query) {
        return directory_cache_get(directory_cache_, query);
    }
    void remember_answer(std::string_view query,
                         std::vector<core::directory::SearchResult> results) {
        directory_cache_insert(directory_cache_, query, std::move(results));
    }
    void note_live_search(Clock::time_point at) { last_live_search_at_ = at; }
    void hold_live_search_until(Clock::time_point at) { live_search_retry_at_ = at; }

    // ---- the command palette ----
    void open_palette() {
        palette_open_ = true;
        palette_selected_ = 0;
        palette_query_.clear();
        palette_hits_.clear();
    }
    // Closes it; an answer to its last query is dropped.
    void close_palette() {
        palette_open_ = false;
        palette_generation_ += 1;
    }
    // A new query: the highlight goes to the first entry and its hits are awaited; returns the
    // number that the answer carries.
    std::uint64_t change_palette_query(std::string query) {
        palette_query_ = std::move(query);
        palette_selected_ = 0;
        palette_generation_ += 1;
        palette_hits_.clear();
        return palette_generation_;
    }
    void take_palette_hits(std::vector<core::LibraryHit> hits) { palette_hits_ = std::move(hits); }
    void highlight_palette_entry(std::size_t index) { palette_selected_ = index; }
    void request_palette_run(bool pending) { palette_run_pending_ = pending; }

  private:
    // The tests set up results and a highlight as a search would leave them.
    friend struct testing::TestSeam;

    bool search_rows_present_ = false;
    std::size_t search_selected_ = 0;
    DirectoryCache directory_cache_;
    std::uint64_t search_generation_ = 0;
    std::uint64_t search_debounce_generation_ = 0;
    std::optional<Clock::time_point> last_live_search_at_;
    std::optional<Clock::time_point> live_search_retry_at_;
    bool palette_open_ = false;
    bool palette_run_pending_ = false;
    std::string palette_query_;
    std::vector<core::LibraryHit> palette_hits_;
    std::size_t palette_selected_ = 0;
    std::uint64_t palette_generation_ = 0;
    std::optional<SearchState> search_;
    SearchScope search_scope_ = SearchScope::All;
};

}  // namespace quillora::desktop
