/*
 * Gives every application-menu action one shared spelling, so that a menu item and the listener
 * answering it meet on the same text. Each value is the constant's own identifier behind the
 * "app_menu::" prefix, and a renamed constant needs its string changed with it. The constants are
 * inline, so every source file that includes this header shares one definition of each. They are
 * plain C strings, so == between two of them compares addresses; comparing the text takes a
 * std::string_view or std::string on one side.
 */
#pragma once

// The names of the application-menu actions, as the menus install them and the root's listeners
// answer them.

namespace quillora::desktop {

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

}  // namespace quillora::desktop
