#pragma once

// Library lists and selection: the open view and the pane that has the keyboard, the window's
// layout facts, the selected show, episode and row, the loaded lists of the open library with
// their counts, downloads and refresh errors, the list filters, the show settings panel, the
// sidebar's groups and the show preview page. The library room (src/library) changes it, with
// the navigation of the shell (src/shell) and the reload that fills it (src/root).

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

namespace quillora::desktop {

// The top-level views of the main pane.
enum class View : std::uint8_t { Continue, Queue, Saved, Sources, Browse };

// The panes that keyboard movement acts on.
enum class Pane : std::uint8_t { Sidebar = 0, List = 1, Detail = 2 };

struct LibraryListsRecord {
    // The lists have not been read since the library was opened: the panes show their places
    // without contents, rather than texts of an empty library that may be wrong.
    bool library_loading = false;
    View view = View::Browse;
    Pane focused_pane = Pane::List;
    // The window's layout facts, taken before each frame.
    bool narrow_layout = false;
    float scale_factor = 1.0f;
    bool detail_in_narrow = false;
    std::optional<std::string> selected_show;
    std::optional<std::string> selected_episode;
    std::optional<std::size_t> list_selection;
    std::optional<std::pair<std::string, core::ShowSettings>> show_settings;
    bool show_settings_open = false;
    std::size_t show_settings_row = 0;
    bool current_filter = false;
    std::vector<core::SubscriptionSummary> subscriptions;
    // The lists hold episodes without their notes; an opened episode reads its whole record
    // (`Store::episode_by_id`).
    std::vector<core::EpisodeListing> episodes;
    std::vector<core::EpisodeListing> continue_listening;
    std::vector<core::EpisodeListing> rows;
    std::vector<std::string> queue_ids;
    std::vector<std::string> saved_ids;
    core::LibraryCounts counts;
    std::map<std::string, core::DownloadRecord> downloads;
    std::map<std::string, std::uint64_t> downloaded_files;
    std::map<std::string, std::string> refresh_errors;
    // Of each show with episodes in `episodes`: its newest publication time (shows with a dated
    // episode only) and how many episodes it has, played or not; made again after every reload.
    std::map<std::string, std::string> show_newest;
    std::map<std::string, std::uint64_t> show_episode_counts;
    // The lower-cased form of each show title, by title, made again after every reload: the
    // sidebar orders its shows by it on every frame.
    std::map<std::string, std::string> lower_titles;
    bool caught_up_collapsed = false;
    bool library_switcher_open = false;
    std::uint64_t preview_generation = 0;
    std::optional<ShowPreview> show_preview;
    bool preview_description_expanded = false;
    std::map<std::string, std::filesystem::path> preview_artwork;
    // What to do once a previewed feed has been imported.
    std::optional<PendingPreviewAction> pending_preview_action;
    // The folder of the last OPML file chosen or written: the open dialog starts there.
    std::optional<std::filesystem::path> opml_folder;
};

}  // namespace quillora::desktop
