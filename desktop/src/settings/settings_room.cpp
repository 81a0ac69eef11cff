// The settings room's own parts: its construction, what start-up asks of it (the media folder and
// the theme files), and the theme choice applied to the window and its text inputs.

#include "settings_room.hpp"

#include <fmt/format.h>

#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/palette.hpp"
#include "quillora/desktop/settings_widgets.hpp"

namespace quillora::desktop {

// Builds the room around the record it owns, fills in the media folder and theme choice at
// start-up, and carries a theme from choice to screen. A changed choice is applied at once by
// set_theme, while a changed appearance or palette file only marks the theme dirty and
// prepare_theme does the work before the next frame. Both paths end in apply_theme. The sync and
// playback pointers start null, so read_records must run before anything uses them.
SettingsRoom::SettingsRoom(Desktop& desktop, ui::Window& window, core::Store store,
                           std::filesystem::path database_path, core::LibraryRegistry libraries,
                           core::LibraryLock lock, Theme theme, ResolveMediaDir resolve_media_dir,
                           const LibraryListsRecord& lists, const FocusRecord& focus,
                           const OverlaysRecord& overlays, const WorkersRecord& workers)
    : desktop_(desktop),
      window_(window),
      resolve_media_dir_(std::move(resolve_media_dir)),
      lists_(lists),
      focus_(focus),
      overlays_(overlays),
      workers_(workers),
      settings_(std::move(store), std::move(database_path), std::move(libraries), std::move(lock),
                std::move(theme)) {
    // The registry parameter has been moved from by now, so the id is read from the record's own
    // registry.
    settings_.note_current_library(settings_.libraries().current().id);
}

void SettingsRoom::read_records(const SyncRecord& sync, const PlaybackRecord& playback) {
    sync_ = &sync;
    playback_ = &playback;
}

base::Result<std::filesystem::path> SettingsRoom::resolve_media_dir(
    const core::LibraryEntry& entry) const {
    // A callback, when set, gets the whole registry and `entry` goes unused; otherwise the
    // registry answers for `entry`.
    return resolve_media_dir_ ? resolve_media_dir_(settings_.libraries())
                              : settings_.libraries().media_dir_for(entry);
}

base::Status SettingsRoom::find_media_dir() {
    auto media = resolve_media_dir(settings_.libraries().current());
    // On failure the record's media folder is left as it was and the error goes to the caller.
    if (!media) return media.error();
    settings_.use_media_dir(std::move(*media));
    return {};
}

void SettingsRoom::read_theme_files() {
    std::filesystem::path theme_path = theme_file_path();
    const ThemeChoice choice = load_theme_choice(theme_path);
    // The path is moved only after the choice was loaded from it; set_theme later saves to the
    // path kept in the record.
    settings_.load_theme_choice(std::move(theme_path), choice, read_theme_file());
}

void SettingsRoom::set_theme(ThemeChoice choice) {
    if (choice == settings_.theme_choice()) return;
    settings_.choose_theme(choice);
    // The choice is already on the record here, so a failed save is reported but the theme still
    // changes.
    if (auto saved = save_theme_choice(settings_.theme_path(), choice); !saved) {
        desktop_.report_error(fmt::format("Save theme: {}", saved.error().to_string()));
    }
    apply_theme();
}

void SettingsRoom::apply_theme() {
    const Appearance appearance =
        window_.appearance() == ui::Appearance::Dark ? Appearance::Dark : Appearance::Light;
    Theme resolved = Theme::resolve(settings_.theme_choice(), appearance);
    // A resolve that gives the theme already installed ends here, without touching the inputs or
    // asking for a frame.
    if (resolved == settings_.theme()) return;
    settings_.apply_theme(std::move(resolved));
    window_.platform().set_native_colors(settings_.theme().native_colors());
    for (const auto* input :
         {&focus_.add_feed_input(), &focus_.search_input(), &focus_.palette_input(),
          &focus_.library_name_input(), &focus_.server_input(), &focus_.sign_in_code_input(),
          &focus_.device_token_input(), &focus_.device_id_input()}) {
        // Inputs keep their own theme, so each needs the new one; an input that does not exist is
        // skipped.
        if (*input) (*input)->set_theme(settings_.theme());
    }
    desktop_.notify();
}

void SettingsRoom::theme_option_chip(std::vector<OptionChip>& chips, ThemeChoice choice) const {
    // The chip holds the desktop weakly, so a click after it is gone does nothing.
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    chips.push_back(OptionChip{
        .id = fmt::format("global-theme-{}", theme_choice_id(choice)),
        .label = std::string(theme_choice_label(choice)),
        .selected = choice == settings_.theme_choice(),
        .on_click =
            [weak, choice] {
                if (const auto desktop = weak.lock()) desktop->settings_room().set_theme(choice);
            },
    });
}

void SettingsRoom::follow_appearance() {
    settings_.mark_theme_dirty();
}

bool SettingsRoom::follow_palette_file() {
    if (!settings_.poll_palette_file()) return false;
    settings_.mark_theme_dirty();
    return true;
}

void SettingsRoom::prepare_theme() {
    if (!settings_.theme_dirty()) return;
    settings_.theme_resolved();
    apply_theme();
}

}  // namespace quillora::desktop
