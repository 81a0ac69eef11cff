#pragma once

// The root view of the main window: it composes the rooms, routes the commands to them (the
// command table, src/root/command_table.cpp), runs the periodic poll and hands each worker's
// result to the room that started the work. The window's state is eleven records, each a
// private member of the room class that owns it, so that only that room's code can write it
// (desktop/tests/room_guards shows that a write from outside does not compile). The other rooms
// read it through a const reference they are given at construction, or the const accessors
// below, and ask the owning room for a change through its public functions:
//
//   room (src/...)           record               owns
//   LibraryRoom (library)    LibraryListsRecord   the lists, reloads, refreshes, view, selection,
//                                                 show preview, the person's episode and show
//                                                 changes, subscribing, OPML
//   BrowseRoom (search)      BrowseState          the Browse view: genre path and chart
//   DetailRoom (detail)      DetailState          the episode detail's loads, tab and notes
//   SearchRoom (search)      SearchRecord         the search field, its results, the palette
//   OverlaysRoom (shell)     OverlaysRecord       the open overlay, the context menu
//   StatusRoom (root)        StatusRecord         the notices, the error line, the status bar
//   SettingsRoom (settings)  SettingsRecord       the open library and its connection, the
//                                                 libraries, the theme, global and show settings
//   SyncRoom (sync)          SyncRecord           sync, sign-in, pairing, the playback handoff
//   PlayerRoom (detail)      PlaybackRecord       the engine, the player bar, playback commands
//   ShellRoom (shell)        FocusRecord          the keyboard's pane, inputs, scroll handles,
//                                                 the moves, the menus and the palette
//
// The workers record (workers_record.hpp) is held here: the library room changes its part
// (LibraryWork), ArtworkService (src/root) the artwork passes, DownloadService (src/library) the
// downloads; every room starts work through `worker_starts()`. LibraryView (src/library) draws
// the library. Everything here runs on the UI thread; workers answer only over their channels,
// which the poll drains. docs/architecture.md tells what each room reads and answers.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/library_check.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/commands.hpp"
#include "quillora/desktop/media_controls.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/player/player.hpp"
#include "quillora/player/sync_gate.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/executor.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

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

class BrowseState;
class DetailState;
class FocusRecord;
class LibraryListsRecord;
class OverlaysRecord;
class PlaybackRecord;
class SearchRecord;
class SettingsRecord;
class StatusRecord;
class SyncRecord;
class TextInput;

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

    // Appends a line to the error line.
    void report_error(std::string text);
    // Adds a notice that stays in view, above the panes, until the person dismisses it: what
    // start-up found wrong with the libraries, a library whose changes are not saved.
    void report_lasting_notice(std::string text);

    // One periodic poll: drains every worker result channel in a fixed order, applies the
    // results, starts the follow-up work they call for, runs the periodic checks and, when
    // anything changed, rewrites the Now Playing record and asks for a redraw.
    void poll_workers();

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

    // Carries out a command in the current mode of the window: the command table hands it to
    // the room that answers it (src/root/command_table.cpp).
    void run_command(Command command);

    // The open overlays, bottom to top, as children of the root.
    void add_overlays(ui::Element& root) const;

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

    // ---- the rooms (the table above; each in its folder under src/) ----
    LibraryRoom& library_room() { return *library_room_; }
    const LibraryRoom& library_room() const { return *library_room_; }
    const LibraryView& library_view() const { return *library_view_; }
    ArtworkService& artwork() { return *artwork_; }
    DownloadService& downloads() { return *downloads_; }
    BrowseRoom& browse_room() { return *browse_room_; }
    const BrowseRoom& browse_room() const { return *browse_room_; }
    DetailRoom& detail_room() { return *detail_room_; }
    const DetailRoom& detail_room() const { return *detail_room_; }
    StatusRoom& status_room() { return *status_room_; }
    const StatusRoom& status_room() const { return *status_room_; }
    OverlaysRoom& overlays_room() { return *overlays_room_; }
    const OverlaysRoom& overlays_room() const { return *overlays_room_; }
    SearchRoom& search_room() { return *search_room_; }
    const SearchRoom& search_room() const { return *search_room_; }
    SettingsRoom& settings_room() { return *settings_room_; }
    const SettingsRoom& settings_room() const { return *settings_room_; }
    SyncRoom& sync_room() { return *sync_room_; }
    const SyncRoom& sync_room() const { return *sync_room_; }
    PlayerRoom& player_room() { return *player_room_; }
    const PlayerRoom& player_room() const { return *player_room_; }
    ShellRoom& shell_room() { return *shell_room_; }
    const ShellRoom& shell_room() const { return *shell_room_; }
    // The open library's connection, through which every room reads and writes the library.
    core::Store& store();
    const core::Store& store() const;

    // The window's clock (the environment's in tests).
    Clock::time_point now() const;

  private:
    // The tests' stand-in for worker results and situations (desktop/tests/test_seam.hpp).
    friend struct testing::TestSeam;

    // What `announce` said last, and how many announcements came so far: each one is a status
    // line of its own, so that a reader speaks it even when its text is the one before.
    std::string announcement_;
    std::uint64_t announcement_serial_ = 0;

    // ---- the rooms, each read here through a const reference to its record ----
    // A room comes before the rooms that are given its record. The library room goes last: the
    // window makes the person's writes still waiting before the open library's connection and
    // lock go. The settings and sync rooms go after the player, which stores its place when it
    // stops: the connection, the lock and the device tokens outlive it.
    std::unique_ptr<LibraryRoom> library_room_;
    const LibraryListsRecord& library_lists_;
    std::unique_ptr<OverlaysRoom> overlays_room_;
    const OverlaysRecord& overlays_;
    std::unique_ptr<ShellRoom> shell_room_;
    const FocusRecord& focus_state_;
    std::unique_ptr<SettingsRoom> settings_room_;
    const SettingsRecord& settings_state_;
    std::unique_ptr<SyncRoom> sync_room_;
    const SyncRecord& sync_state_;
    WorkersRecord workers_;
    std::unique_ptr<PlayerRoom> player_room_;
    const PlaybackRecord& playback_state_;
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
    std::shared_ptr<TextInput> make_input(std::string placeholder, bool masked, bool compact);
    void subscribe_inputs();
    void start_poll_loop();
    // Until the library's first lists are in, takes them in about once a frame, between polls.
    void watch_first_lists();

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

}  // namespace quillora::desktop
