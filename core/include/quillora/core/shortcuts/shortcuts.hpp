#pragma once

// The command vocabulary of the application: every user action that a keystroke, the command
// palette or a menu can ask for is one `Command`, a byte from 0 to 50. `SHORTCUTS` gives each
// command its key in the keymap notation, the label shown for that key, the group it is listed
// under and its description; the palette and the shortcuts overlay list the rows in table order,
// and the keystroke lookup takes the first row that matches. Six commands have no key and are
// reached only from the palette.

#include <array>
#include <cstdint>
#include <string_view>

namespace quillora::core::shortcuts {

enum class Command : std::uint8_t {
    AddShowByUrl = 0,
    ImportOpml = 1,
    ExportOpml = 2,
    MoveDown = 3,
    MoveDownJ = 4,
    MoveUp = 5,
    MoveUpK = 6,
    SkipBack = 7,
    SkipForward = 8,
    Activate = 9,
    PlayPause = 10,
    ToggleQueued = 11,
    ToggleSaved = 12,
    ToggleDownload = 13,
    TogglePlayed = 14,
    ToggleArchived = 15,
    SpeedDown = 16,
    SpeedUp = 17,
    ShowContinue = 18,
    ShowQueue = 19,
    ShowSaved = 20,
    ShowSources = 21,
    ShowBrowse = 22,
    FocusPreviousPane = 23,
    FocusNextPane = 24,
    CyclePaneBackward = 25,
    CyclePaneForward = 26,
    FocusSearch = 27,
    Back = 28,
    KeyboardShortcuts = 29,
    KeyboardShortcutsSlash = 30,
    Settings = 31,
    SwitchLibrary = 32,
    ToggleShowSettings = 33,
    ToggleCurrentAll = 34,
    ExpandDescription = 35,
    CommandPalette = 36,
    CommandPaletteP = 37,
    ContextMenu = 38,
    ContextMenuF10 = 39,
    CycleDetailTab = 40,
    NextChapter = 41,
    PreviousChapter = 42,
    SyncNow = 43,
    About = 44,
    SyncSettings = 45,
    TurnOnSync = 46,
    ContinueHere = 47,
    LevelSpeech = 48,
    DownloadPlaying = 49,
    SleepTimer = 50,
};

inline constexpr std::size_t COMMAND_COUNT = 51;
// Not a command: what the keystroke lookup gives when no row matches.
inline constexpr std::uint8_t NO_COMMAND = 255;

// One row of the table.
struct Shortcut {
    std::string_view key;    // keymap notation ("secondary-shift-l", "j"); empty: palette only
    std::string_view label;  // the key as shown ("⌘⇧L", "Shift+D", "↓"); empty with the key
    std::string_view group;  // "Navigation", "Views", "Episode", "Playback", "General", ...
    std::string_view description;
    Command command;
};

// Every command once, in the order the lookup tries them and the lists show them.
extern const std::array<Shortcut, COMMAND_COUNT> SHORTCUTS;

// The row of a command (its index in SHORTCUTS), in constant time.
std::size_t shortcut_row(Command command);

// The label of the command's key; empty for the palette-only commands.
std::string_view shortcut_hint(Command command);

}  // namespace quillora::core::shortcuts
