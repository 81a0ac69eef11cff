/*
 * Translates Qt's mouse, wheel, key and input-method events into the window's own events and
 * answers the input method's questions about the focused field. Mouse, wheel and key events pass
 * through free conversion functions to a dispatch call on the window; a press goes through the
 * click counter first, and a release repeats the count it left. Composition events and queries go
 * to the handler of the focused input, which is looked up again on each call. The two qt_key_event
 * functions run the other way and build Qt key presses from keystrokes or characters. Text
 * positions are UTF-16 offsets.
 */
#include "qt_input.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QStyleHints>
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "quillora/base/unicode.hpp"

namespace quillora::ui::detail {

namespace {

// Rows are searched by code in key_down_from_qt and by name in qt_key_event. Several codes may
// share a name: Key_Return and Key_Enter both read as "enter", while "enter" goes out as
// Key_Return, the earlier row.
struct SpecialKey {
    int qt;
    std::string_view name;
    const char* text;  // what the key types on a US keyboard, for synthetic events
};

// The first entry of a name is the key a synthetic event uses.
constexpr std::array<SpecialKey, 18> special_keys{{
    {Qt::Key_Backspace, "backspace", "\b"},
    {Qt::Key_Delete, "delete", "\x7f"},
    {Qt::Key_Return, "enter", "\r"},
    {Qt::Key_Enter, "enter", "\r"},
    {Qt::Key_Escape, "escape", "\x1b"},
    {Qt::Key_Tab, "tab", "\t"},
    {Qt::Key_Backtab, "tab", ""},
    {Qt::Key_Space, "space", " "},
    {Qt::Key_Left, "left", ""},
    {Qt::Key_Right, "right", ""},
    {Qt::Key_Up, "up", ""},
    {Qt::Key_Down, "down", ""},
    {Qt::Key_Home, "home", ""},
    {Qt::Key_End, "end", ""},
    {Qt::Key_PageUp, "pageup", ""},
    {Qt::Key_PageDown, "pagedown", ""},
    {Qt::Key_Insert, "insert", ""},
    {Qt::Key_Menu, "menu", ""},
}};

// Lets key_down_from_qt drop a press of such a key on its own; its effect on other keys arrives in
// their modifier flags.
bool is_modifier_key(int key) {
    switch (key) {
        case Qt::Key_Shift:
        case Qt::Key_Control:
        case Qt::Key_Meta:
        case Qt::Key_Alt:
        case Qt::Key_AltGr:
        case Qt::Key_CapsLock:
        case Qt::Key_NumLock:
        case Qt::Key_ScrollLock:
        case Qt::Key_Super_L:
        case Qt::Key_Super_R:
        case Qt::Key_Hyper_L:
        case Qt::Key_Hyper_R:
        case Qt::Key_Mode_switch:
            return true;
        default:
            return false;
    }
}

constexpr int first_function_key = Qt::Key_F1;
// Qt numbers F1 to F35 consecutively, which the arithmetic on first_function_key relies on.
constexpr int function_keys = 35;

// Rejects the control characters: those below space, DELETE, and the range from 0x80 to 0x9F.
bool is_printable(char32_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0);
}

// Printable text only: what a key types into a text field.
std::optional<std::string> printable_text(const QString& text) {
    // No text is reported as none and not as an empty string, so a caller can tell that nothing
    // was typed.
    if (text.isEmpty()) return std::nullopt;
    for (const char32_t c : text.toUcs4()) {
        // One control character rejects the whole text: the "\r" of the Enter key gives none.
        if (!is_printable(c)) return std::nullopt;
    }
    return text.toStdString();
}

// The inverse of modifiers_from_qt for these four flags.
Qt::KeyboardModifiers qt_modifiers(const Modifiers& m) {
    Qt::KeyboardModifiers out;
    if (m.shift) out |= Qt::ShiftModifier;
    if (m.control) out |= Qt::ControlModifier;
    if (m.alt) out |= Qt::AltModifier;
    if (m.platform) out |= Qt::MetaModifier;
    return out;
}

QString from_utf8(std::string_view text) {
    // The length is passed along because a string_view need not end in a null byte.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QRectF to_rect(const Bounds& b) {
    return {b.x, b.y, b.width, b.height};
}

// QString counts UTF-16 code units, the same unit as the handler's ranges, so a character outside
// the basic plane counts as two.
std::size_t utf16_length(const QString& text) {
    return static_cast<std::size_t>(text.size());
}

// What an input method sees of the field: its text without the part being composed (which Qt
// keeps apart as the preedit), and the cursor and anchor in that text.
struct Surrounding {
    QString text;
    std::size_t cursor = 0;
    std::size_t anchor = 0;
};

// Takes the composed text out and moves the cursor to where it began. For "abXYcd" with "XY" being
// composed (2 to 4), the result is "abcd" with cursor and anchor at 2.
Surrounding surrounding(InputHandler& handler) {
    // Filled in by text_for_range; nothing here reads it.
    Utf16Range all;
    Surrounding s;
    s.text = QString::fromStdString(
        handler.text_for_range({0, std::numeric_limits<std::uint32_t>::max()}, all));
    const Utf16Selection selection = handler.selected_text_range();
    s.cursor = selection.cursor();
    s.anchor = selection.anchor();
    if (const auto marked = handler.marked_text_range()) {
        // The handler may return less text than the marked range covers, and then there is nothing
        // to cut out.
        if (marked->end <= utf16_length(s.text)) {
            s.text.remove(static_cast<qsizetype>(marked->start),
                          static_cast<qsizetype>(marked->end - marked->start));
        }
        // Offsets inside or after the composition would not fit the shortened text, so both
        // collapse to its start.
        s.cursor = s.anchor = marked->start;
    }
    // A secret field shows nothing: its positions must not point past the empty text.
    s.cursor = std::min(s.cursor, utf16_length(s.text));
    s.anchor = std::min(s.anchor, utf16_length(s.text));
    return s;
}

// The rectangle of the empty range at `at`. When the handler has no bounds for it, a zero-width
// line at the element's left edge, as tall as the element, takes its place, so the input method
// still gets a position.
QRectF range_rect(InputHandler& handler, std::size_t at, const Bounds& element) {
    const auto bounds = handler.bounds_for_range({at, at}, element);
    return to_rect(bounds ? *bounds : Bounds{element.x, element.y, 0, element.height});
}

}  // namespace

Modifiers modifiers_from_qt(Qt::KeyboardModifiers modifiers) {
    Modifiers m;
    m.shift = modifiers.testFlag(Qt::ShiftModifier);
    m.control = modifiers.testFlag(Qt::ControlModifier);
    m.alt = modifiers.testFlag(Qt::AltModifier);
    m.platform = modifiers.testFlag(Qt::MetaModifier);
    return m;
}

// Buttons other than these three, such as back and forward, give none, and the callers then ignore
// the event.
std::optional<MouseButton> button_from_qt(Qt::MouseButton button) {
    switch (button) {
        case Qt::LeftButton:
            return MouseButton::Left;
        case Qt::RightButton:
            return MouseButton::Right;
        case Qt::MiddleButton:
            return MouseButton::Middle;
        default:
            return std::nullopt;
    }
}

Qt::MouseButton qt_button(MouseButton button) {
    switch (button) {
        case MouseButton::Left:
            return Qt::LeftButton;
        case MouseButton::Right:
            return Qt::RightButton;
        case MouseButton::Middle:
            return Qt::MiddleButton;
    }
    // Reached only by a value outside the enumerators.
    return Qt::NoButton;
}

// The key is named by the first rule that fits: special key, function key, character code, then
// typed text. A press that fits none of them is dropped.
std::optional<KeyDownEvent> key_down_from_qt(const QKeyEvent& event) {
    const int key = event.key();
    if (is_modifier_key(key)) return std::nullopt;
    KeyDownEvent down;
    Keystroke& k = down.keystroke;
    k.modifiers = modifiers_from_qt(event.modifiers());
    down.is_held = event.isAutoRepeat();
    const auto special = std::find_if(special_keys.begin(), special_keys.end(),
                                      [key](const SpecialKey& s) { return s.qt == key; });
    if (special != special_keys.end()) {
        k.key = special->name;
        // Qt reports Shift+Tab as a key of its own; here it becomes "tab" with shift set, whatever
        // the event's flags say. qt_key_event reverses this.
        if (key == Qt::Key_Backtab) k.modifiers.shift = true;
    } else if (key >= first_function_key && key < first_function_key + function_keys) {
        // F5 lies 4 above F1, so it becomes "f5".
        k.key = "f" + std::to_string(key - first_function_key + 1);
    } else if (key > 0x20 && key < 0x110000) {
        // Qt names a character key by its character (letters in upper case).
        const auto c = static_cast<char32_t>(key);
        // Key_A is 0x41, the code of "A", and becomes "a"; whether shift was held stays in the
        // modifiers. Qt's codes for keys without a character start above the Unicode range, so
        // they don't get here.
        k.key = QString::fromUcs4(&c, 1).toLower().toStdString();
    } else if (const auto typed = printable_text(event.text())) {
        // For codes that name no character, the lower-cased text of the event serves as the key
        // name.
        k.key = QString::fromStdString(*typed).toLower().toStdString();
    } else {
        return std::nullopt;
    }
    // With control, alt or platform held the press is a command and types nothing: Ctrl+C has the
    // key "c" and no text. Shift alone keeps the text, so Shift+A has the key "a" and the text
    // "A".
    if (!k.modifiers.control && !k.modifiers.alt && !k.modifiers.platform) {
        k.text = printable_text(event.text());
    }
    return down;
}

// Names are tried in the same order as in key_down_from_qt. A name of two or more bytes that
// begins with "f" and is not in the table must be "f" and a number, since std::stoi throws when no
// number follows.
std::unique_ptr<QKeyEvent> qt_key_event(const Keystroke& keystroke) {
    const Modifiers& m = keystroke.modifiers;
    int key = Qt::Key_unknown;
    QString text;
    const auto special = std::find_if(special_keys.begin(), special_keys.end(),
                                      [&](const SpecialKey& s) { return s.name == keystroke.key; });
    if (special != special_keys.end()) {
        // Shift turns "tab" into Key_Backtab, which carries no text.
        key = keystroke.key == "tab" && m.shift ? Qt::Key_Backtab : special->qt;
        if (key != Qt::Key_Backtab) text = QString::fromLatin1(special->text);
    } else if (keystroke.key.size() >= 2 && keystroke.key[0] == 'f') {
        // "f12" gives F1 + 12 - 1, which is F12. The single letter "f" is too short for this
        // branch and is handled as a letter below.
        key = first_function_key + std::stoi(keystroke.key.substr(1)) - 1;
    } else if (keystroke.key.size() == 1 && keystroke.key[0] >= 'a' && keystroke.key[0] <= 'z') {
        const char letter = keystroke.key[0];
        // Qt's letter codes are those of the capitals, with or without shift; only the text
        // differs. For "c" the text is "c", with shift "C", and with control the character 3.
        key = Qt::Key_A + (letter - 'a');
        // Ctrl and a letter type the letter's control character, as a terminal would.
        text = m.control ? QString(QChar(letter - 'a' + 1))
                         : QString(QChar(m.shift ? letter - 'a' + 'A' : letter));
    } else {
        const base::DecodedChar c = base::decode_utf8(keystroke.key, 0);
        // Only the first character decides the key code, but the text holds the whole name.
        key = static_cast<int>(QChar::toUpper(c.value));
        if (!m.control) text = from_utf8(keystroke.key);
    }
    return std::make_unique<QKeyEvent>(QEvent::KeyPress, key, qt_modifiers(m), text);
}

std::unique_ptr<QKeyEvent> qt_key_event_typing(std::string_view character) {
    const base::DecodedChar c = base::decode_utf8(character, 0);
    if (c.value == ' ') {
        return std::make_unique<QKeyEvent>(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier,
                                           QStringLiteral(" "));
    }
    // Only the capitals A to Z get the shift flag. Other characters that need shift on a real
    // keyboard, such as "!", come without it, and the text alone tells what is typed.
    const bool upper = c.value >= 'A' && c.value <= 'Z';
    return std::make_unique<QKeyEvent>(QEvent::KeyPress, static_cast<int>(QChar::toUpper(c.value)),
                                       upper ? Qt::ShiftModifier : Qt::NoModifier,
                                       from_utf8(character));
}

Point wheel_delta(const QWheelEvent& event) {
    // Touchpads and similar devices may report exact pixels, which are used as they are; the notch
    // calculation is for events without them.
    const QPoint pixels = event.pixelDelta();
    if (!pixels.isNull()) return {static_cast<float>(pixels.x()), static_cast<float>(pixels.y())};
    // A wheel notch is 120 eighths of a degree and scrolls a few lines of about 20 pixels.
    const QPoint angle = event.angleDelta();
    // With 3 lines per notch this is 60 pixels, so an angle of 120 scrolls 60 and a finer step of
    // 40 scrolls 20.
    const float per_notch =
        static_cast<float>(QGuiApplication::styleHints()->wheelScrollLines()) * 20.0f;
    return {static_cast<float>(angle.x()) / 120.0f * per_notch,
            static_cast<float>(angle.y()) / 120.0f * per_notch};
}

int ClickCounter::press(MouseButton button, Point position, std::uint64_t timestamp_ms) {
    const QStyleHints* hints = QGuiApplication::styleHints();
    const auto interval = static_cast<std::uint64_t>(hints->mouseDoubleClickInterval());
    const auto distance = static_cast<float>(hints->mouseDoubleClickDistance());
    // The timestamps are unsigned, so the order is checked before subtracting; an earlier time
    // would otherwise wrap to a huge interval. Before the first press button_ is empty and matches
    // no button.
    const bool continues = button_ == button && timestamp_ms >= timestamp_ &&
                           timestamp_ms - timestamp_ <= interval &&
                           std::abs(position.x - position_.x) <= distance &&
                           std::abs(position.y - position_.y) <= distance;
    // The count has no upper limit: a fourth quick press gives 4. Time and place are measured from
    // the previous press, not from the first of the run.
    count_ = continues ? count_ + 1 : 1;
    button_ = button;
    position_ = position;
    timestamp_ = timestamp_ms;
    return count_;
}

namespace {

Point to_point(const QPointF& p) {
    return {static_cast<float>(p.x()), static_cast<float>(p.y())};
}

}  // namespace

void QtInput::mouse_press(const QMouseEvent& event) {
    const auto button = button_from_qt(event.button());
    // An unmapped button returns before the counter, so it doesn't break a run of clicks.
    if (!button) return;
    const Point at = to_point(event.position());
    const int count = clicks_.press(*button, at, event.timestamp());
    window_.dispatch_mouse_down({at, *button, count, modifiers_from_qt(event.modifiers())});
}

void QtInput::mouse_release(const QMouseEvent& event) {
    const auto button = button_from_qt(event.button());
    if (!button) return;
    const Point at = to_point(event.position());
    // The release carries the count of the latest press, so a double click sends 1, 1, 2, 2 over
    // its presses and releases.
    window_.dispatch_mouse_up({at, *button, clicks_.count(), modifiers_from_qt(event.modifiers())});
}

bool QtInput::mouse_move(const QMouseEvent& event) {
    // The window's move event holds one button. With several held, left goes before right and
    // right before middle.
    std::optional<MouseButton> pressed;
    const Qt::MouseButtons buttons = event.buttons();
    if (buttons.testFlag(Qt::LeftButton)) {
        pressed = MouseButton::Left;
    } else if (buttons.testFlag(Qt::RightButton)) {
        pressed = MouseButton::Right;
    } else if (buttons.testFlag(Qt::MiddleButton)) {
        pressed = MouseButton::Middle;
    }
    return window_.dispatch_mouse_move(
        {to_point(event.position()), pressed, modifiers_from_qt(event.modifiers())});
}

bool QtInput::mouse_leave() {
    return window_.dispatch_mouse_exit();
}

void QtInput::wheel(const QWheelEvent& event) {
    window_.dispatch_scroll_wheel(
        {to_point(event.position()), wheel_delta(event), modifiers_from_qt(event.modifiers())});
}

bool QtInput::key_press(const QKeyEvent& event) {
    const auto down = key_down_from_qt(event);
    // A press that has no translation counts as unhandled and doesn't reach the window.
    return down && window_.dispatch_key_down(*down);
}

// Applies one event in a fixed order: remove the old composition if a stretch is to be replaced,
// insert the committed text, then show the new composition. An event may carry both commit and
// preedit text, and the finished part has to be in place first.
void QtInput::input_method(const QInputMethodEvent& event) {
    const auto input = window_.focused_input();
    if (!input) return;
    InputHandler& handler = *input->handler;
    const QString preedit = event.preeditString();
    const QString commit = event.commitString();
    const auto marked = handler.marked_text_range();

    // Stays empty when the event asks for no replacement, which leaves the target of the commit to
    // the handler.
    std::optional<Utf16Range> replaced;
    if (event.replacementLength() > 0 || event.replacementStart() != 0) {
        // Qt counts the replaced stretch from the start of the composed text, or from the
        // cursor when nothing is being composed.
        const auto base = static_cast<std::int64_t>(
            marked ? marked->start : handler.selected_text_range().cursor());
        // With "ab" before a composition that starts at 2, a replacement start of -1 and length 1
        // give the range 1 to 2, the "b". A start before the text is held at 0.
        const auto start = std::max<std::int64_t>(0, base + event.replacementStart());
        const auto length = std::max(0, event.replacementLength());
        replaced =
            Utf16Range{static_cast<std::size_t>(start), static_cast<std::size_t>(start + length)};
        // The composition goes first, so that the stretch is measured in the text without it.
        if (marked) handler.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
    }
    // A replacement with an empty commit string still has to run, because it deletes the stretch.
    if (!commit.isEmpty() || replaced)
        handler.replace_text_in_range(replaced, commit.toStdString());

    // Without a cursor attribute, `cursor` stays empty and the handler gets no position.
    if (!preedit.isEmpty()) {
        std::optional<Utf16Range> cursor;
        for (const QInputMethodEvent::Attribute& a : event.attributes()) {
            if (a.type != QInputMethodEvent::Cursor) continue;
            // The offset counts within the preedit text, not the field, and is held between 0 and
            // its length.
            const auto at =
                static_cast<std::size_t>(std::clamp<qsizetype>(a.start, 0, preedit.size()));
            cursor = Utf16Range{at, at};
        }
        handler.replace_and_mark_text_in_range(std::nullopt, preedit.toStdString(), cursor);
    } else if (commit.isEmpty() && !replaced && marked) {
        // An empty composition ends it and takes its text away.
        handler.replace_and_mark_text_in_range(std::nullopt, "", std::nullopt);
    }
}

QVariant QtInput::query(Qt::InputMethodQuery query, const QVariant& argument) const {
    const auto input = window_.focused_input();
    // Answered before the focus check, so that without a focused input the reply is false and not
    // an invalid variant.
    if (query == Qt::ImEnabled) return input.has_value();
    if (!input) return {};
    InputHandler& handler = *input->handler;
    switch (query) {
        case Qt::ImHints:
            // For a sensitive field the hints ask the input method to hide the text, not to store
            // it, and to leave out prediction and automatic capitals.
            return static_cast<int>(handler.is_sensitive()
                                        ? Qt::ImhHiddenText | Qt::ImhSensitiveData |
                                              Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase
                                        : Qt::ImhNone);
        case Qt::ImCursorRectangle:
            return range_rect(handler, handler.selected_text_range().cursor(), input->bounds);
        case Qt::ImAnchorRectangle:
            return range_rect(handler, handler.selected_text_range().anchor(), input->bounds);
        case Qt::ImInputItemClipRectangle:
            return to_rect(input->bounds);
        case Qt::ImFont:
            return QGuiApplication::font();
        case Qt::ImCursorPosition: {
            if (argument.typeId() == QMetaType::QPointF) {
                const auto at = handler.character_index_for_point(to_point(argument.toPointF()));
                // A point that hits no character is answered with -1.
                return at ? static_cast<int>(*at) : -1;
            }
            // This position belongs to the text given for ImSurroundingText, without the
            // composition. ImAbsolutePosition below uses the handler's cursor, which counts the
            // composed text too.
            return static_cast<int>(surrounding(handler).cursor);
        }
        case Qt::ImAnchorPosition:
            return static_cast<int>(surrounding(handler).anchor);
        case Qt::ImAbsolutePosition:
            return static_cast<int>(handler.selected_text_range().cursor());
        case Qt::ImSurroundingText:
            return surrounding(handler).text;
        case Qt::ImCurrentSelection: {
            Utf16Range adjusted;
            const Utf16Range selected = handler.selected_text_range().range;
            return QString::fromStdString(handler.text_for_range(selected, adjusted));
        }
        case Qt::ImTextBeforeCursor: {
            // Text and cursor come from one snapshot, so the cut falls within the text.
            const Surrounding s = surrounding(handler);
            return s.text.left(static_cast<qsizetype>(s.cursor));
        }
        case Qt::ImTextAfterCursor: {
            const Surrounding s = surrounding(handler);
            return s.text.mid(static_cast<qsizetype>(s.cursor));
        }
        case Qt::ImReadOnly:
            return false;
        default:
            return {};
    }
}

}  // namespace quillora::ui::detail
