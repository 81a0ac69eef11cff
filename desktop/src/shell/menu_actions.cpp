// The application menu's actions as the root element takes them: most are commands, which close
// the context menu and the palette first; the others act on the window or the application.

#include <utility>

#include "detail/player_room.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/desktop.hpp"
#include "shell/app_menu_names.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

// Attaches a listener to the root element for each application menu action handled here and hands
// the element back. The listeners hold the Desktop weakly, so they neither keep it alive nor act
// once it is gone. Plain commands come from one table and go through the shell's dispatch_action;
// the remaining actions have listeners of their own, because they check the open overlays first or
// act on the player, the window or the platform. Listeners are matched by action name, so a menu
// item and a key binding with the same name end in the same code.
ui::Element ShellRoom::add_action_listeners(ui::Element root) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    // Makes a listener from a member function of the window. The weak pointer only answers whether
    // the desktop still exists; the window itself comes from the event's context.
    auto on_window = [weak](void (ui::Window::*operation)()) {
        return [weak, operation](const ui::Action&, ui::EventContext& context) {
            if (!weak.lock()) return;
            (context.window().*operation)();
        };
    };
    // The menu actions that are commands: the context menu and the palette close first.
    constexpr std::pair<const char*, Command> kCommandActions[] = {
        {app_menu::AddShowByUrl, Command::AddShowByUrl},
        {app_menu::ImportOpml, Command::ImportOpml},
        {app_menu::ExportOpml, Command::ExportOpml},
        {app_menu::PlayPause, Command::PlayPause},
        {app_menu::SkipBack, Command::SkipBack},
        {app_menu::SkipForward, Command::SkipForward},
        {app_menu::SpeedDown, Command::SpeedDown},
        {app_menu::SpeedUp, Command::SpeedUp},
        {app_menu::ShowContinue, Command::ShowContinue},
        {app_menu::ShowQueue, Command::ShowQueue},
        {app_menu::ShowSaved, Command::ShowSaved},
        {app_menu::ShowSources, Command::ShowSources},
        {app_menu::ShowBrowse, Command::ShowBrowse},
        {app_menu::KeyboardShortcuts, Command::KeyboardShortcuts},
    };
    // The command is copied into each listener, which outlives this loop and its local table.
    for (const auto& [action, command] : kCommandActions) {
        root.on_action(action, [weak, command](const ui::Action&, ui::EventContext&) {
            if (const auto desktop = weak.lock()) desktop->shell_room().dispatch_action(command);
        });
    }
    return std::move(root)
        .on_action(app_menu::Settings,
                   [weak](const ui::Action&, ui::EventContext&) {
                       // When the settings are already open nothing is dispatched, so a second
                       // press of the shortcut leaves them as they are.
                       const auto desktop = weak.lock();
                       if (desktop && !desktop->overlays().settings_open()) {
                           desktop->shell_room().dispatch_action(Command::Settings);
                       }
                   })
        .on_action(app_menu::CommandPalette,
                   [weak](const ui::Action&, ui::EventContext&) {
                       const auto desktop = weak.lock();
                       if (!desktop) return;
                       // The context menu closes before the overlays are checked, so it goes away
                       // even when the palette then stays shut.
                       desktop->shell_room().close_popup();
                       // open_palette closes the settings and shortcuts overlays itself; without
                       // this test the action would replace an open overlay by the palette.
                       if (!desktop->overlays().settings_open() &&
                           !desktop->overlays().about_open() &&
                           !desktop->overlays().shortcuts_open()) {
                           // open_palette calls close_popup again, which returns at once because
                           // the menu is already closed.
                           desktop->shell_room().open_palette();
                       }
                   })
        .on_action(
            app_menu::NextInQueue,
            [weak](const ui::Action&, ui::EventContext&) {
                // Like the next-track key: the media-key policy decides what it does.
                if (const auto desktop = weak.lock())
                    desktop->player_room().handle_media_command({player::MediaCommand::Next{}});
            })
        .on_action(app_menu::About,
                   [weak](const ui::Action&, ui::EventContext& context) {
                       // The system's about box; the application's own about view is a command.
                       if (weak.lock()) context.window().show_about("Quillora", "0.2.3", "");
                   })
        .on_action(app_menu::Quit,
                   [weak](const ui::Action&, ui::EventContext& context) {
                       // The platform to quit is reached through the window that received the
                       // action, not through the desktop, which is only tested for being alive.
                       if (weak.lock()) quit_application(context.window().platform());
                   })
        .on_action(app_menu::CloseWindow, on_window(&ui::Window::close))
        .on_action(app_menu::Minimize, on_window(&ui::Window::minimize))
        .on_action(app_menu::Hide, on_window(&ui::Window::minimize))
        .on_action(app_menu::Zoom, on_window(&ui::Window::zoom));
}

}  // namespace quillora::desktop
