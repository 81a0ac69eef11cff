/*
 * Holds the table of commands with their keys and texts, and finds a command's row in it. The rows
 * are not in the order of the command codes, so a second table, built at compile time, gives the
 * row for each code. shortcut_row looks a command up there, and shortcut_hint takes the label from
 * that row. Where two keys do the same, as the down arrow and j do, there are two commands, each
 * with its own row.
 */
#include "quillora/core/shortcuts/shortcuts.hpp"

namespace quillora::core::shortcuts {

using enum Command;

// clang-format off
const std::array<Shortcut, COMMAND_COUNT> SHORTCUTS = {{
    {"secondary-shift-l", "⌘⇧L", "Libraries", "Switch library", SwitchLibrary},
    {"secondary-shift-a", "⌘⇧A", "Subscriptions", "Add show by URL", AddShowByUrl},
    {"secondary-shift-i", "⌘⇧I", "Subscriptions", "Import subscriptions (OPML)", ImportOpml},
    {"secondary-shift-e", "⌘⇧E", "Subscriptions", "Export subscriptions (OPML)", ExportOpml},
    {"", "", "Playback", "Level speech volume: turn on or off", LevelSpeech},
    {"shift-d", "Shift+D", "Playback", "Download the playing episode", DownloadPlaying},
    {"", "", "Sync", "Sync now", SyncNow},
    {"", "", "General", "About Quillora and licences", About},
    {"", "", "Sync", "Sync settings", SyncSettings},
    {"", "", "Playback", "Continue here", ContinueHere},
    {"", "", "Sync", "Turn on sync", TurnOnSync},
    {"down", "↓", "Navigation", "Move selection down", MoveDown},
    {"j", "j", "Navigation", "Move selection down", MoveDownJ},
    {"up", "↑", "Navigation", "Move selection up", MoveUp},
    {"k", "k", "Navigation", "Move selection up", MoveUpK},
    {"h", "h", "Navigation", "Focus previous pane", FocusPreviousPane},
    {"l", "l", "Navigation", "Focus next pane", FocusNextPane},
    {"tab", "Tab", "Navigation", "Cycle pane focus forward", CyclePaneForward},
    {"shift-tab", "Shift+Tab", "Navigation", "Cycle pane focus backward", CyclePaneBackward},
    {"1", "1", "Views", "Go to Continue", ShowContinue},
    {"2", "2", "Views", "Go to Queue", ShowQueue},
    {"3", "3", "Views", "Go to Saved", ShowSaved},
    {"4", "4", "Views", "Go to Sources", ShowSources},
    {"5", "5", "Views", "Go to Browse", ShowBrowse},
    {"/", "/", "General", "Focus search", FocusSearch},
    {"escape", "Esc", "General", "Go back; leave search or overlay", Back},
    {"?", "?", "General", "Toggle shortcut overlay", KeyboardShortcuts},
    {"secondary-/", "⌘/", "General", "Toggle shortcut overlay", KeyboardShortcutsSlash},
    {"secondary-,", "⌘,", "General", "Open global settings", Settings},
    {"secondary-k", "⌘K", "General", "Open command palette", CommandPalette},
    {"secondary-shift-p", "⌘⇧P", "General", "Open command palette", CommandPaletteP},
    {"menu", "Menu", "General", "Open show context menu", ContextMenu},
    {"shift-f10", "Shift+F10", "General", "Open show context menu", ContextMenuF10},
    {"e", "e", "General", "Expand show description (preview page)", ExpandDescription},
    {"o", "o", "Views", "Toggle show settings", ToggleShowSettings},
    {"c", "c", "Views", "Toggle Current / All episodes", ToggleCurrentAll},
    {"enter", "Enter", "Episode", "Play or open selected item", Activate},
    {"q", "q", "Episode", "Queue / unqueue episode", ToggleQueued},
    {"s", "s", "Episode", "Save / unsave episode \u00b7 subscribe (search result, preview)", ToggleSaved},
    {"d", "d", "Episode", "Download / remove download", ToggleDownload},
    {"m", "m", "Episode", "Mark played / unplayed", TogglePlayed},
    {"a", "a", "Episode", "Archive / make episode current", ToggleArchived},
    {"t", "t", "Episode", "Notes, chapters, transcript", CycleDetailTab},
    {"space", "Space", "Playback", "Pause / resume", PlayPause},
    {"left", "←", "Playback", "Seek back 15s", SkipBack},
    {"right", "→", "Playback", "Seek forward 30s", SkipForward},
    {"[", "[", "Playback", "Decrease playback speed", SpeedDown},
    {"]", "]", "Playback", "Increase playback speed", SpeedUp},
    {"z", "z", "Playback", "Sleep timer: next choice", SleepTimer},
    {"n", "n", "Playback", "Next chapter", NextChapter},
    {"p", "p", "Playback", "Previous chapter", PreviousChapter},
}};
// clang-format on

namespace {

// Entry n is the row of the command whose code is n.
constexpr std::array<std::uint8_t, COMMAND_COUNT> by_code_index() {
    std::array<std::uint8_t, COMMAND_COUNT> index{};
    // Entry r is the code of the command in row r of SHORTCUTS, so a row added, removed or moved
    // there needs the same change here. Rows 11 and 12, MoveDown and MoveDownJ, have the codes 3
    // and 4.
    constexpr std::array<std::uint8_t, COMMAND_COUNT> codes = {
        32, 0,  1,  2,  48, 49, 43, 44, 45, 47, 46, 3,  4,  5,  6,  23, 24,
        26, 25, 18, 19, 20, 21, 22, 27, 28, 29, 30, 31, 36, 37, 38, 39, 35,
        33, 34, 9,  11, 12, 13, 14, 15, 40, 10, 7,  8,  16, 17, 50, 41, 42,
    };
    // The list names each code from 0 to 50 once. One left out would keep the 0 that `index`
    // starts with and so point at the first row; one named twice would keep the later row.
    for (std::size_t row = 0; row < codes.size(); ++row) {
        // Turns the list round: codes[0] is 32, so index[32] becomes 0, and codes[11] is 3, so
        // index[3] becomes 11. Eight bits hold row numbers up to 255.
        index[codes[row]] = static_cast<std::uint8_t>(row);
    }
    return index;
}

// Being constexpr, the table is worked out by the compiler, and a code past the end of `index`
// stops the build.
constexpr std::array<std::uint8_t, COMMAND_COUNT> BY_CODE = by_code_index();

}  // namespace

std::size_t shortcut_row(Command command) {
    // at() throws std::out_of_range for a value past the table's end, which a number cast to
    // Command could be.
    return BY_CODE.at(static_cast<std::size_t>(command));
}

// The result refers to text the table keeps, so it stays valid after the call.
std::string_view shortcut_hint(Command command) {
    return SHORTCUTS[shortcut_row(command)].label;
}

}  // namespace quillora::core::shortcuts
