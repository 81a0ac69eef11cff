#pragma once

// The Qt palette of the widgets the system draws for the application (menu bar, menus, file
// dialogs), made from the application's colours.

#include <QPalette>

#include "quillora/ui/platform.hpp"

namespace quillora::ui::detail {

QPalette native_palette(const NativeColors& colors);

}  // namespace quillora::ui::detail
