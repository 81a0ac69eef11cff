/*
 * Converts the application's colours to QColor and spreads them over the roles of a Qt palette,
 * first for every widget state, then with muted text over the disabled one.
 */
#include "native_palette.hpp"

namespace quillora::ui::detail {

namespace {

QColor qcolor(const Rgba& c) {
    return QColor::fromRgbF(c.r, c.g, c.b, c.a);
}

}  // namespace

QPalette native_palette(const NativeColors& colors) {
    const QColor background = qcolor(colors.background);
    const QColor field = qcolor(colors.field);
    const QColor text = qcolor(colors.text);
    const QColor muted = qcolor(colors.muted_text);
    // Qt derives the bevel shades (light, mid, dark, shadow) from the button and window colours.
    QPalette palette(background, background);
    // setColor without a group writes the active, inactive and disabled groups alike, so this has
    // to run before the disabled overrides below.
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText}) {
        palette.setColor(role, text);
    }
    palette.setColor(QPalette::Base, field);
    palette.setColor(QPalette::AlternateBase, background);
    palette.setColor(QPalette::ToolTipBase, field);
    palette.setColor(QPalette::PlaceholderText, muted);
    palette.setColor(QPalette::Highlight, qcolor(colors.accent));
    palette.setColor(QPalette::HighlightedText, qcolor(colors.accent_text));
    palette.setColor(QPalette::Link, qcolor(colors.accent));
    // Tooltip text is left out and keeps the normal colour when disabled.
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, muted);
    }
    return palette;
}

}  // namespace quillora::ui::detail
