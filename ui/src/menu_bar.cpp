#include "menu_bar.hpp"

#include <QMenu>

#include "native_palette.hpp"

namespace quillora::ui::detail {

namespace {

// Menus read "&" as the mark of a mnemonic: a label's own ampersands are doubled.
QString escape_mnemonics(const std::string& label) {
    return QString::fromStdString(label).replace(QLatin1Char('&'), QLatin1String("&&"));
}

}  // namespace

QString menu_entry_text(const MenuItem& item, const Keymap& keymap) {
    QString text = escape_mnemonics(item.label);
    // Text after a tab is shown as the entry's shortcut without making it one: the window's
    // keymap, not Qt, handles the keys.
    if (const auto keystroke = keymap.keystroke_for(item.action)) {
        text += QLatin1Char('\t') + QString::fromStdString(keystroke->label());
    }
    return text;
}

void fill_menu_bar(QMenuBar& bar, const Platform& platform,
                   const std::function<void(const Action&)>& trigger,
                   const std::function<void()>& closed) {
    bar.clear();
    for (const Menu& menu : platform.menus()) {
        QMenu* qmenu = bar.addMenu(escape_mnemonics(menu.title));
        if (closed) QObject::connect(qmenu, &QMenu::aboutToHide, qmenu, closed);
        // A menu opens as a window of its own, which does not inherit the bar's palette.
        if (const auto& colors = platform.native_colors()) {
            qmenu->setPalette(native_palette(*colors));
        }
        for (const MenuItem& item : menu.items) {
            if (item.is_separator()) {
                qmenu->addSeparator();
                continue;
            }
            QAction* action = qmenu->addAction(menu_entry_text(item, platform.keymap()));
            QObject::connect(action, &QAction::triggered, action,
                             [trigger, name = item.action] { trigger(Action(name)); });
        }
    }
}

}  // namespace quillora::ui::detail
