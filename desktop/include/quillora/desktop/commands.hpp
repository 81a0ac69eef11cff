#pragma once

// From a key press on the main window to the command it asks for, by the rows of the command
// table in order.

#include <optional>

#include "quillora/core/shortcuts/shortcuts.hpp"
#include "quillora/ui/keystroke.hpp"

namespace quillora::desktop {

using core::shortcuts::Command;

// The command of the first row of SHORTCUTS that the key press matches, if any. The table's
// "secondary" modifier is the command modifier of this platform, Ctrl; the super key stands where
// the command-key platforms have their Control key, so that Ctrl with super matches no row.
std::optional<Command> command_for_keystroke(const ui::Keystroke& keystroke);

}  // namespace quillora::desktop
