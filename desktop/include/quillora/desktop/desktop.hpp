#pragma once

// The root view of the main window. It holds the state of the user interface as eleven records,
// one per area, each in a header of its own and changed by the room that owns it; the other rooms
// and every render read them through the const accessors below. These rooms are classes of their
// own that hold their record as a private member, so that only their code can write it:
//
//   room class     record (header)                        owns
//   LibraryRoom    LibraryListsRecord                     the lists of the open library, their
//                  (library_lists_record.hpp)             reloads and feed refreshes, the view
//                                                         and selection, the show preview page,
//                                                         the person's changes of episodes
//   BrowseRoom     BrowseState (background.hpp)           the Browse view: genre path and chart
//   DetailRoom     DetailState (background.hpp)           the episode detail's loads, tab, notes
//   SearchRoom     SearchRecord (search_record.hpp)       the search field, its results and the
//                                                         command palette
//   OverlaysRoom   OverlaysRecord (overlays_record.hpp)   which overlay is open, the context
//                                                         menu, the settings' focused row
//   StatusRoom     StatusRecord (status_record.hpp)       the notice, the error line, the lasting
//                                                         notices and the status bar
//   SettingsRoom   SettingsRecord (settings_record.hpp)   the open library and its connection,
//                                                         the libraries, the theme, the global
//                                                         settings
//   SyncRoom       SyncRecord (sync_record.hpp)           sync passes, sign-in, pairing, the
//                                                         sync section and the playback handoff
//   PlayerRoom     PlaybackRecord (playback_record.hpp)   the engine, the player bar and its seek
//                                                         bar, the playback and media commands,
//                                                         the media controls
//   ShellRoom      FocusRecord (focus_record.hpp)         the pane that has the keyboard, the
//                                                         inputs and scroll handles, the moves
//                                                         between the panes and along the lists
//
// The other is held here: the workers record (workers_record.hpp), the bookkeeping of background
// work with the jobs of its workers and their starts. The library room keeps its reloads and
// refreshes in it, ArtworkService (src/root) its artwork passes and DownloadService
// (src/library) the downloads; every room starts work through `worker_starts()`. What the
// library room draws is LibraryView's (src/library).
//
// Every listener, command, render and the periodic poll run on the UI thread; workers never see
// the root view and answer only through their channels, which the poll drains and hands to the
// room that started the work.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/artwork/pass.hpp"
#include "quillora/core/artwork/preview.hpp"
#include "quillora/core/directory/workers.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/downloads/library_refresh.hpp"
#include "quillora/core/downloads/records.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/libraries/pairing.hpp"
#include "quillora/core/library_search/library_search.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/library_check.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/browser_connect.hpp"
#include "quillora/desktop/commands.hpp"
#include "quillora/desktop/context_menu.hpp"
#include "quillora/desktop/episode_row.hpp"
#include "quillora/desktop/feed_failure_text.hpp"
#include "quillora/desktop/feed_import.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/library_snapshot.hpp"
#include "quillora/desktop/list_motion.hpp"
#include "quillora/desktop/media_controls.hpp"
#include "quillora/desktop/opml_import_summary.hpp"
#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/search.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/desktop/search_state.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/settings_rows.hpp"
#include "quillora/desktop/sidebar_rows.hpp"
#include "quillora/desktop/status_record.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/desktop/sync_failure.hpp"
#include "quillora/desktop/sync_record.hpp"
#include "quillora/desktop/text_input.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/desktop/url_opener.hpp"
#include "quillora/desktop/worker_jobs.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/feed/preview.hpp"
#include "quillora/feed/workers.hpp"
#include "quillora/player/handoff_presence.hpp"
#include "quillora/player/media_command.hpp"
#include "quillora/player/now_playing.hpp"
#include "quillora/player/playback.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/sync_gate.hpp"
#include "quillora/player/sync_worker.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/executor.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/scroll.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

// One option chip of a settings row.
struct OptionChip {
    std::string id;
    std::string label;
    bool selected = false;
    std::function<void()> on_click;
};

// What the start-up hands the root view. The registry's notices (what loading it found wrong and
// did about it) are shown once the window is open; so is the verdict of the check of the library
// file, when one was started (its commits wait for it meanwhile).
struct StartState {
    Theme theme;
    core::Store store;
    core::LibraryLock lock;
    std::filesystem::path database_path;
    core::LibraryRegistry registry;
    std::shared_ptr<core::LibraryCheck> library_check = nullptr;
};

// What the root view reads from outside, so that tests can stand in for it.
struct DesktopEnvironment {
    // The player of a library; none: the real engine on the library's database.
    std::function<base::Result<player::Player>(const std::filesystem::path& database,
                                               std::shared_ptr<player::SyncGate> gate)>
        start_player;
    // The media directory of the open library; none: the registry's.
    std::function<base::Result<std::filesystem::path>(const core::LibraryRegistry&)>
        resolve_media_dir;
    // Starts a worker thread; none: a named thread, detached. Throws std::system_error when the
    // system cannot start it, as std::thread does. Every worker of the root view starts here and
    // answers only over its channel, never by posting to the UI thread.
    std::function<void(std::string name, std::function<void()> body)> start_thread;
    // Where the media controls connect; none: the session bus.
    mpris::Options media_controls;
    // The podcast directory's origin; empty: the public directory.
    std::string directory_url;
    // Where the device tokens are kept; none: the token file beside each database.
    std::shared_ptr<core::sync_client::TokenStore> tokens;
};

namespace testing {
struct TestSeam;
}  // namespace testing

class ArtworkService;
class BrowseRoom;
class DownloadService;
class DetailRoom;
class LibraryRoom;
class LibraryView;
class OverlaysRoom;
class PlayerRoom;
class SearchRoom;
class SettingsRoom;
class ShellRoom;
class StatusRoom;
class SyncRoom;

class Desktop : public std::enable_shared_from_this<Desktop> {
  public:
    using Clock = std::chrono::steady_clock;

    // Builds the root view of `window` and starts its poll. Never fails: a step that fails leaves
    // its field empty and, where it matters, a text on the error line.
    static std::shared_ptr<Desktop> create(StartState start, ui::Window& window,
                                           DesktopEnvironment environment = {});
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    // What a reload does once its lists are in the view, with its outcome (on the UI thread).
    using ReloadDone = std::function<void(Desktop&, const base::Status&)>;

    // ---- status lines ----
    // Appends a line to the error line.
    void report_error(std::string text);
    // Adds a notice that stays in view, above the panes, until the person dismisses it: what
    // start-up found wrong with the libraries, a library whose changes are not saved.
    void report_lasting_notice(std::string text);

    // ---- poll ----
    // One periodic poll: drains every worker result channel in a fixed order, applies the
    // results, starts the follow-up work they call for, runs the periodic checks and, when
    // anything changed, rewrites the Now Playing record and asks for a redraw.
    void poll_workers();

    // ---- render ----
    // The step before each frame: applies what was left for it (a changed theme, the palette
    // entry chosen with Enter, the keyboard given back to the root), takes the window's layout
    // facts and reads the notes the detail shows. The render itself only reads the state.
    void prepare_frame();
    ui::Element render_root() const;
    // The listing of the selected episode, when it is loaded.
    std::optional<core::EpisodeListing> selected_listing() const;
    // The main pane's width in the window as it is now laid out.
    float main_pane_width() const;
    // How many episode rows fit a viewport `height` pixels tall; at least 2.
    std::uint32_t rows_per_page(float height) const;

    // ---- commands ----
    // Carries out a command in the current mode of the window: the command table hands it to
    // the room that answers it (src/root/command_table.cpp).
    void run_command(Command command);

    // ---- overlays ----
    // The open overlays, bottom to top, as children of the root.
    void add_overlays(ui::Element& root) const;

    // ---- what sync and handoff ask of the other rooms ----
    // The quit's part: the last report, waited for at most `limit`; false when it took longer.
    bool report_playback_at_quit(std::chrono::milliseconds limit);

    // Asks the window for a new frame.
    void notify();
    // Tells a screen reader, once, what an action did ("Queued", "Marked played"): the next
    // frame holds a status line that only assistive technology sees, with this text; the same
    // text said again is said again.
    void announce(std::string text);
    // The last announcement, for the frame and the tests; empty before the first.
    const std::string& announcement() const { return announcement_; }
    // The window as the listeners of a frame reach it. A listener runs later, as a command, and
    // changes the state through it; the render that attaches the listener only reads the state.
    std::weak_ptr<Desktop> weak_self() const { return self_; }
    ui::Window& window() const { return *window_; }

    // The one way background work starts (workers_record.hpp).
    WorkerStarts& worker_starts() { return workers_; }

    // ---- the state records of the areas, as views and tests read them ----
    // Each record is changed only by the room that owns it (see the records' headers).
    const SyncRecord& sync_state() const { return sync_state_; }
    const WorkersRecord& workers() const { return workers_; }
    const OverlaysRecord& overlays() const { return overlays_; }
    const SearchRecord& search_palette() const;
    const SettingsRecord& settings_state() const { return settings_state_; }
    const PlaybackRecord& playback_state() const { return playback_state_; }
    const LibraryListsRecord& library_lists() const { return library_lists_; }
    const FocusRecord& focus_state() const { return focus_state_; }
    const StatusRecord& status_lines() const;
    const BrowseState& browse() const;
    const DetailState& detail() const;

    // ---- the rooms ----
    // The lists of the open library, their reloads and the person's changes of episodes
    // (src/library/library_room.hpp).
    LibraryRoom& library_room() { return *library_room_; }
    const LibraryRoom& library_room() const { return *library_room_; }
    // What the library room draws (src/library/library_view.hpp).
    const LibraryView& library_view() const { return *library_view_; }
    // The artwork passes and the preview images (src/root/artwork_service.hpp).
    ArtworkService& artwork() { return *artwork_; }
    // The downloads of the open library's episodes (src/library/download_service.hpp).
    DownloadService& downloads() { return *downloads_; }
    // The Browse view (src/search/browse_room.hpp).
    BrowseRoom& browse_room() { return *browse_room_; }
    const BrowseRoom& browse_room() const { return *browse_room_; }
    // The episode detail's loads, tab and notes (src/detail/detail_room.hpp).
    DetailRoom& detail_room() { return *detail_room_; }
    const DetailRoom& detail_room() const { return *detail_room_; }
    // The status lines and the status bar (src/root/status_room.hpp).
    StatusRoom& status_room() { return *status_room_; }
    const StatusRoom& status_room() const { return *status_room_; }
    // Which overlay is open (src/shell/overlays_room.hpp).
    OverlaysRoom& overlays_room() { return *overlays_room_; }
    const OverlaysRoom& overlays_room() const { return *overlays_room_; }
    // The search field, its results and the command palette (src/search/search_room.hpp).
    SearchRoom& search_room() { return *search_room_; }
    const SearchRoom& search_room() const { return *search_room_; }
    // The open library, the libraries, the theme and the global settings
    // (src/settings/settings_room.hpp).
    SettingsRoom& settings_room() { return *settings_room_; }
    const SettingsRoom& settings_room() const { return *settings_room_; }
    // Sync passes, sign-in, pairing, the sync section and the playback handoff
    // (src/sync/sync_room.hpp).
    SyncRoom& sync_room() { return *sync_room_; }
    const SyncRoom& sync_room() const { return *sync_room_; }
    // The engine, the player bar and the playback commands (src/detail/player_room.hpp).
    PlayerRoom& player_room() { return *player_room_; }
    const PlayerRoom& player_room() const { return *player_room_; }
    // The keyboard's pane, the inputs and scroll handles, and the moves between the panes
    // (src/shell/shell_room.hpp).
    ShellRoom& shell_room() { return *shell_room_; }
    const ShellRoom& shell_room() const { return *shell_room_; }
    // The open library's connection, through which every room reads and writes the library.
    core::Store& store();
    const core::Store& store() const { return settings_state_.store(); }

    // The window's clock (the environment's in tests).
    Clock::time_point now() const;

    // ---- sync ----
    bool sync_configured() const { return sync_state_.sync_status().signed_in; }

  private:
    // The tests' stand-in for worker results and situations (desktop/tests/test_seam.hpp).
    friend struct testing::TestSeam;

    // What `announce` said last, and how many announcements came so far: each one is a status
    // line of its own, so that a reader speaks it even when its text is the one before.
    std::string announcement_;
    std::uint64_t announcement_serial_ = 0;

    // ---- the state records of the areas ----
    // The library room comes first, so that the rooms made after it can be given its record.
    // It goes last; the window makes the person's writes still waiting before the open
    // library's connection and lock go.
    std::unique_ptr<LibraryRoom> library_room_;
    const LibraryListsRecord& library_lists_;
    // The overlays room comes before the rooms that read its record (the settings room among
    // them); the root view reads it through `overlays_`, a const reference.
    std::unique_ptr<OverlaysRoom> overlays_room_;
    const OverlaysRecord& overlays_;
    // The shell comes before the rooms that read its record: the inputs, the keyboard's pane and
    // the scroll handles; the root view reads it through `focus_state_`, a const reference.
    std::unique_ptr<ShellRoom> shell_room_;
    const FocusRecord& focus_state_;
    // The settings and sync rooms come first and go last: the open library's connection and its
    // lock, and the device tokens, outlive the player, which stores its place when it stops. The
    // root view reads their records through const references.
    std::unique_ptr<SettingsRoom> settings_room_;
    const SettingsRecord& settings_state_;
    std::unique_ptr<SyncRoom> sync_room_;
    const SyncRecord& sync_state_;
    WorkersRecord workers_;
    // The playback room comes after them and before the records it reads; the root view reads
    // its record through `playback_state_`, a const reference.
    std::unique_ptr<PlayerRoom> player_room_;
    const PlaybackRecord& playback_state_;

    // ---- the rooms that are classes of their own, each owning its record ----
    std::unique_ptr<BrowseRoom> browse_room_;
    std::unique_ptr<DetailRoom> detail_room_;
    std::unique_ptr<SearchRoom> search_room_;
    std::unique_ptr<StatusRoom> status_room_;
    std::unique_ptr<LibraryView> library_view_;
    std::unique_ptr<ArtworkService> artwork_;
    std::unique_ptr<DownloadService> downloads_;

    Desktop(StartState start, ui::Window& window, DesktopEnvironment environment);
    // The steps of `create`, in its order: the main pane's text inputs and the root's focus, the
    // inputs of the settings with the sync status they show, the player and the media directory,
    // the media controls, the window's own files, and the first reload with the first view.
    void create_main_inputs();
    void create_settings_inputs();
    void start_engine();
    void connect_media_controls();
    void read_window_files();
    void load_first_view();
    // Waits on a worker for the verdict of the check of the open library's file.
    void watch_library_check(std::shared_ptr<core::LibraryCheck> check);
    bool take_library_check(base::Status verdict);
    std::shared_ptr<TextInput> make_input(std::string placeholder, bool masked, bool compact);
    void subscribe_inputs();
    void start_poll_loop();
    // Until the library's first lists are in, takes them in about once a frame, between polls.
    void watch_first_lists();
    // Frame helpers of the root render.
    ui::Element render_title_strip() const;
    ui::Element render_pane(std::string id, float width, bool grow, ui::Element content) const;

    ui::Window* window_;
    std::weak_ptr<Desktop> self_;
    DesktopEnvironment environment_;
    std::vector<std::shared_ptr<void>> input_subscriptions_;
    ui::TaskHandle poll_task_;
};

// The window's root view: renders the `Desktop` it is given once the window exists.
class DesktopView : public ui::View {
  public:
    ui::Element render(ui::Window& window) override;
    std::shared_ptr<Desktop> desktop;
};

// Asks the application to quit once the current event is handled.
void quit_application(ui::Platform& platform);

// A feed address without its query and fragment, as logs show it: private feeds carry their
// tokens in the query.
std::string address_without_query(std::string_view feed_url);

// `path` shortened to about `max_chars` characters by leaving out whole folders in its middle
// ("/home/me/…/libraries/work.sqlite"), keeping its file name and the folders nearest it; a path
// that fits is kept as it is.
std::string shorten_path_middle(std::string_view path, std::size_t max_chars);
// `text` with each absolute path in it (from a "/" that begins a word to the next space, less the
// punctuation of the sentence) shortened by shorten_path_middle.
std::string shorten_paths(std::string_view text, std::size_t max_chars);

// A byte count as the status bar shows it: "1023 B", "2 KB", "1.0 MB".
std::string byte_size_text(std::uint64_t bytes);

// The names of the application-menu actions.
namespace app_menu {
inline constexpr const char* About = "app_menu::About";
inline constexpr const char* AddShowByUrl = "app_menu::AddShowByUrl";
inline constexpr const char* CloseWindow = "app_menu::CloseWindow";
inline constexpr const char* CommandPalette = "app_menu::CommandPalette";
inline constexpr const char* ExportOpml = "app_menu::ExportOpml";
inline constexpr const char* Hide = "app_menu::Hide";
inline constexpr const char* ImportOpml = "app_menu::ImportOpml";
inline constexpr const char* KeyboardShortcuts = "app_menu::KeyboardShortcuts";
inline constexpr const char* Minimize = "app_menu::Minimize";
inline constexpr const char* NextInQueue = "app_menu::NextInQueue";
inline constexpr const char* PlayPause = "app_menu::PlayPause";
inline constexpr const char* Quit = "app_menu::Quit";
inline constexpr const char* Settings = "app_menu::Settings";
inline constexpr const char* ShowBrowse = "app_menu::ShowBrowse";
inline constexpr const char* ShowContinue = "app_menu::ShowContinue";
inline constexpr const char* ShowQueue = "app_menu::ShowQueue";
inline constexpr const char* ShowSaved = "app_menu::ShowSaved";
inline constexpr const char* ShowSources = "app_menu::ShowSources";
inline constexpr const char* SkipBack = "app_menu::SkipBack";
inline constexpr const char* SkipForward = "app_menu::SkipForward";
inline constexpr const char* SpeedDown = "app_menu::SpeedDown";
inline constexpr const char* SpeedUp = "app_menu::SpeedUp";
inline constexpr const char* Zoom = "app_menu::Zoom";
}  // namespace app_menu

// Registers the application's actions, binds the text-field and global keys and installs the
// seven menus.
base::Status install_menus_and_bindings(ui::Platform& platform);

}  // namespace quillora::desktop
