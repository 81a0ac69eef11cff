#pragma once

// The settings as a room of their own: the open library with its connection, the registry of
// libraries (opening, creating, renaming and removing them), the theme with its choice and the
// outside palette file it follows, and the global settings mirrored from the store. It owns the
// settings record; every other room reads it through a const reference it is given (the views
// and tests through `Desktop::settings_state()`) and writes the library itself through `store()`,
// the open library's connection.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.settings_state().choose_theme(ThemeChoice::Nord);
// does not compile: `Desktop::settings_state()` and `state()` hand out a const reference, and the
// record is a private member (desktop/tests/room_guards checks both).

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/library_snapshot.hpp"
#include "quillora/desktop/overlays_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/settings_rows.hpp"
#include "quillora/desktop/sync_record.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

class Desktop;
struct OptionChip;

namespace testing {
struct TestSeam;
}  // namespace testing

class SettingsRoom {
  public:
    // Finds the media folder of the library a registry has open (the environment's stand-in,
    // when it has one).
    using ResolveMediaDir =
        std::function<base::Result<std::filesystem::path>(const core::LibraryRegistry&)>;

    // `desktop` reports, reloads and asks for frames; `window` tells the appearance the theme
    // follows and takes its native colours; the store, database, registry, lock and theme are
    // the ones start-up opened. The records are the ones the room reads: the view and selection
    // a library is left on, the text inputs (the library name field, and every input's theme),
    // the focused settings row and the downloads under way. The records of the sync and
    // playback rooms, made after this one, come by read_records.
    SettingsRoom(Desktop& desktop, ui::Window& window, core::Store store,
                 std::filesystem::path database_path, core::LibraryRegistry libraries,
                 core::LibraryLock lock, Theme theme, ResolveMediaDir resolve_media_dir,
                 const LibraryListsRecord& lists, const FocusRecord& focus,
                 const OverlaysRecord& overlays, const WorkersRecord& workers);
    SettingsRoom(const SettingsRoom&) = delete;
    SettingsRoom& operator=(const SettingsRoom&) = delete;

    const SettingsRecord& state() const { return settings_; }
    // The records of the rooms made after this one that it reads: the sign-in, the device tokens
    // and the libraries' sync lines; the library the player plays. The window hands them over as
    // soon as those rooms are made, before anything is shown or run.
    void read_records(const SyncRecord& sync, const PlaybackRecord& playback);
    // The open library's connection: the other rooms read and write the library through it.
    core::Store& store() { return settings_.store(); }

    // ---- start-up ----
    // The media folder of the library start-up opened; the failure when there is none.
    base::Status find_media_dir();
    // The theme file with the choice stored in it, and the outside palette file.
    void read_theme_files();

    // ---- theme ----
    // Chooses a theme (stored in the theme file) and applies it.
    void set_theme(ThemeChoice choice);
    // The option chip of `choice` in the Theme row.
    void theme_option_chip(std::vector<OptionChip>& chips, ThemeChoice choice) const;
    // The window's appearance changed: the theme is resolved again before the next frame.
    void follow_appearance();
    // The poll's part: reads the outside palette file about once a second; true when the theme
    // follows it and is resolved again before the next frame.
    bool follow_palette_file();
    // Before a frame: resolves the theme when something asked for it.
    void prepare_theme();

    // ---- global settings ----
    // The seven global settings rows, built from the fields they show.
    std::vector<SettingRow> settings_rows() const;
    // Steps the option of the focused settings row; at an end of the row nothing happens.
    void change_setting(bool forward);
    // Steps the option of the show settings panel's focused row, from the show's stored settings.
    void change_show_setting(bool forward);
    // Each shows its value at once and stores it on the person's writer; on a failure it says
    // why and shows the stored one again.
    void choose_default_speed(double speed);
    void choose_next_episode_mode(bool same_podcast);
    void choose_media_key_policy(bool queue);
    void choose_charts_country(const std::string& code);
    void set_live_search(bool on);
    // Stores the global level-speech switch and has the audio engine re-read it.
    void toggle_level_speech(bool on);
    // The settings a reload read from the store, in the reload's order; false at the first one
    // the reload could not read (the reads after it are not in the snapshot).
    bool take_stored_settings(LibrarySnapshot& snapshot);

    // ---- libraries ----
    // Opens (switches to) a local or server-only library; opens the next local one.
    void open_library(const std::string& id);
    void switch_library();
    // Create, rename and remove (typed-name confirmation, in two steps) with the name field.
    void create_library();
    void begin_library_rename(const std::string& id);
    void rename_library();
    void remove_library(const std::string& id);
    // Enter in the library name field: confirms an armed removal, else renames, else creates.
    void submit_library_name();
    // Reads the registry again from its file, as pairing with the sync account left it.
    void reread_registry();

    // ---- the settings overlay's keyboard rows ----
    // Opens the settings overlay on its first row, and the about view in its place.
    void open_settings();
    void open_about();
    // The rows of the libraries panel: the name field, create and rename, then each library's
    // rows and the server-only libraries.
    std::vector<LibraryRow> library_rows() const;
    // Moves the overlay's focused row, without wrapping.
    void move_settings_focus(bool forward);
    // Runs what the focused row of the overlay does.
    void activate_settings_row();

    // ---- what the room draws ----
    // The settings overlay and the about view, drawn while they are open.
    ui::Element render_settings(float window_height) const;
    ui::Element render_about(float window_height) const;
    // The per-show panel's seven rows for a show's settings; the main pane draws them with
    // `render_setting_row` (88 px labels) and `render_key_hints("o", ...)`.
    std::vector<SettingRow> render_show_settings(const std::string& subscription_id,
                                                 const core::ShowSettings& settings,
                                                 bool global_level_speech) const;
    // The libraries panel of the settings, with its focused keyboard row.
    ui::Element render_libraries_panel(const std::optional<LibraryRow>& focused) const;

  private:
    // The tests' stand-in for a registry no store holds and for a library marked open.
    friend struct testing::TestSeam;

    // Shows a chosen setting at once (`note` on the record) and writes it on the person's
    // writer; a failure is told as "<what>: <why>" and the record shows what is stored again.
    // `after` runs once the write is answered.
    void write_setting(std::string what, std::function<base::Status(core::Store&)> write,
                       std::function<void(SettingsRecord&)> note,
                       std::function<void(Desktop&, const base::Status&)> after = {});
    // Reads the global settings the record mirrors from the library again.
    void show_stored_settings();
    // Installs the theme resolved for the current choice and the window's appearance (and gives
    // every text input a copy) when it differs from the current one.
    void apply_theme();
    base::Result<std::filesystem::path> resolve_media_dir(const core::LibraryEntry& entry) const;
    // The records read_records handed over.
    const SyncRecord& sync_state() const { return *sync_; }
    const PlaybackRecord& playback_state() const { return *playback_; }

    Desktop& desktop_;
    ui::Window& window_;
    ResolveMediaDir resolve_media_dir_;
    const LibraryListsRecord& lists_;
    const FocusRecord& focus_;
    const OverlaysRecord& overlays_;
    const WorkersRecord& workers_;
    const SyncRecord* sync_ = nullptr;
    const PlaybackRecord* playback_ = nullptr;
    SettingsRecord settings_;
};

}  // namespace quillora::desktop
