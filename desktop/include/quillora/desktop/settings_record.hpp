#pragma once

// Settings and libraries: the open library (its store, database, token file and media folder),
// the registry of libraries with the lock of the open one, a rename or removal that waits for its
// confirmation, the theme with its choice and the outside palette file it watches, and the global
// settings mirrored from the store. It is a private member of the settings room
// (src/settings/settings_room.hpp), the only code that changes it.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"

namespace quillora::desktop {

namespace testing {
struct TestSeam;
}  // namespace testing

class SettingsRecord {
  public:
    SettingsRecord(core::Store store, std::filesystem::path database_path,
                   core::LibraryRegistry libraries, core::LibraryLock library_lock, Theme theme)
        : store_(std::move(store)),
          database_path_(database_path),
          token_store_path_(std::move(database_path)),
          libraries_(std::move(libraries)),
          library_lock_(std::move(library_lock)),
          theme_(std::move(theme)) {}

    // ---- the open library ----
    // The open library's database connection: reading and writing the library go through it;
    // which library is open changes only through open_library.
    core::Store& store() { return store_; }
    const core::Store& store() const { return store_; }
    const std::filesystem::path& database_path() const { return database_path_; }
    const std::filesystem::path& token_store_path() const { return token_store_path_; }
    const std::optional<std::filesystem::path>& media_dir() const { return media_dir_; }
    const core::LibraryRegistry& libraries() const { return libraries_; }
    // The registry to be changed by its own functions (create, rename, remove, save); the
    // settings room alone does.
    core::LibraryRegistry& edit_libraries() { return libraries_; }
    const std::string& current_library_id() const { return current_library_id_; }
    const std::optional<std::string>& library_remove_pending() const {
        return library_remove_pending_;
    }
    const std::optional<std::string>& library_rename_id() const { return library_rename_id_; }

    // Another library is open: its id, database (which holds its token) and connection with the
    // lock that keeps a second window out.
    void open_library(std::string id, const std::filesystem::path& database, core::Store store,
                      core::LibraryLock lock) {
        current_library_id_ = std::move(id);
        database_path_ = database;
        token_store_path_ = database;
        store_ = std::move(store);
        library_lock_ = std::move(lock);
    }
    void note_current_library(std::string id) { current_library_id_ = std::move(id); }
    void use_media_dir(std::filesystem::path dir) { media_dir_ = std::move(dir); }
    void replace_libraries(core::LibraryRegistry libraries) { libraries_ = std::move(libraries); }
    // A removal or rename waiting for its confirmation, or none.
    void ask_remove_library(std::optional<std::string> id) {
        library_remove_pending_ = std::move(id);
    }
    void ask_rename_library(std::optional<std::string> id) { library_rename_id_ = std::move(id); }

    // ---- theme ----
    const std::filesystem::path& theme_path() const { return theme_path_; }
    const Theme& theme() const { return theme_; }
    ThemeChoice theme_choice() const { return theme_choice_; }
    bool theme_dirty() const { return theme_dirty_; }
    // The outside palette file's content as last read (`file_text`) and the number of polls so
    // far (`poll_count`).
    const PaletteFileWatch& palette_watch() const { return palette_watch_; }

    // The theme file, the choice stored in it and the outside palette as read at start.
    void load_theme_choice(std::filesystem::path path, ThemeChoice choice,
                           std::optional<std::string> palette_text) {
        theme_path_ = std::move(path);
        theme_choice_ = choice;
        palette_watch_.file_text = std::move(palette_text);
    }
    void choose_theme(ThemeChoice choice) { theme_choice_ = choice; }
    void apply_theme(Theme theme) { theme_ = std::move(theme); }
    // The theme is resolved again before the next frame.
    void mark_theme_dirty() { theme_dirty_ = true; }
    void theme_resolved() { theme_dirty_ = false; }
    // Reads the outside palette file about once a second; true when the theme should follow it.
    bool poll_palette_file() { return palette_watch_.poll(theme_choice_); }

    // ---- settings mirrored from the store ----
    double default_speed() const { return default_speed_; }
    core::MediaKeyPolicy media_key_policy() const { return media_key_policy_; }
    core::NextEpisodeMode next_episode_mode() const { return next_episode_mode_; }
    bool live_search_enabled() const { return live_search_enabled_; }
    bool level_speech() const { return level_speech_; }
    bool shorten_pauses() const { return shorten_pauses_; }
    const std::string& directory_country() const { return directory_country_; }

    void note_default_speed(double speed) { default_speed_ = speed; }
    void note_media_key_policy(core::MediaKeyPolicy policy) { media_key_policy_ = policy; }
    void note_next_episode_mode(core::NextEpisodeMode mode) { next_episode_mode_ = mode; }
    void note_live_search(bool enabled) { live_search_enabled_ = enabled; }
    void note_audio_defaults(bool level_speech, bool shorten_pauses) {
        level_speech_ = level_speech;
        shorten_pauses_ = shorten_pauses;
    }
    void note_level_speech(bool on) { level_speech_ = on; }
    void note_directory_country(std::string code) { directory_country_ = std::move(code); }

  private:
    // The tests' stand-in for a registry no store holds (desktop/tests/test_seam.hpp).
    friend struct testing::TestSeam;

    core::Store store_;
    std::filesystem::path database_path_;
    std::filesystem::path token_store_path_;
    std::optional<std::filesystem::path> media_dir_;
    core::LibraryRegistry libraries_;
    core::LibraryLock library_lock_;
    std::string current_library_id_;
    std::optional<std::string> library_remove_pending_;
    std::optional<std::string> library_rename_id_;

    std::filesystem::path theme_path_;
    Theme theme_;
    ThemeChoice theme_choice_ = ThemeChoice::System;
    bool theme_dirty_ = true;
    PaletteFileWatch palette_watch_;

    double default_speed_ = 1.0;
    core::MediaKeyPolicy media_key_policy_ = core::MediaKeyPolicy::Skip;
    core::NextEpisodeMode next_episode_mode_ = core::NextEpisodeMode::Queue;
    bool live_search_enabled_ = true;
    bool level_speech_ = false;
    bool shorten_pauses_ = false;
    std::string directory_country_ = "us";
};

}  // namespace quillora::desktop
