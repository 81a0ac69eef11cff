#pragma once

// Settings and libraries: the open library (its store, database, token file and media folder),
// the registry of libraries with the lock of the open one, a rename or removal that waits for its
// confirmation, the theme with its choice and the outside palette file it watches, and the global
// settings mirrored from the store. The settings room (src/settings) changes it, with the theme
// side of the root (src/root) and the reload that mirrors the settings.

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

struct SettingsRecord {
    SettingsRecord(core::Store store, std::filesystem::path database_path,
                   core::LibraryRegistry libraries, core::LibraryLock library_lock, Theme theme)
        : store(std::move(store)),
          database_path(database_path),
          token_store_path(std::move(database_path)),
          libraries(std::move(libraries)),
          library_lock(std::move(library_lock)),
          theme(std::move(theme)) {}

    // ---- the open library ----
    core::Store store;
    std::filesystem::path database_path;
    std::filesystem::path token_store_path;
    std::optional<std::filesystem::path> media_dir;
    core::LibraryRegistry libraries;
    core::LibraryLock library_lock;
    std::string current_library_id;
    std::optional<std::string> library_remove_pending;
    std::optional<std::string> library_rename_id;

    // ---- theme ----
    std::filesystem::path theme_path;
    Theme theme;
    ThemeChoice theme_choice = ThemeChoice::System;
    bool theme_dirty = true;
    // The outside palette file's content as last read (`theme_file_text`) and the number of
    // polls so far (`poll_count`).
    PaletteFileWatch palette_watch;

    // ---- settings mirrored from the store ----
    double default_speed = 1.0;
    core::MediaKeyPolicy media_key_policy = core::MediaKeyPolicy::Skip;
    core::NextEpisodeMode next_episode_mode = core::NextEpisodeMode::Queue;
    bool live_search_enabled = true;
    bool level_speech = false;
    bool shorten_pauses = false;
    std::string directory_country = "us";
};

}  // namespace quillora::desktop
