#pragma once

// The keyboard rows of the settings overlay. One focus index walks them in order: the global
// settings rows, the rows of the sync section, the rows of the libraries panel, then the footer
// link to the about view.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::desktop {

struct OptionChip;

// One row of the settings body or of the per-show panel: a label, its option chips in display
// order (at most one selected) and a description shown under them.
struct SettingRow {
    std::string label;
    std::optional<std::string> description;
    std::vector<OptionChip> options;
};

// How many global settings rows head the overlay.
inline constexpr std::size_t kSettingsRowCount = 7;
// The ids of the parts of the settings body after the settings rows, by which the keyboard
// scrolls them into view.
inline constexpr const char* kSyncSectionId = "settings-sync-section";
inline constexpr const char* kLibrariesPanelId = "settings-libraries-panel";
inline constexpr const char* kSettingsFooterId = "settings-footer";

// One keyboard row of the sync section.
enum class SyncRow : std::uint8_t {
    TurnOn,
    PasteToggle,
    DeviceIdField,
    DeviceTokenField,
    ConnectPasted,
    AdvancedToggle,
    OpenAgain,
    CancelConnect,
    ManageAccount,
    ServerField,
    CodeField,
    SignIn,
    SyncNow,
    TurnOff,
};

// One keyboard row of the libraries panel; the library rows carry the library's id.
struct LibraryRow {
    enum class Kind : std::uint8_t {
        NameField,
        Create,
        Rename,
        Open,
        BeginRename,
        Remove,
        OpenServer,
    };
    Kind kind = Kind::NameField;
    std::string library_id;

    bool operator==(const LibraryRow&) const = default;
};

// How many rows the per-show settings panel has.
inline constexpr std::size_t kShowSettingsRowCount = 7;

}  // namespace quillora::desktop
