#pragma once

// The library's lists as a room of their own: the lists of the open library that a reload reads
// on a worker and puts into the view in one step, the reads of what imports changed, the rows of
// the open view, and the person's own changes of episodes, which show at once and are written on
// a thread of their own. It owns the lists record; every other room reads it through a const
// reference it is given (or `Desktop::library_lists()`) and asks for a reload, a read of changes or
// a change of an episode through the functions below.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/artwork/preview.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/feed_failure_text.hpp"
#include "quillora/desktop/feed_import.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/library_snapshot.hpp"
#include "quillora/desktop/opml_import_summary.hpp"
#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/sidebar_rows.hpp"
#include "quillora/desktop/sync_record.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/feed/preview.hpp"
#include "quillora/feed/workers.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

class Desktop;
class PersonWrites;

namespace testing {
struct TestSeam;
}  // namespace testing

class LibraryRoom {
  public:
    // What a reload does once its lists are in the view, with its outcome (on the UI thread).
    using ReloadDone = LibraryWork::ReloadWaiter;
    // The name of a reload's job, which also begins the text of a reload that could not start.
    static constexpr std::string_view kReloadWork = "Reload library";

    // `desktop` starts the room's workers, tells the time, reports and asks for frames; `work`
    // is the room's part of the bookkeeping of background work (its refreshes and reloads),
    // kept with the rest in the workers record.
    LibraryRoom(Desktop& desktop, LibraryWork& work);
    ~LibraryRoom();
    LibraryRoom(const LibraryRoom&) = delete;
    LibraryRoom& operator=(const LibraryRoom&) = delete;

    const LibraryListsRecord& lists() const { return lists_; }
    // The records of the rooms made after this one that it reads: the open library with its
    // database, token file, libraries and theme path; the device tokens; the add-feed and search
    // fields with the keyboard's pane and the scroll handles; the unsubscribe asked for; the
    // search results that Enter and the key s act on. The shell
    // and the settings room read the lists, so they come after this room; the window hands their
    // records over as soon as they are made, before anything is shown or run.
    void read_records(const SettingsRecord& settings, const SyncRecord& sync,
                      const FocusRecord& focus, const OverlaysRecord& overlays,
                      const SearchRecord& search);

    // ---- reloads ----
    // Re-reads every list and setting of the open library, in a fixed order, on a worker with a
    // connection of its own, so that the window never waits for the reads. The poll takes the
    // result and puts it into the view in one step, then rebuilds the rows; a frame never shows
    // half a reload. The first failing read ends the reads; the fields read before it keep their
    // new values. While a reload runs, another one asked for waits and starts when it ends, so
    // that one worker reads at a time and every change made before the call is in the lists
    // that `done` sees. A newer reload supersedes an older one: the older one's lists are
    // dropped, unless reloads keep coming so fast that the view would otherwise go a second
    // without new lists.
    void reload(ReloadDone done = {});
    // Brings the lists up to date with what imports changed (the workers record's
    // `changed_shows`) and the downloads: the reads of a reload, on its worker and in its turn,
    // but of those shows only and of the short lists an import or a download may change; many
    // imports between two reads cost one read. While a refresh still brings feeds in, these
    // reads start at most once a second unless something waits for the lists. The result goes
    // into the view whole, like a reload's.
    void reload_changes();
    // Notes what an import changed of a show, for the next reload_changes.
    void note_show_changed(const std::string& show_id, bool all_episodes,
                           const std::vector<std::string>& episode_ids = {});
    // A `done` that appends a failure to the error line as "{prefix}: {error}".
    static ReloadDone report_reload_failure(std::string prefix);
    // Whether a reload is asked for or running and its lists are not in the view yet, or a
    // change the person made waits to be stored and read back.
    bool reload_pending() const;
    // Puts the reloads that have finished into the view, then starts the reload whose turn has
    // come; whether one came. The poll does it with the other results; for the tests and
    // benchmarks that wait for the lists alone.
    bool poll_reload_results();
    // Starts the worker of a reload asked for and not started, unless one runs or it is a read
    // of changes that waits for its turn (reload_changes).
    void start_reload_when_due();
    // Once a refresh of feeds is over and its lists are in the view, gives what the allocator
    // holds free back to the system, on a thread of its own.
    void release_refresh_memory();

    // Puts the first lists into the view and opens the first view, while the library shows
    // nothing yet; otherwise drops them. The reload they came from goes on.
    bool take_first_lists(LibrarySnapshot snapshot);
    // `done` runs once the lists hold every episode of the open library (a read of them all has
    // been asked for since it opened).
    void when_every_episode_listed(ReloadDone done);
    // Empties the lists of the open library and marks them as loading, for a library just opened.
    void clear_lists();
    // The window moves to the library just opened (settings room): the lists of the one left
    // go, the view and selection it was left on come back, and its lists are read.
    void show_opened_library(View view, std::optional<std::string> show,
                             std::optional<std::string> episode);
    // Opens the view the window starts on, from the lists read: Continue when something is in
    // progress, Sources when there are shows, else Browse.
    void open_first_view();

    // ---- the rows and the person's changes ----
    // Rebuilds the rows for the current view and repairs the selection.
    void rebuild_rows();
    // Applies a stored change of one episode to the loaded lists until the reload brings them.
    void patch_listed(const std::string& episode_id,
                      const std::function<void(core::EpisodeListing&)>& change);
    // How an episode change tells a failure: it replaces the error line or is added to it.
    enum class ChangeFailure : std::uint8_t { Replaces, Appends };
    // Shows a change of the person's to `episode_id` at once (`show`, see PersonWrites) and
    // writes it on the person's writer (`write`), never on this thread; once written the lists
    // are read again, and a failure is told ("Update library: ..."). A `synced` change, once
    // stored, starts the automatic sync's delay. A stored change announces `said` to a screen
    // reader ("Queued"), a failed one only its error.
    void write_episode_change(const std::string& episode_id,
                              std::function<base::Status(core::Store&)> write,
                              std::function<void(Desktop&)> show, ChangeFailure failure,
                              bool synced, std::string said);
    // Any other change of the person's (a setting, a start position): shown at once (`show`),
    // written to the library at `database` on the person's writer, never on this thread, then
    // `done` runs here with the write's outcome. A stored change keeps showing over lists read
    // before it was stored until the ones asked for by then are in; a failed one shows no more,
    // and its `done` tells the failure and shows what is stored.
    void write_person_change(std::filesystem::path database,
                             std::function<base::Status(core::Store&)> write,
                             std::function<void(Desktop&)> show,
                             std::function<void(Desktop&, const base::Status&)> done);
    // Shows again the person's changes not stored or not read back yet, after something was read
    // from the library over them.
    void show_pending_person_changes();
    // Runs what follows each of the person's writes answered since the last call (a read of the
    // lists, or the failure told); whether one was answered.
    bool take_person_write_answers();
    // Makes the person's writes still waiting before the window lets the open library go.
    void finish_person_writes();
    // Has the person's writer open the open library and read its merged state ahead of the
    // person's next write.
    void open_person_writes_ahead();

    // ---- feed refreshes ----
    // Starts one feed fetch worker for `feed_urls`; refused with a notice while a refresh runs.
    void start_feed_refresh(std::vector<std::string> feed_urls, bool open_show_after);
    // Refreshes the other libraries in the background and every show of the open one.
    void refresh_all_feeds();
    // Fetches the shows a sync pass named that the lists lack and no fetch brings yet.
    void fetch_shows_named_by_sync(const std::vector<core::outbox::ShowToFetch>& shows);
    // The poll's steps: the automatic refresh every half hour, when due (whether it began), and
    // after the results of a poll, the imports of the feeds it took and one read of what they
    // changed.
    bool poll_automatic_refresh();
    void continue_feed_imports();
    // A fetched feed (the fetch job's handler); a preview's feed comes this way too, to be
    // imported as a fetched one is.
    bool take_feed_fetch_result(feed::FeedFetchResult result);

    // ---- the view, the selection and the panels, as the person moves through them ----
    // Opens a top-level view, with a show in Sources; selects the first row.
    void open_view(View next, std::optional<std::string> show);
    // Opens the page of the episode's show with the episode selected and the detail focused.
    void reveal_episode(const core::EpisodeListing& episode);
    // Leaves search and the show preview and clears the search field.
    void reset_list_position();
    // Opens the add-show row on the Sources grid, with the keyboard in its field.
    void open_add_show();
    // Moves the per-show settings panel's focused row, without wrapping.
    void move_show_settings_focus(bool down);
    // The commands that open and close the per-show settings panel, switch the show's list
    // between current and all episodes, and unfold the preview's description.
    void toggle_show_settings();
    void toggle_current_filter();
    void toggle_preview_description();
    // Opens a subscribed show's page with `episode_id`'s row (else the first) selected.
    void open_show_page(const std::string& subscription_id,
                        const std::optional<std::string>& episode_id);
    // Opens the preview of a feed and starts loading it; a subscribed feed opens its page.
    void load_show_preview(const std::string& feed_url, const std::string& title,
                           const std::string& author);
    // Subscribes to the previewed feed and then plays or queues the episode of `enclosure_url`.
    void subscribe_from_preview(PreviewMode mode, std::optional<std::string> enclosure_url);
    // The answers of the preview's load and of its artwork (their jobs' handlers).
    bool take_preview_result(feed::FeedPreviewResult result);
    bool take_preview_artwork(core::artwork::PreviewArtworkResult result);
    // Stores a show's settings, reloads the lists and tells the audio engine.
    void save_show_settings(const std::string& subscription_id, const core::ShowSettings& settings);
    // The handler of a finished export.
    bool take_opml_exported(base::Result<std::filesystem::path> written);
    // A click on a row selects its episode and gives the list the keyboard; in a window narrower
    // than 860 px it opens the detail in place of the list instead.
    void episode_row_click(const std::string& episode_id, ui::Window& window);
    // The row's play and queue buttons: select the episode, then play it or toggle it in the
    // queue.
    void episode_row_play_click(const std::string& episode_id, ui::Window& window);
    void episode_row_queue_click(const std::string& episode_id, ui::Window& window);
    // A press on a row of the show preview's list selects it.
    void preview_row_mouse_down(std::size_t index, ui::Window& window);
    // A show's card of the sources grid opens its page; the grid keeps the keyboard.
    void click_source_card(std::size_t index, const std::string& show_id, ui::Window& window);
    // The sidebar's library switcher opens and closes.
    void toggle_library_switcher();
    void close_library_switcher();
    // Lists every episode of the previewed feed instead of the newest ten (Enter on its last
    // row, or a click on it, which gives the list the keyboard).
    void show_all_preview_episodes();
    void show_all_preview_episodes(ui::Window& window);
    // Toggles the selected episode in the saved list (`saved`) or the queue; a failure replaces
    // the error line.
    void toggle_queued_or_saved(bool saved);
    // Moves the selected queued episode one place down or up.
    void reorder_queue(bool down);
    // The person selects an episode of the lists, a card of the sources grid or a row of the
    // show preview's list (a click, a key, a command that reveals one).
    void select_episode(std::optional<std::string> episode_id);
    void select_source_card(std::optional<std::size_t> index);
    void select_preview_row(std::size_t index);
    // A show that was unsubscribed is selected no more.
    void forget_show(const std::string& show_id);
    // The person leaves the show preview page.
    void close_preview();
    // The person shows the open show's current episodes only, or all of them.
    void show_current_episodes(bool current);
    // The per-show settings panel opens or closes, on its first row when it opens by toggle.
    void open_show_settings(bool open);
    // In a narrow window, the detail opens in place of the list, or the list shows again.
    void show_detail_in_narrow(bool shown);
    // The window's layout facts, taken before each frame.
    void take_layout(bool narrow, float scale_factor);
    // The folder of the last OPML file chosen or written, where the next open dialog starts.
    void remember_opml_folder(std::filesystem::path folder);
    // Reads whether the sidebar's caught-up group was left collapsed (its file beside the theme).
    void read_sidebar_file();
    // The library just opened shows its places without contents until its first lists are in.
    void begin_loading();

    // ---- the sidebar ----
    // Collapses or expands the sidebar's caught-up group and remembers it in its file.
    void collapse_caught_up(bool collapsed);
    // The sidebar's shows in their groups: the order kept from the last sort while the lists are
    // unchanged, else sorted afresh (sort_show_groups).
    ShowGroups show_groups() const;
    ShowGroups sort_show_groups() const;

    // ---- the person's actions on episodes and shows ----
    // Marks the selected episode played or unplayed; archives it or makes it current again.
    void toggle_played();
    void toggle_archived();
    // Enter on what is selected: a preview row, a search result, a browse chip or tile, a show
    // card, or the selected episode, whose detail opens first in a narrow window and which plays
    // otherwise.
    void activate_selected();
    // The key s: subscribes to the previewed show or the selected directory result; false when
    // neither is there, and the key saves instead.
    bool subscribe_selected();
    // Subscribes to a directory result's feed unless it is subscribed or being fetched already;
    // true: the key was used.
    bool subscribe_to_directory_feed(const std::string& feed_url);
    // Checks the add-feed field's address and starts the refresh that adds its show.
    void submit_add_feed();
    // Queues the preview's selected episode, subscribing first.
    void queue_preview_episode();
    // Removes a show on the second press of its Unsubscribe; the first press only asks for it.
    void unsubscribe(const std::string& show_id);
    // The show menu's Pin and Copy feed address.
    void toggle_pinned(const std::string& show_id);
    void copy_feed_address(const std::string& show_id);
    // Asks for a file to write the open library's subscriptions to, then writes them there in
    // the background; asks for an OPML file, then subscribes to its feeds in the background.
    void export_opml(std::filesystem::path database);
    void import_opml();

  private:
    // The tests put the lists, the selection and the preview page as a read or a click leaves
    // them.
    friend struct testing::TestSeam;

    // Completes a preview action once `subscription_id` carries its feed.
    void finish_preview_action(const PendingPreviewAction& action,
                               const std::string& subscription_id);
    // The handler of a finished import.
    bool take_opml_imported(base::Result<OpmlImportSummary> summary);

    // Starts the fetch of the next queued addresses (at most three at once) once no refresh runs.
    void refresh_feed();
    // The imports of the fetched feeds waiting for one, as one batch, and their answers.
    void start_feed_imports();
    bool take_feed_imported(FeedImported result);
    // The end of one address of a refresh, fetched and imported or failed.
    void finish_feed_fetch(const std::string& feed_url);
    void apply_imported_feed(const FeedImported& result);
    void apply_unchanged_feed(const std::string& id);
    // Notes for the next reload_changes what a successful import changed of a show that the
    // lists had (`listed`) or not; nothing when it changed nothing that they show.
    void note_imported_changes(const FeedImported& result, bool listed);
    // Starts the download of a newly added show's newest current episode.
    void download_newest_current(const std::string& show_id);
    void report_feed_failure(const std::string& feed_url, const base::Error& error,
                             FeedFailureKind kind);
    // Tells a failed import that met a condition of the library (a full disk, a damaged file)
    // in the window's notice instead of as the feed's failure; false for any other failure.
    bool report_library_condition(const FeedImported& result, const base::Error& error);

    // Starts the worker of the newest reload asked for.
    void start_reload_worker();
    // A reload's lists, as its worker read them: into the view unless a newer read supersedes
    // them (the reload job's handler).
    bool take_reload_snapshot(LibrarySnapshot snapshot);
    // Puts what a reload read into the view, then rebuilds the rows when every read succeeded.
    // `newest`: no newer reload was asked for. An older one does not drop the selected show
    // when its lists lack it: the show may be one the newer reload brings.
    base::Status apply_library(LibrarySnapshot snapshot, bool newest);
    // Puts what reload_changes read into the view when every read succeeded, then rebuilds the
    // rows; otherwise changes nothing.
    base::Status apply_library_changes(LibrarySnapshot snapshot);
    // The reload's last step: the shows' lower-cased titles, the caught-up group opened for an
    // active show that just became caught up, and the active show brought into view when it
    // appeared, went or changed group. What is tallied per show is kept with the episodes.
    void update_sidebar_after_reload(bool listed_before, std::uint64_t unplayed_before);

    // The records read_records handed over.
    const SettingsRecord& settings_state() const { return *settings_; }
    const SyncRecord& sync_state() const { return *sync_; }
    const FocusRecord& focus_state() const { return *focus_; }
    const OverlaysRecord& overlays() const { return *overlays_; }
    const SearchRecord& search_palette() const { return *search_; }

    Desktop& desktop_;
    LibraryWork& workers_;
    const SettingsRecord* settings_ = nullptr;
    const SyncRecord* sync_ = nullptr;
    const FocusRecord* focus_ = nullptr;
    const OverlaysRecord* overlays_ = nullptr;
    const SearchRecord* search_ = nullptr;
    LibraryListsRecord lists_;
    // The writer of the person's own changes, made at the first one.
    std::unique_ptr<PersonWrites> person_writes_;
    // The feed results of this poll changed the library; the lists are brought up to date once
    // at the end.
    bool feed_reload_pending_ = false;
};

}  // namespace quillora::desktop
