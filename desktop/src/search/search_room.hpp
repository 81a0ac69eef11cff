#pragma once

// Search and the command palette as a room of their own. The search field searches the library
// at every edit, on the UI thread, and the podcast directory on a worker after a pause in typing
// or on Enter; the main pane shows the results while a search is open. The palette's one field
// filters a list of commands, shows, episodes, libraries, themes and sleep-timer choices that is
// built afresh from the state whenever it is needed. Both share one record: the generations that
// drop stale answers, the directory answers kept for the scopes and the palette's query, hits
// and highlight.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.search_palette().close_palette();
// does not compile: `Desktop::search_palette()` and `state()` hand out a const reference, and the
// record is a private member (desktop/tests/room_guards checks both).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/directory/workers.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/list_motion.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/search.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/desktop/search_state.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/text_input.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class SearchRoom {
  public:
    // `desktop` starts the room's workers, tells the time, asks for frames and carries out what
    // a result or a palette entry opens; `store` is the open library's connection, which the
    // field searches; the records are the ones the room reads: the theme, the live-search switch
    // and the libraries, the lists (shows, preview artwork, scale), the inputs, the keyboard's
    // pane and the scroll handles, the feeds being fetched, what plays and its chapters.
    SearchRoom(Desktop& desktop, core::Store& store, const SettingsRecord& settings,
               const LibraryListsRecord& lists, const FocusRecord& focus,
               const WorkersRecord& workers, const PlaybackRecord& playback,
               const DetailState& detail, std::string directory_url);
    SearchRoom(const SearchRoom&) = delete;
    SearchRoom& operator=(const SearchRoom&) = delete;

    const SearchRecord& state() const { return search_; }

    // ---- the search field and its results ----
    // The field's events: typing searches, Enter searches the directory now and gives the
    // results the keyboard, Escape leaves the search.
    void field_event(TextInputEvent event);
    // Shows the results of another scope (the scope chips and Tab).
    void choose_scope(SearchScope scope);
    // The rows of the current search; empty without one.
    SearchRows rows() const;
    // Moves the selected result row by a list motion, clamped to the ends.
    void move_selection(ListMotion motion, std::size_t page_size);
    // Enter on the selected result row: reveals a hit, unfolds a group, or opens a directory
    // result's show preview; false when there is no such row.
    bool activate_selection();
    // Leaving the results (Escape, another view): every search under way is dropped and the
    // scope starts over.
    void leave();
    // Closes the results, as opening a show just added does.
    void close_results();
    // Live search was switched off: a run still waiting for its pause does not fire.
    void drop_waiting_live_search();
    // The main pane while a search is shown.
    ui::Element render_results() const;

    // ---- the command palette ----
    // Opens it with an empty query and the first entry highlighted; closing drops an answer to
    // its last query.
    void open_palette();
    void close_palette();
    // The palette field's events: typing filters and, after a pause, searches the library;
    // Enter runs the highlighted entry before the next frame; Escape closes the palette.
    void palette_field_event(TextInputEvent event);
    // The arrows: the highlight moves one entry down or up, wrapping.
    void move_palette_highlight(bool down);
    // The palette's entries for its current query, state and theme.
    std::vector<PaletteEntry> palette_entries() const;
    // Closes the palette and does what the entry stands for.
    void run_palette_entry(const PaletteEntry& entry);
    // Runs the highlighted entry once after Enter in the palette's field (before a frame).
    void run_requested_palette_entry();
    // The rows of the palette's list, `highlighted` drawn selected; each is one height, that of
    // a row of two lines, so that the list holds a whole number of them.
    std::vector<ui::Element> render_palette_rows(const std::vector<PaletteEntry>& entries,
                                                 std::size_t highlighted) const;
    float palette_row_height() const;

  private:
    // The tests set up results and a highlight as a search would leave them, and deliver the
    // workers' answers.
    friend struct testing::TestSeam;

    // Searches the library and starts a directory search for `query` now (not in the Library
    // scope). `explicit_search`: asked for by the user, so a failure is shown.
    void run_search(std::string_view query, bool explicit_search);
    // Selects the first row of the results, when there is one.
    void select_first_row();
    // The workers' answers (their jobs' handlers): the directory search's, and the palette's
    // library search's.
    bool take_directory_result(core::directory::DirectorySearchResult result);
    bool take_palette_result(core::LibrarySearchResult result);
    // The clicks of the results: a directory result opens its preview, the rows that show all
    // title matches and fold the notes matches, and the retry of a failed directory search. The
    // list keeps the keyboard, which goes back to the root.
    void click_result(std::size_t selection, const core::directory::SearchResult& result,
                      ui::Window& window);
    void show_all_title_hits(ui::Window& window);
    void toggle_notes_hits(ui::Window& window);
    void retry_directory_search();
    // The parts of the results: the library section with its title matches, the directory
    // section with its results or what the search does, the notes section, and their rows.
    void add_library_section(ui::Element& list, const SearchState& state,
                             const SearchRows& rows) const;
    void add_directory_section(ui::Element& list, const SearchState& state,
                               const SearchRows& rows) const;
    void add_notes_section(ui::Element& list, const SearchState& state,
                           const SearchRows& rows) const;
    bool row_selected(const std::optional<SearchRow>& row) const;
    ui::Element render_library_hit(const core::LibraryHit& hit, std::size_t selection_index,
                                   const std::string& row_key) const;
    std::optional<ui::Element> render_directory_row(const SearchRow& row) const;
    // The palette's entries of commands and shows that match the lowered query, best first, and
    // those of the libraries and the sleep timer.
    std::vector<PaletteEntry> command_entries(const std::string& query) const;
    std::vector<PaletteEntry> show_entries(const std::string& query) const;
    void add_library_entries(const std::string& query, std::vector<PaletteEntry>& entries) const;
    void add_sleep_entries(const std::string& query, std::vector<PaletteEntry>& entries) const;

    Desktop& desktop_;
    core::Store& store_;
    const SettingsRecord& settings_;
    const LibraryListsRecord& lists_;
    const FocusRecord& focus_;
    const WorkersRecord& workers_;
    const PlaybackRecord& playback_;
    const DetailState& detail_;
    // The podcast directory's origin; empty: the public directory.
    std::string directory_url_;
    SearchRecord search_;
};

}  // namespace quillora::desktop
