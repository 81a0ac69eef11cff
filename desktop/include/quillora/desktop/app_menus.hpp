#pragma once

// The application's menus, key bindings and quit.

#include "quillora/base/result.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

// Asks the application to quit once the current event is handled.
void quit_application(ui::Platform& platform);

// Registers the application's actions, binds the text-field and global keys and installs the
// seven menus.
base::Status install_menus_and_bindings(ui::Platform& platform);

}  // namespace quillora::desktop
