#pragma once

// Library lists and selection: the open view, the window's layout facts, the selected show,
// episode and row, the loaded lists of the open library with their counts, downloads and refresh
// errors, the list filters, the show settings panel, the sidebar's groups and the show preview
// page. Its fields change only through the writers below, each named for what it means; the
// library room (src/library) calls them, with the navigation of the shell (src/shell) and the
// reload that fills the lists (src/root). Every other reader has the const accessors.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillora/core/downloads/records.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/listed_episodes.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/preview.hpp"

namespace quillora::desktop {

// The top-level views of the main pane.
enum class View : std::uint8_t { Continue, Queue, Saved, Sources, Browse };

class LibraryListsRecord {
  public:
    using Listings = std::vector<core::EpisodeListing>;
    using Subscriptions = std::vector<core::SubscriptionSummary>;

    // ---- reads ----
    // The lists have not been read since the library was opened: the panes show their places
    // without contents, rather than texts of an empty library that may be wrong.
    bool library_loading() const { return library_loading_; }
    // The first lists of the library are in, but of the shows' episodes only those the short
    // lists name (the continue list, the queue, the saved episodes): the read of every episode
    // follows. A show's own list waits for it.
    bool episodes_partial() const { return episodes_partial_; }
    // The view the window opens on has been chosen, from the first lists read.
    bool first_view_opened() const { return first_view_opened_; }
    View view() const { return view_; }
    // The window's layout facts, taken before each frame.
    bool narrow_layout() const { return narrow_layout_; }
    float scale_factor() const { return scale_factor_; }
    // In a narrow window, the detail is shown in place of the list.
    bool detail_in_narrow() const { return detail_in_narrow_; }
    const std::optional<std::string>& selected_show() const { return selected_show_; }
    const std::optional<std::string>& selected_episode() const { return selected_episode_; }
    // The keyboard-selected card of the sources grid.
    const std::optional<std::size_t>& list_selection() const { return list_selection_; }
    // The stored settings of the selected show, with its id.
    const std::optional<std::pair<std::string, core::ShowSettings>>& show_settings() const {
        return show_settings_;
    }
    bool show_settings_open() const { return show_settings_open_; }
    std::size_t show_settings_row() const { return show_settings_row_; }
    // The open show lists its current episodes only.
    bool current_filter() const { return current_filter_; }
    const Subscriptions& subscriptions() const { return subscriptions_; }
    // The lists hold episodes without their notes; an opened episode reads its whole record
    // (`Store::episode_by_id`). Every episode of the library, found by id or by show.
    const ListedEpisodes& episodes() const { return episodes_; }
    const Listings& continue_listening() const { return continue_listening_; }
    // The rows of the open view, made from the lists above by the window's rebuild_rows.
    const Listings& rows() const { return rows_; }
    const std::vector<std::string>& queue_ids() const { return queue_ids_; }
    const std::vector<std::string>& saved_ids() const { return saved_ids_; }
    const core::LibraryCounts& counts() const { return counts_; }
    const std::map<std::string, core::DownloadRecord>& downloads() const { return downloads_; }
    const std::map<std::string, std::uint64_t>& downloaded_files() const {
        return downloaded_files_;
    }
    const std::map<std::string, std::string>& refresh_errors() const { return refresh_errors_; }
    // Of each show with episodes in `episodes`: its newest publication time (shows with a dated
    // episode only) and how many episodes it has, played or not; kept with the episodes.
    const std::map<std::string, std::string>& show_newest() const { return episodes_.newest(); }
    const std::map<std::string, std::uint64_t>& show_episode_counts() const {
        return episodes_.episode_counts();
    }
    // The lower-cased form of each show title, by title, made again after every reload: the
    // sidebar orders its shows by it on every frame.
    const std::map<std::string, std::string>& lower_titles() const { return lower_titles_; }
    // Counts the changes of the lists that order the sidebar's shows (the subscriptions, the
    // episodes, the lower-cased titles).
    std::uint64_t lists_version() const { return lists_version_; }
    // The sidebar's groups of shows as positions in `subscriptions`, sorted once the lists of
    // `version` were in; what every frame draws until they change.
    struct SidebarOrder {
        std::uint64_t version = 0;
        std::vector<std::size_t> unplayed;
        std::vector<std::size_t> caught_up;
    };
    const std::optional<SidebarOrder>& sidebar_order() const { return sidebar_order_; }
    bool caught_up_collapsed() const { return caught_up_collapsed_; }
    bool library_switcher_open() const { return library_switcher_open_; }
    std::uint64_t preview_generation() const { return preview_generation_; }
    const std::optional<ShowPreview>& show_preview() const { return show_preview_; }
    bool preview_description_expanded() const { return preview_description_expanded_; }
    const std::map<std::string, std::filesystem::path>& preview_artwork() const {
        return preview_artwork_;
    }
    // What to do once a previewed feed has been imported.
    const std::optional<PendingPreviewAction>& pending_preview_action() const {
        return pending_preview_action_;
    }
    // The folder of the last OPML file chosen or written: the open dialog starts there.
    const std::optional<std::filesystem::path>& opml_folder() const { return opml_folder_; }

    // ---- loading and the window's layout ----
    // The lists are being read for a library just opened.
    void mark_loading() { library_loading_ = true; }
    void mark_loaded() {
        library_loading_ = false;
        episodes_partial_ = false;
    }
    // The first lists are in view; every episode is still being read.
    void mark_first_lists_in() {
        library_loading_ = false;
        episodes_partial_ = true;
    }
    void mark_first_view_opened() { first_view_opened_ = true; }
    void take_layout(bool narrow, float scale_factor) {
        narrow_layout_ = narrow;
        scale_factor_ = scale_factor;
    }
    // Shows the detail in place of the list of a narrow window, or the list again.
    void show_detail_in_narrow(bool shown) { detail_in_narrow_ = shown; }

    // ---- view and selection ----
    void show_view(View view) { view_ = view; }
    void select_show(std::optional<std::string> show_id) { selected_show_ = std::move(show_id); }
    void select_episode(std::optional<std::string> episode_id) {
        selected_episode_ = std::move(episode_id);
    }
    void select_source_card(std::optional<std::size_t> index) { list_selection_ = index; }
    void show_current_only(bool current) { current_filter_ = current; }

    // ---- the show settings panel ----
    void keep_show_settings(std::string show_id, core::ShowSettings settings) {
        show_settings_.emplace(std::move(show_id), std::move(settings));
    }
    void forget_show_settings() { show_settings_.reset(); }
    void open_show_settings(bool open) { show_settings_open_ = open; }
    // Opens or closes the panel on its first row.
    void toggle_show_settings() {
        show_settings_open_ = !show_settings_open_;
        show_settings_row_ = 0;
    }
    void focus_show_settings_row(std::size_t row) { show_settings_row_ = row; }

    // ---- the lists a reload reads ----
    // Each replaces a list whole and hands back the one it replaced, so that the caller decides
    // where the old one is freed.
    Subscriptions replace_subscriptions(Subscriptions next) {
        ++lists_version_;
        return std::exchange(subscriptions_, std::move(next));
    }
    ListedEpisodes replace_episodes(ListedEpisodes next) {
        ++lists_version_;
        return std::exchange(episodes_, std::move(next));
    }
    // Puts the episodes of some shows, each in list order, in place of those listed; hands back
    // the blocks replaced.
    std::vector<Listings> replace_show_episodes(ListedEpisodes::Arrivals shows) {
        ++lists_version_;
        return episodes_.replace_shows(std::move(shows));
    }
    Listings replace_continue_listening(Listings next) {
        return std::exchange(continue_listening_, std::move(next));
    }
    void replace_rows(Listings next) { rows_ = std::move(next); }
    void replace_queue(std::vector<std::string> ids) { queue_ids_ = std::move(ids); }
    void replace_saved(std::vector<std::string> ids) { saved_ids_ = std::move(ids); }
    void replace_counts(const core::LibraryCounts& counts) { counts_ = counts; }
    void replace_downloads(std::map<std::string, core::DownloadRecord> downloads,
                           std::map<std::string, std::uint64_t> files) {
        downloads_ = std::move(downloads);
        downloaded_files_ = std::move(files);
    }
    void replace_refresh_errors(std::map<std::string, std::string> errors) {
        refresh_errors_ = std::move(errors);
    }
    void set_refresh_error(const std::string& show_id, std::string text) {
        refresh_errors_[show_id] = std::move(text);
    }
    void clear_refresh_error(const std::string& show_id) { refresh_errors_.erase(show_id); }
    void replace_lower_titles(std::map<std::string, std::string> titles) {
        ++lists_version_;
        lower_titles_ = std::move(titles);
    }
    void keep_sidebar_order(SidebarOrder order) { sidebar_order_ = std::move(order); }
    // Applies a stored change of one episode to every list that holds it. The change keeps the
    // episode's id, show and publication time.
    template <typename Change>
    void patch_listing(const std::string& episode_id, const Change& change) {
        episodes_.patch(episode_id, change);
        for (Listings* list : {&rows_, &continue_listening_}) {
            for (core::EpisodeListing& episode : *list) {
                if (episode.id == episode_id) change(episode);
            }
        }
    }
    // Empties the lists of the open library and marks them as loading.
    void clear_lists() {
        subscriptions_.clear();
        episodes_.clear();
        continue_listening_.clear();
        rows_.clear();
        queue_ids_.clear();
        saved_ids_.clear();
        counts_ = {};
        downloads_.clear();
        downloaded_files_.clear();
        refresh_errors_.clear();
        ++lists_version_;
        library_loading_ = true;
        episodes_partial_ = false;
    }

    // ---- the sidebar ----
    void collapse_caught_up(bool collapsed) { caught_up_collapsed_ = collapsed; }
    void open_library_switcher(bool open) { library_switcher_open_ = open; }

    // ---- the show preview page ----
    // Opens the preview of a feed being loaded, numbered anew; returns its number.
    std::uint64_t open_preview(std::string feed_url, std::string title, std::string author) {
        preview_generation_ += 1;
        preview_description_expanded_ = false;
        ShowPreview preview;
        preview.feed_url = std::move(feed_url);
        preview.title = std::move(title);
        preview.author = std::move(author);
        preview.generation = preview_generation_;
        preview.loading = true;
        show_preview_ = std::move(preview);
        return preview_generation_;
    }
    // Opens a preview as it is, numbered by its maker.
    void show_preview_page(ShowPreview preview) { show_preview_ = std::move(preview); }
    void close_preview() {
        show_preview_.reset();
        preview_description_expanded_ = false;
    }
    // The load of the open preview ended: with the feed, or with a failure text.
    void preview_loaded(feed::FeedDocument document, feed::FeedPreview loaded) {
        if (!show_preview_) return;
        show_preview_->loading = false;
        show_preview_->fetched = std::move(document);
        show_preview_->title = loaded.title;
        show_preview_->author = loaded.author;
        show_preview_->error.reset();
        show_preview_->loaded = std::move(loaded);
    }
    void preview_failed(std::string error, std::string sentence = {}) {
        if (!show_preview_) return;
        show_preview_->loading = false;
        show_preview_->loaded.reset();
        show_preview_->error = std::move(error);
        show_preview_->error_sentence = std::move(sentence);
    }
    // Hands over the feed the preview fetched, to be imported without fetching it again.
    std::optional<feed::FeedDocument> take_preview_document() {
        if (!show_preview_) return std::nullopt;
        return std::exchange(show_preview_->fetched, std::nullopt);
    }
    void show_all_preview_episodes() {
        if (show_preview_) show_preview_->show_all = true;
    }
    void select_preview_row(std::size_t index) {
        if (show_preview_) show_preview_->selected = index;
    }
    void toggle_preview_description() {
        preview_description_expanded_ = !preview_description_expanded_;
    }
    void keep_preview_artwork(const std::string& url, std::filesystem::path path) {
        preview_artwork_[url] = std::move(path);
    }
    void await_preview_import(PendingPreviewAction action) {
        pending_preview_action_ = std::move(action);
    }
    void drop_pending_preview_action() { pending_preview_action_.reset(); }

    void remember_opml_folder(std::filesystem::path folder) { opml_folder_ = std::move(folder); }

  private:
    bool library_loading_ = false;
    bool episodes_partial_ = false;
    bool first_view_opened_ = false;
    View view_ = View::Browse;
    bool narrow_layout_ = false;
    float scale_factor_ = 1.0f;
    bool detail_in_narrow_ = false;
    std::optional<std::string> selected_show_;
    std::optional<std::string> selected_episode_;
    std::optional<std::size_t> list_selection_;
    std::optional<std::pair<std::string, core::ShowSettings>> show_settings_;
    bool show_settings_open_ = false;
    std::size_t show_settings_row_ = 0;
    bool current_filter_ = false;
    Subscriptions subscriptions_;
    ListedEpisodes episodes_;
    Listings continue_listening_;
    Listings rows_;
    std::vector<std::string> queue_ids_;
    std::vector<std::string> saved_ids_;
    core::LibraryCounts counts_;
    std::map<std::string, core::DownloadRecord> downloads_;
    std::map<std::string, std::uint64_t> downloaded_files_;
    std::map<std::string, std::string> refresh_errors_;
    std::map<std::string, std::string> lower_titles_;
    std::uint64_t lists_version_ = 0;
    std::optional<SidebarOrder> sidebar_order_;
    bool caught_up_collapsed_ = false;
    bool library_switcher_open_ = false;
    std::uint64_t preview_generation_ = 0;
    std::optional<ShowPreview> show_preview_;
    bool preview_description_expanded_ = false;
    std::map<std::string, std::filesystem::path> preview_artwork_;
    std::optional<PendingPreviewAction> pending_preview_action_;
    std::optional<std::filesystem::path> opml_folder_;
};

}  // namespace quillora::desktop
