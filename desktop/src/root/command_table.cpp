// The command table: which room answers a command code in the current mode of the window. Each
// command is a row that carries its handler, a call on the room that answers it. The settings
// overlay, the per-show settings panel, the about view, the shortcuts overlay and the show preview
// each have a small key map of their own that claims the codes it understands, in that order;
// otherwise the command's own row runs.

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>

#include "detail/detail_room.hpp"
#include "detail/player_room.hpp"
#include "library/download_service.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

constexpr float kModalScrollStep = 48;

// One row of a key map: a command and what it does.
struct CommandRow {
    Command command;
    void (*run)(Desktop&, Command);
};

// The key map of one modal state: while `active`, its rows come first; an `exclusive` state
// swallows the commands it has no row for.
struct KeyMap {
    bool (*active)(const Desktop&);
    std::span<const CommandRow> rows;
    bool exclusive;
};

// One step of a modal's scrolling body, stopping at its two ends.
void scroll_step(Desktop& d, ui::ScrollHandle scroll, bool down) {
    const ui::Point offset = scroll.offset();
    const float lowest = -std::max(scroll.max_offset().y, 0.0f);
    const float y = offset.y + (down ? -kModalScrollStep : kModalScrollStep);
    scroll.set_offset({offset.x, std::clamp(y, lowest, 0.0f)});
    d.notify();
}

void scroll_about(Desktop& d, bool down) {
    scroll_step(d, d.focus_state().about_scroll(), down);
}
void scroll_shortcuts(Desktop& d, bool down) {
    scroll_step(d, d.focus_state().shortcuts_scroll(), down);
}

// The settings overlay: up and down move its focused row, left and right step that row's options.
constexpr CommandRow kSettingsKeys[] = {
    {Command::MoveDown, [](Desktop& d, Command) { d.settings_room().move_settings_focus(true); }},
    {Command::MoveDownJ, [](Desktop& d, Command) { d.settings_room().move_settings_focus(true); }},
    {Command::CyclePaneForward,
     [](Desktop& d, Command) { d.settings_room().move_settings_focus(true); }},
    {Command::MoveUp, [](Desktop& d, Command) { d.settings_room().move_settings_focus(false); }},
    {Command::MoveUpK, [](Desktop& d, Command) { d.settings_room().move_settings_focus(false); }},
    {Command::CyclePaneBackward,
     [](Desktop& d, Command) { d.settings_room().move_settings_focus(false); }},
    {Command::Activate, [](Desktop& d, Command) { d.settings_room().activate_settings_row(); }},
    {Command::Back, [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::Settings); }},
    {Command::Settings,
     [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::Settings); }},
    {Command::SkipBack, [](Desktop& d, Command) { d.settings_room().change_setting(false); }},
    {Command::FocusPreviousPane,
     [](Desktop& d, Command) { d.settings_room().change_setting(false); }},
    {Command::SkipForward, [](Desktop& d, Command) { d.settings_room().change_setting(true); }},
    {Command::FocusNextPane, [](Desktop& d, Command) { d.settings_room().change_setting(true); }},
};

// The per-show settings panel: left and right step the panel's options rather than seeking or
// moving panes.
constexpr CommandRow kShowSettingsKeys[] = {
    {Command::MoveUp,
     [](Desktop& d, Command) { d.library_room().move_show_settings_focus(false); }},
    {Command::MoveUpK,
     [](Desktop& d, Command) { d.library_room().move_show_settings_focus(false); }},
    {Command::MoveDown,
     [](Desktop& d, Command) { d.library_room().move_show_settings_focus(true); }},
    {Command::MoveDownJ,
     [](Desktop& d, Command) { d.library_room().move_show_settings_focus(true); }},
    {Command::SkipBack, [](Desktop& d, Command) { d.settings_room().change_show_setting(false); }},
    {Command::FocusPreviousPane,
     [](Desktop& d, Command) { d.settings_room().change_show_setting(false); }},
    {Command::SkipForward,
     [](Desktop& d, Command) { d.settings_room().change_show_setting(true); }},
    {Command::FocusNextPane,
     [](Desktop& d, Command) { d.settings_room().change_show_setting(true); }},
};

constexpr CommandRow kAboutKeys[] = {
    {Command::MoveDown, [](Desktop& d, Command) { scroll_about(d, true); }},
    {Command::MoveDownJ, [](Desktop& d, Command) { scroll_about(d, true); }},
    {Command::MoveUp, [](Desktop& d, Command) { scroll_about(d, false); }},
    {Command::MoveUpK, [](Desktop& d, Command) { scroll_about(d, false); }},
    {Command::Back, [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::About); }},
    {Command::About, [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::About); }},
};

// The shortcuts overlay scrolls its rows with the keys of the about view: in a window too low
// for all of them, the last groups are reached from the keyboard too.
constexpr CommandRow kShortcutsKeys[] = {
    {Command::MoveDown, [](Desktop& d, Command) { scroll_shortcuts(d, true); }},
    {Command::MoveDownJ, [](Desktop& d, Command) { scroll_shortcuts(d, true); }},
    {Command::MoveUp, [](Desktop& d, Command) { scroll_shortcuts(d, false); }},
    {Command::MoveUpK, [](Desktop& d, Command) { scroll_shortcuts(d, false); }},
    {Command::Back, [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::Shortcuts); }},
    {Command::KeyboardShortcuts,
     [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::Shortcuts); }},
    {Command::KeyboardShortcutsSlash,
     [](Desktop& d, Command) { d.shell_room().close_overlay(Overlay::Shortcuts); }},
};

// The show preview claims the queue key: it queues the selected preview episode, which
// subscribes to the show first.
constexpr CommandRow kPreviewKeys[] = {
    {Command::ToggleQueued, [](Desktop& d, Command) { d.library_room().queue_preview_episode(); }},
};

// The modal states in the order they claim a command.
constexpr KeyMap kModalKeyMaps[] = {
    {[](const Desktop& d) { return d.overlays().settings_open(); }, kSettingsKeys, true},
    {[](const Desktop& d) {
         return d.library_lists().show_settings_open() &&
                d.library_lists().view() == View::Sources &&
                d.library_lists().selected_show().has_value();
     },
     kShowSettingsKeys, false},
    {[](const Desktop& d) { return d.overlays().about_open(); }, kAboutKeys, true},
    {[](const Desktop& d) { return d.overlays().shortcuts_open(); }, kShortcutsKeys, true},
    {[](const Desktop& d) { return d.library_lists().show_preview().has_value(); }, kPreviewKeys,
     false},
};

void open_view_of(Desktop& d, Command command) {
    d.library_room().reset_list_position();
    d.library_room().open_view(static_cast<View>(static_cast<std::uint8_t>(command) -
                                                 static_cast<std::uint8_t>(Command::ShowContinue)),
                               std::nullopt);
}

// Left and right seek while an episode is loaded and move between panes otherwise.
void skip_or_move_pane(Desktop& d, bool forward) {
    if (!d.playback_state().playback().episode_id) {
        d.shell_room().move_pane_focus(forward, false);
    } else if (forward) {
        d.player_room().skip_forward();
    } else {
        d.player_room().skip_back();
    }
}

void open_settings_overlay(Desktop& d, Command) {
    d.shell_room().close_popup();
    d.settings_room().open_settings();
}

// What each command does with no modal state open, in the order of the command table.
constexpr CommandRow kCommands[] = {
    {Command::AddShowByUrl, [](Desktop& d, Command) { d.library_room().open_add_show(); }},
    {Command::ImportOpml, [](Desktop& d, Command) { d.library_room().import_opml(); }},
    {Command::ExportOpml,
     [](Desktop& d, Command) { d.library_room().export_opml(d.settings_state().database_path()); }},
    {Command::MoveDown,
     [](Desktop& d, Command) { d.shell_room().move_selection(ListMotion::Down, 8); }},
    {Command::MoveDownJ,
     [](Desktop& d, Command) { d.shell_room().move_selection(ListMotion::Down, 8); }},
    {Command::MoveUp,
     [](Desktop& d, Command) { d.shell_room().move_selection(ListMotion::Up, 8); }},
    {Command::MoveUpK,
     [](Desktop& d, Command) { d.shell_room().move_selection(ListMotion::Up, 8); }},
    {Command::SkipBack, [](Desktop& d, Command) { skip_or_move_pane(d, false); }},
    {Command::SkipForward, [](Desktop& d, Command) { skip_or_move_pane(d, true); }},
    {Command::Activate, [](Desktop& d, Command) { d.library_room().activate_selected(); }},
    {Command::PlayPause, [](Desktop& d, Command) { d.player_room().toggle_play_pause(); }},
    {Command::ToggleQueued,
     [](Desktop& d, Command) { d.library_room().toggle_queued_or_saved(false); }},
    {Command::ToggleSaved,
     [](Desktop& d, Command) {
         if (!d.library_room().subscribe_selected()) d.library_room().toggle_queued_or_saved(true);
     }},
    {Command::ToggleDownload, [](Desktop& d, Command) { d.downloads().toggle_download(); }},
    {Command::TogglePlayed, [](Desktop& d, Command) { d.library_room().toggle_played(); }},
    {Command::ToggleArchived, [](Desktop& d, Command) { d.library_room().toggle_archived(); }},
    {Command::SpeedDown, [](Desktop& d, Command) { d.player_room().step_speed(false); }},
    {Command::SpeedUp, [](Desktop& d, Command) { d.player_room().step_speed(true); }},
    {Command::ShowContinue, open_view_of},
    {Command::ShowQueue, open_view_of},
    {Command::ShowSaved, open_view_of},
    {Command::ShowSources, open_view_of},
    {Command::ShowBrowse, open_view_of},
    {Command::FocusPreviousPane,
     [](Desktop& d, Command) { d.shell_room().move_pane_focus(false, false); }},
    {Command::FocusNextPane,
     [](Desktop& d, Command) { d.shell_room().move_pane_focus(true, false); }},
    {Command::CyclePaneBackward,
     [](Desktop& d, Command) { d.shell_room().move_pane_focus(false, true); }},
    {Command::CyclePaneForward,
     [](Desktop& d, Command) { d.shell_room().move_pane_focus(true, true); }},
    {Command::FocusSearch,
     [](Desktop& d, Command) { d.focus_state().search_input()->focus_handle().focus(d.window()); }},
    {Command::Back, [](Desktop& d, Command) { d.shell_room().go_back(); }},
    {Command::KeyboardShortcuts, [](Desktop& d, Command) { d.shell_room().toggle_shortcuts(); }},
    {Command::KeyboardShortcutsSlash,
     [](Desktop& d, Command) { d.shell_room().toggle_shortcuts(); }},
    {Command::Settings, open_settings_overlay},
    {Command::SwitchLibrary, [](Desktop& d, Command) { d.settings_room().switch_library(); }},
    {Command::ToggleShowSettings,
     [](Desktop& d, Command) { d.library_room().toggle_show_settings(); }},
    {Command::ToggleCurrentAll,
     [](Desktop& d, Command) { d.library_room().toggle_current_filter(); }},
    {Command::ExpandDescription,
     [](Desktop& d, Command) { d.library_room().toggle_preview_description(); }},
    {Command::CommandPalette, [](Desktop& d, Command) { d.shell_room().open_palette(); }},
    {Command::CommandPaletteP, [](Desktop& d, Command) { d.shell_room().open_palette(); }},
    {Command::ContextMenu, [](Desktop& d, Command) { d.shell_room().open_context_menu(); }},
    {Command::ContextMenuF10, [](Desktop& d, Command) { d.shell_room().open_context_menu(); }},
    {Command::CycleDetailTab, [](Desktop& d, Command) { d.detail_room().cycle_tab(); }},
    {Command::NextChapter, [](Desktop& d, Command) { d.player_room().step_chapter(true); }},
    {Command::PreviousChapter, [](Desktop& d, Command) { d.player_room().step_chapter(false); }},
    {Command::SyncNow, [](Desktop& d, Command) { d.sync_room().sync_now_by_user(); }},
    {Command::About, [](Desktop& d, Command) { d.settings_room().open_about(); }},
    {Command::SyncSettings, open_settings_overlay},
    {Command::TurnOnSync,
     [](Desktop& d, Command) {
         d.shell_room().close_popup();
         d.sync_room().turn_on_sync();
     }},
    {Command::ContinueHere, [](Desktop& d, Command) { d.sync_room().continue_here(); }},
    {Command::LevelSpeech,
     [](Desktop& d, Command) {
         d.settings_room().toggle_level_speech(!d.settings_state().level_speech());
     }},
    {Command::DownloadPlaying,
     [](Desktop& d, Command) { d.downloads().download_playing_episode(); }},
    {Command::SleepTimer, [](Desktop& d, Command) { d.player_room().cycle_sleep_timer(); }},
};

// Whether every command has exactly one row in `rows` (`at_most`: none or one), so that a
// duplicated row cannot hide a missing one.
constexpr bool one_row_each(std::span<const CommandRow> rows, bool at_most) {
    for (std::size_t code = 0; code < core::shortcuts::COMMAND_COUNT; ++code) {
        std::size_t found = 0;
        for (const CommandRow& row : rows) {
            if (static_cast<std::size_t>(row.command) == code) ++found;
        }
        if (found > 1 || (found == 0 && !at_most)) return false;
    }
    return true;
}
static_assert(one_row_each(kCommands, false), "every command needs exactly one row");
static_assert(one_row_each(kSettingsKeys, true) && one_row_each(kShowSettingsKeys, true) &&
                  one_row_each(kAboutKeys, true) && one_row_each(kShortcutsKeys, true) &&
                  one_row_each(kPreviewKeys, true),
              "a key map has one row at most for a command");

const CommandRow* find_row(std::span<const CommandRow> rows, Command command) {
    const auto found = std::find_if(rows.begin(), rows.end(), [command](const CommandRow& row) {
        return row.command == command;
    });
    return found == rows.end() ? nullptr : &*found;
}

}  // namespace

void Desktop::run_command(Command command) {
    for (const KeyMap& map : kModalKeyMaps) {
        if (!map.active(*this)) continue;
        if (const CommandRow* row = find_row(map.rows, command)) {
            row->run(*this, command);
            return;
        }
        if (map.exclusive) return;
    }
    if (const CommandRow* row = find_row(kCommands, command)) row->run(*this, command);
}

}  // namespace quillora::desktop
