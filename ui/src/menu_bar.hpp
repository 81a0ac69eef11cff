#pragma once

// The application menus as a Qt menu bar: one menu per `Menu`, one entry per item, each showing
// the keystroke bound to its action; choosing an entry hands its action to `trigger`, and every
// menu that closes (chosen from or not) calls `closed`.

#include <QMenuBar>
#include <functional>

#include "quillora/ui/platform.hpp"

namespace quillora::ui::detail {

void fill_menu_bar(QMenuBar& bar, const Platform& platform,
                   const std::function<void(const Action&)>& trigger,
                   const std::function<void()>& closed = {});

// An entry's text as the menu shows it: the label, then a tab and the keystroke when one is
// bound.
QString menu_entry_text(const MenuItem& item, const Keymap& keymap);

}  // namespace quillora::ui::detail
