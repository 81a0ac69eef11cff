// The command dispatcher: what a command code means in the current mode of the window. The
// settings overlay, the per-show settings panel, the about view and the shortcuts overlay each
// claim the codes they understand, in that order; otherwise one arm per code.

#include <fmt/format.h>

#include <algorithm>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

namespace {

// Rows count from zero, so the last index is one less than the count.
constexpr std::size_t kLastShowSettingsRow = kShowSettingsRowCount - 1;
// How far one up or down command moves the about view, in the units of its scroll offset.
constexpr float kAboutScrollStep = 48;

}  // namespace

// Runs one command in the window's current mode. The settings overlay, the about view and the
// shortcuts overlay swallow what they do not understand, so PlayPause does nothing while one of
// them is open. The per-show panel takes just its own keys and lets the rest through to the checks
// and the main switch below.
void Desktop::run_command(std::uint8_t code) {
    // Checked before the cast, so a number outside the command table never becomes a Command.
    if (code >= core::shortcuts::COMMAND_COUNT) return;
    const auto command = static_cast<Command>(code);
    ui::Window& window = *window_;

    if (settings_open) {
        switch (command) {
            case Command::MoveDown:
            case Command::MoveDownJ:
            case Command::CyclePaneForward:
                move_settings_focus(true);
                break;
            case Command::MoveUp:
            case Command::MoveUpK:
            case Command::CyclePaneBackward:
                move_settings_focus(false);
                break;
            case Command::Activate:
                activate_settings_row();
                break;
            case Command::Back:
            // The command that opens the overlay also closes it. Focus goes back to the root,
            // since the overlay's own field may have held it.
            case Command::Settings:
                settings_open = false;
                focus_handle.focus(window);
                notify();
                break;
            // The settings overlay: left and right step the focused row's options.
            case Command::SkipBack:
            case Command::FocusPreviousPane:
                change_setting(false);
                break;
            case Command::SkipForward:
            case Command::FocusNextPane:
                change_setting(true);
                break;
            default:
                break;
        }
        // Returning even for unhandled commands keeps list and playback commands from acting
        // behind the overlay.
        return;
    }

    // All three conditions are needed: the flag may still be set when another view is showing, and
    // the arrows must then move that view's list instead of an unseen panel.
    if (show_settings_open && view == View::Sources && selected_show) {
        switch (command) {
            case Command::MoveUp:
            case Command::MoveUpK:
                // The row index is unsigned, so stepping up from 0 without this test would wrap to
                // a huge value.
                if (show_settings_row > 0) show_settings_row -= 1;
                notify();
                return;
            case Command::MoveDown:
            case Command::MoveDownJ:
                // Holds the highlight on the last row; it does not wrap to the first.
                show_settings_row = std::min(show_settings_row + 1, kLastShowSettingsRow);
                notify();
                return;
            case Command::SkipBack:
            case Command::FocusPreviousPane:
                // Left and right step the panel's options rather than seeking or moving panes.
                change_show_setting(false);
                return;
            case Command::SkipForward:
            case Command::FocusNextPane:
                change_show_setting(true);
                return;
            // Everything else carries on below. Back, for instance, reaches go_back, which closes
            // this panel unless a show preview is open and has to close first.
            default:
                break;
        }
    }

    if (about_open) {
        switch (command) {
            case Command::MoveDown:
            case Command::MoveDownJ:
            case Command::MoveUp:
            case Command::MoveUpK: {
                const bool down = command == Command::MoveDown || command == Command::MoveDownJ;
                const ui::Point offset = about_scroll.offset();
                // Offsets are 0 at the top and negative further down, so the lowest one is the
                // negated scroll range. Taking at least 0 for the range keeps the lower bound of
                // the clamp from passing its upper bound.
                const float lowest = -std::max(about_scroll.max_offset().y, 0.0f);
                const float y = offset.y + (down ? -kAboutScrollStep : kAboutScrollStep);
                // With a range of 100, moving down from -80 gives -128, which is held at -100;
                // moving up from -30 gives 18, which is held at 0.
                about_scroll.set_offset({offset.x, std::clamp(y, lowest, 0.0f)});
                notify();
                break;
            }
            case Command::Back:
            case Command::About:
                about_open = false;
                focus_handle.focus(window);
                notify();
                break;
            default:
                break;
        }
        return;
    }

    if (shortcuts_open) {
        // Either shortcuts command or Back closes the overlay; other commands are dropped while it
        // is open.
        if (command == Command::Back || command == Command::KeyboardShortcuts ||
            command == Command::KeyboardShortcutsSlash) {
            shortcuts_open = false;
            focus_handle.focus(window);
            notify();
        }
        return;
    }

    // The show preview claims the queue key: it queues the selected preview episode, which
    // subscribes to the show first.
    if (show_preview && command == Command::ToggleQueued) {
        queue_preview_episode();
        return;
    }

    switch (command) {
        case Command::AddShowByUrl:
            open_add_show();
            break;
        case Command::MoveDown:
        case Command::MoveDownJ:
            move_selection(ListMotion::Down, 8);
            break;
        case Command::MoveUp:
        case Command::MoveUpK:
            move_selection(ListMotion::Up, 8);
            break;
        case Command::SkipBack:
            // The left and right commands seek only while an episode is loaded. With none they
            // move between panes, exactly as FocusPreviousPane and FocusNextPane do.
            if (!playback.episode_id) {
                move_pane_focus(false, false);
            } else {
                skip_back();
            }
            break;
        case Command::SkipForward:
            if (!playback.episode_id) {
                move_pane_focus(true, false);
            } else {
                skip_forward();
            }
            break;
        case Command::ShowContinue:
        case Command::ShowQueue:
        case Command::ShowSaved:
        case Command::ShowSources:
        case Command::ShowBrowse:
            reset_list_position();
            // The view is found by subtraction: ShowContinue gives 0, and each following code
            // gives one more. This holds only while these five commands are consecutive and in the
            // same order as the values of View, so reordering either enum means changing this
            // line.
            open_view(static_cast<View>(code - static_cast<std::uint8_t>(Command::ShowContinue)),
                      std::nullopt);
            break;
        case Command::FocusPreviousPane:
            move_pane_focus(false, false);
            break;
        case Command::FocusNextPane:
            move_pane_focus(true, false);
            break;
        case Command::CyclePaneBackward:
            move_pane_focus(false, true);
            break;
        case Command::CyclePaneForward:
            move_pane_focus(true, true);
            break;
        case Command::FocusSearch:
            search_input->focus_handle().focus(window);
            break;
        case Command::Back:
            go_back();
            break;
        case Command::KeyboardShortcuts:
        case Command::KeyboardShortcutsSlash:
            close_popup();
            shortcuts_open = !shortcuts_open;
            notify();
            break;
        case Command::Settings:
        case Command::SyncSettings:
            close_popup();
            open_settings();
            break;
        case Command::ToggleShowSettings:
            if (view == View::Sources && selected_show) {
                show_settings_open = !show_settings_open;
                // Reset on every toggle, so the panel opens with its first row highlighted
                // whatever row was left before.
                show_settings_row = 0;
                notify();
            }
            break;
        case Command::ToggleCurrentAll:
            // The filter applies to one show's episode list, so the command is ignored without a
            // selected show and while a search is active.
            if (view == View::Sources && selected_show && !search) {
                current_filter = !current_filter;
                // The rows are rebuilt before scrolling, so that item 0 belongs to the new list,
                // and artwork is requested last, once the visible rows are settled.
                rebuild_rows();
                episode_list_scroll.scroll_to_item(0, ui::ScrollStrategy::Top);
                request_visible_artwork();
                notify();
            }
            break;
        case Command::ExpandDescription:
            if (show_preview) {
                preview_description_expanded = !preview_description_expanded;
                notify();
            }
            break;
        case Command::CommandPalette:
        case Command::CommandPaletteP:
            open_palette();
            break;
        case Command::ContextMenu:
        case Command::ContextMenuF10:
            open_context_menu();
            break;
        case Command::About:
            open_about();
            break;
        case Command::TurnOnSync:
            close_popup();
            turn_on_sync();
            break;
        case Command::LevelSpeech:
            // Passes the wanted state and leaves the field alone, because toggle_level_speech
            // changes it only after the setting has been stored.
            toggle_level_speech(!level_speech);
            break;
        // Episode lists: the actions on the selected episode.
        case Command::Activate:
            activate_selected();
            break;
        case Command::ToggleQueued:
            if (!show_preview) toggle_queued_or_saved(false);
            break;
        case Command::ToggleSaved:
            // subscribe_selected gets the first chance at this key. Only when it returns false is
            // the selected episode's saved state toggled.
            if (!subscribe_selected()) toggle_queued_or_saved(true);
            break;
        case Command::ToggleDownload:
            toggle_download();
            break;
        case Command::TogglePlayed:
            toggle_played();
            break;
        case Command::ToggleArchived:
            toggle_archived();
            break;
        case Command::DownloadPlaying:
            download_playing_episode();
            break;
        // Settings and library management.
        case Command::SwitchLibrary:
            switch_library();
            break;
        // Episode detail and player.
        case Command::PlayPause:
            toggle_play_pause();
            break;
        case Command::SpeedDown:
            step_speed(false);
            break;
        case Command::SpeedUp:
            step_speed(true);
            break;
        case Command::SleepTimer:
            cycle_sleep_timer();
            break;
        case Command::CycleDetailTab:
            cycle_detail_tab();
            break;
        case Command::NextChapter:
            step_chapter(true);
            break;
        case Command::PreviousChapter:
            step_chapter(false);
            break;
        // Toolbar, feed refresh and subscription lists.
        case Command::ImportOpml:
            import_opml();
            break;
        case Command::ExportOpml:
            export_opml(database_path);
            break;
        // Playback handoff.
        case Command::ContinueHere:
            continue_here();
            break;
        // Sync in the window.
        case Command::SyncNow:
            sync_now_by_user();
            break;
        default:
            // Playback, episode, library, sync and detail commands are carried out by the
            // operations of those views.
            break;
    }
}

// Closes one layer per call, the first open one in this order: preview, per-show settings, search,
// add-show, then the detail pane of the narrow layout. With both a preview and the settings panel
// open, the first Back closes the preview and the second the panel.
void Desktop::go_back() {
    ui::Window& window = *window_;
    if (show_preview) {
        show_preview.reset();
        preview_description_expanded = false;
        // Scrolled to the top and collapsed again, so the next preview does not inherit this one's
        // position or expanded description.
        preview_scroll.set_offset({0, 0});
        notify();
    } else if (show_settings_open) {
        show_settings_open = false;
        notify();
    } else if (search) {
        reset_list_position();
    } else if (add_show_open) {
        add_show_open = false;
        notify();
    } else if (narrow_layout && detail_in_narrow) {
        // The pane changes along with the flag, so the keyboard moves to the list that takes the
        // detail's place.
        detail_in_narrow = false;
        focused_pane = Pane::List;
        notify();
    }
    // Runs whichever branch was taken, and even when nothing was open, so Back also takes the
    // keyboard out of a text field.
    focus_handle.focus(window);
}

// Closes the context menu and the palette before running the command, so neither stays open over
// its result. The other overlays are left alone, and run_command lets them claim the command
// first.
void Desktop::dispatch_action(std::uint8_t code) {
    if (context_menu) {
        context_menu.reset();
        // An unsubscribe waiting for its second choice is dropped with the menu, so that reopening
        // the menu does not begin at the confirmation.
        pending_unsubscribe.reset();
        notify();
    }
    if (palette_open) {
        palette_open = false;
        palette_generation += 1;
        // Only records that the root is to get the focus back; the focus itself is not moved here.
        focus_root_pending = true;
        notify();
    }
    run_command(code);
}

// Stores the setting first and changes the running state only on success. After a failed write
// level_speech keeps its old value, the error is reported and the audio is not reloaded, so the
// window and the store still agree.
void Desktop::toggle_level_speech(bool on) {
    if (auto stored = store.set_setting_flag(core::setting_keys::level_speech, on); !stored) {
        report_error(fmt::format("Save speech levelling: {}", stored.error().to_string()));
        notify();
        return;
    }
    // Set ahead of reload_player_audio, so that the new value is already in place when the audio
    // is reloaded.
    level_speech = on;
    notice = fmt::format("Level speech volume {}.", on ? "on" : "off");
    reload_player_audio();
    notify();
}

}  // namespace quillora::desktop
