/*
 * Presents a window's elements to screen readers through Qt's accessibility interfaces.
 * frame_drawn marks the tree as stale after a frame, and tree() rebuilds it from the frame index
 * when it is next needed. Interfaces keep an element's key, not its node or pointer, and look it
 * up at each question, so they outlast frames and turn invalid once the element is gone. They
 * reach the Accessibility object through a shared slot that its destructor sets to null. Qt enters
 * through the factory, which set_host installs, and interface_for makes the element interfaces on
 * demand. While somebody listens, frame_drawn also compares focus and status lines with the
 * previous frame and sends what changed.
 */
#include "accessible.hpp"

#include <QAccessibleInterface>
#include <QAccessibleObject>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QTextBoundaryFinder>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "quillora/ui/test_window.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::ui {

namespace detail {
// Points into the live AccessibilityListener, which owns the vector; null while nothing records.
// The announce methods write to it besides telling Qt.
std::vector<std::string>* recorded_accessibility_events = nullptr;
}

// A recording listener counts as a reader, so frame_drawn builds the tree and sends events even
// when no screen reader runs.
bool accessibility_active() {
    return detail::recorded_accessibility_events != nullptr || QAccessible::isActive();
}

// Only one listener can record at a time: there is a single pointer, a later listener takes it
// over, and the destructor clears it whoever set it. The pointer leads into this object, so the
// listener has to stay at its address.
AccessibilityListener::AccessibilityListener() {
    detail::recorded_accessibility_events = &events;
}

AccessibilityListener::~AccessibilityListener() {
    // The destructor's body runs before the members go, so the pointer is cleared while the vector
    // still exists.
    detail::recorded_accessibility_events = nullptr;
}

std::vector<std::string> AccessibilityListener::take() {
    // Leaves the vector empty but in place, so the recording pointer stays good and later events
    // land in the same list.
    return std::exchange(events, {});
}

namespace detail {

namespace {

// The dynamic property by which the factory knows a window's host object.
constexpr const char* kHostProperty = "_quillora_accessibility";

// The size is passed along, so a null byte within the text does not end it. The result counts
// UTF-16 units, not bytes: "é" is two bytes here and one unit there.
QString qstring(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Roles with no closer match in Qt become a plain grouping. The switch has no default, so a
// compiler that checks switches can point out a role added later; the return at the end covers a
// value outside the enumeration.
QAccessible::Role qt_role(AccessibleRole role) {
    switch (role) {
        case AccessibleRole::Inferred:
        case AccessibleRole::Hidden:
        case AccessibleRole::Shortcut:
        case AccessibleRole::Group:
            return QAccessible::Grouping;
        case AccessibleRole::Pane:
            return QAccessible::Pane;
        case AccessibleRole::Dialog:
            return QAccessible::Dialog;
        case AccessibleRole::Heading:
            return QAccessible::Heading;
        case AccessibleRole::Text:
            return QAccessible::StaticText;
        case AccessibleRole::EditableText:
            return QAccessible::EditableText;
        case AccessibleRole::Button:
            return QAccessible::Button;
        case AccessibleRole::CheckBox:
            return QAccessible::CheckBox;
        case AccessibleRole::RadioButton:
            return QAccessible::RadioButton;
        case AccessibleRole::Link:
            return QAccessible::Link;
        case AccessibleRole::List:
            return QAccessible::List;
        case AccessibleRole::ListItem:
            return QAccessible::ListItem;
        case AccessibleRole::Menu:
            return QAccessible::PopupMenu;
        case AccessibleRole::MenuItem:
            return QAccessible::MenuItem;
        case AccessibleRole::TabList:
            return QAccessible::PageTabList;
        case AccessibleRole::Tab:
            return QAccessible::PageTab;
        case AccessibleRole::Slider:
            return QAccessible::Slider;
        case AccessibleRole::ComboBox:
            return QAccessible::ComboBox;
        case AccessibleRole::ProgressBar:
            return QAccessible::ProgressBar;
        case AccessibleRole::ToolBar:
            return QAccessible::ToolBar;
        case AccessibleRole::Image:
            return QAccessible::Graphic;
        case AccessibleRole::Status:
            // A notification: what screen readers read out as it shows.
            return QAccessible::Notification;
        case AccessibleRole::Alert:
            return QAccessible::AlertMessage;
    }
    return QAccessible::Grouping;
}

// A handler for the left button going down counts like a click handler, as some controls act on
// the press. An element that listens only to the right button is not clickable. Both the focusable
// state and the press action rest on this answer.
bool clickable(const Element& element) {
    const Listeners* l = element.listeners();
    if (!l) return false;
    if (!l->click.empty()) return true;
    return std::any_of(l->mouse_down.begin(), l->mouse_down.end(),
                       [](const auto& entry) { return entry.first == MouseButton::Left; });
}

// The stretch of `text` around `offset` that a boundary of `type` delimits.
QString text_at(const QString& text, int offset, QAccessible::TextBoundaryType type, int* start,
                int* end) {
    *start = *end = -1;
    const int length = static_cast<int>(text.size());
    // An offset equal to the length is allowed, since a cursor can stand after the last character.
    // Outside 0 to length the answer is empty and both ends stay -1.
    if (offset < 0 || offset > length) return {};
    // The text counts as a single line and paragraph, so these types give all of it at every valid
    // offset, the end included.
    if (type == QAccessible::NoBoundary || type == QAccessible::LineBoundary ||
        type == QAccessible::ParagraphBoundary) {
        *start = 0;
        *end = length;
        return text;
    }
    // No character starts at the very end, so the finer boundary types find nothing there and
    // leave both ends at -1.
    if (offset == length) return {};
    // Types other than word and sentence go by grapheme, so a letter with its combining marks
    // comes back whole rather than split.
    QTextBoundaryFinder::BoundaryType finder_type = QTextBoundaryFinder::Grapheme;
    if (type == QAccessible::WordBoundary) finder_type = QTextBoundaryFinder::Word;
    if (type == QAccessible::SentenceBoundary) finder_type = QTextBoundaryFinder::Sentence;
    QTextBoundaryFinder finder(finder_type, text);
    finder.setPosition(offset);
    // In "one two" with words and offset 5, the offset is inside "two": the previous boundary is 4
    // and the next is 7, so the piece is "two" from 4 to 7. Offset 4 is itself a boundary and
    // stays the start.
    int from = offset;
    if (!finder.isAtBoundary()) from = static_cast<int>(finder.toPreviousBoundary());
    // toPreviousBoundary moves the finder, so it is put back before the search forward.
    finder.setPosition(offset);
    int to = static_cast<int>(finder.toNextBoundary());
    // The finder answers -1 when it has no boundary to offer; the ends of the text stand in for
    // it.
    if (from < 0) from = 0;
    if (to < 0) to = length;
    *start = from;
    *end = to;
    return text.mid(from, to - from);
}

// Declared ahead because the table and cell classes keep references to it while being members of
// it. Their methods that look into an element are defined after the class for the same reason.
class ElementAccessible;

// The window's content: the exposed elements that lie in no other exposed element.
class RootAccessible : public QAccessibleInterface {
  public:
    RootAccessible(std::shared_ptr<Accessibility*> owner, QObject* host)
        : owner_(std::move(owner)), host_(host) {}

    // Either side may go first: the host's pointer clears itself when the host is destroyed, and
    // the slot is set to null when the Accessibility object goes.
    bool isValid() const override { return host_ != nullptr && alive(); }
    QObject* object() const override { return host_; }
    // Only a widget host leads to a native window. A plain QObject host, such as the one
    // Accessibility::host makes, has none.
    QWindow* window() const override {
        if (auto* widget = qobject_cast<QWidget*>(host_.data())) {
            if (QWidget* top = widget->window()) return top->windowHandle();
        }
        return nullptr;
    }
    QAccessibleInterface* focusChild() const override;
    QAccessibleInterface* childAt(int x, int y) const override;
    // Ties the content into Qt's own tree: under the host's parent widget if it has one, otherwise
    // directly under the application.
    QAccessibleInterface* parent() const override {
        if (auto* widget = qobject_cast<QWidget*>(host_.data()); widget && widget->parentWidget()) {
            return QAccessible::queryAccessibleInterface(widget->parentWidget());
        }
        return QAccessible::queryAccessibleInterface(qApp);
    }
    // The tree uses -1 as the index of the window itself, so the children of -1 are the top
    // elements. The test for a negative index comes first, because the cast would turn it into a
    // huge unsigned number.
    QAccessibleInterface* child(int index) const override {
        if (!alive() || index < 0) return nullptr;
        const AccessibleTree& tree = a()->tree();
        if (static_cast<std::uint32_t>(index) >= tree.child_count(-1)) return nullptr;
        return a()->interface_for(
            static_cast<std::int32_t>(tree.child(-1, static_cast<std::uint32_t>(index))));
    }
    int childCount() const override {
        return alive() ? static_cast<int>(a()->tree().child_count(-1)) : 0;
    }
    int indexOfChild(const QAccessibleInterface* child) const override;
    QString text(QAccessible::Text) const override { return {}; }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (auto* widget = qobject_cast<QWidget*>(host_.data())) {
            return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        }
        return {};
    }
    QAccessible::Role role() const override { return QAccessible::Client; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.focusable = true;
        if (auto* widget = qobject_cast<QWidget*>(host_.data())) {
            s.focused = widget->hasFocus();
            s.invisible = !widget->isVisible();
        }
        return s;
    }

  private:
    // The window's accessibility may go before its host does.
    bool alive() const { return *owner_ != nullptr; }
    // Call only after alive() has said yes; the slot may hold null.
    Accessibility* a() const { return *owner_; }

    // The slot is shared, the object it points to is not owned. Every interface holds the same
    // slot, so one write in ~Accessibility cuts all of them off at once.
    std::shared_ptr<Accessibility*> owner_;
    QPointer<QObject> host_;
};

// A list as a table of one column: its row count, also of the rows not built, and the rows it has
// built by their index.
class ListTable : public QAccessibleTableInterface {
  public:
    explicit ListTable(const ElementAccessible& list) : list_(list) {}
    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override;
    int selectedCellCount() const override { return static_cast<int>(selectedCells().size()); }
    QList<QAccessibleInterface*> selectedCells() const override;
    QString columnDescription(int) const override { return {}; }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return selectedCellCount(); }
    int columnCount() const override { return 1; }
    int rowCount() const override;
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override;
    bool isColumnSelected(int) const override { return false; }
    // Works the selection out afresh at every call, so nothing has to be kept in step with the
    // frames.
    bool isRowSelected(int row) const override { return selectedRows().contains(row); }
    // A reader can look at the selection but not change it here: these four refuse by answering
    // false.
    bool selectRow(int) override { return false; }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int) override { return false; }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override {}

  private:
    // The element that contains this table, so the reference lives exactly as long as the table
    // does.
    const ElementAccessible& list_;
};

// A list's row as a cell of its table: its index among all the list's rows.
class RowCell : public QAccessibleTableCellInterface {
  public:
    // Like ListTable, a member of the element it refers to, and made for every element;
    // interface_cast hands it out only for elements that are rows.
    explicit RowCell(const ElementAccessible& row) : row_(row) {}
    bool isSelected() const override;
    QList<QAccessibleInterface*> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    int rowIndex() const override;
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override;

  private:
    const ElementAccessible& row_;
};

// One exposed element, known by its key across frames.
class ElementAccessible : public QAccessibleInterface,
                          public QAccessibleActionInterface,
                          public QAccessibleValueInterface,
                          public QAccessibleTextInterface {
  public:
    // The table and the cell merely store the reference while they are built; they must not call
    // into the element yet.
    ElementAccessible(std::shared_ptr<Accessibility*> owner, std::uint64_t key)
        : owner_(std::move(owner)), key_(key), table_(*this), cell_(*this) {}

    // The node of the element in the current frame; none once it is no longer laid out.
    std::optional<std::uint32_t> node() const {
        if (!a()) return std::nullopt;
        return a()->tree().find(key_);
    }
    // The pointer leads into the tree's node list and is good only until the tree is rebuilt, so
    // fetch it anew rather than keep it. A node found also proves that a() is not null.
    const AccessibleNode* node_record() const {
        const auto n = node();
        return n ? &a()->tree().nodes()[*n] : nullptr;
    }
    // Goes from key to node, from node to its entry in the frame index, and from there to the
    // element. As with the node, the pointer belongs to the current frame and must not be stored.
    const Element* element() const {
        const AccessibleNode* n = node_record();
        return n ? a()->index().entries[n->entry].element : nullptr;
    }

    // ---- QAccessibleInterface ----
    bool isValid() const override { return node().has_value(); }
    // Elements are no QObjects, so Qt cannot find their interfaces by object. That is why
    // interface_for registers each one and keeps its id.
    QObject* object() const override { return nullptr; }
    QWindow* window() const override {
        if (!a()) return nullptr;
        QAccessibleInterface* root = a()->root();
        return root ? root->window() : nullptr;
    }
    // Walks from the last child to the first, so where children overlap the later one wins. Only
    // direct children are tested; to get deeper, the caller asks the child it received.
    QAccessibleInterface* childAt(int x, int y) const override {
        const int count = childCount();
        for (int i = count - 1; i >= 0; --i) {
            QAccessibleInterface* c = child(i);
            if (c && c->rect().contains(x, y)) return c;
        }
        return nullptr;
    }
    // A top element has the parent -1, which interface_for turns into the window's root.
    QAccessibleInterface* parent() const override {
        const AccessibleNode* n = node_record();
        if (!n) return nullptr;
        return a()->interface_for(n->parent);
    }
    QAccessibleInterface* child(int index) const override {
        const auto n = node();
        if (!n || index < 0) return nullptr;
        const AccessibleTree& tree = a()->tree();
        const auto at = static_cast<std::int32_t>(*n);
        if (static_cast<std::uint32_t>(index) >= tree.child_count(at)) return nullptr;
        return a()->interface_for(
            static_cast<std::int32_t>(tree.child(at, static_cast<std::uint32_t>(index))));
    }
    int childCount() const override {
        const auto n = node();
        return n ? static_cast<int>(a()->tree().child_count(static_cast<std::int32_t>(*n))) : 0;
    }
    // The root or a foreign interface fails the cast and gives -1, as does an element whose parent
    // in the current frame is another one.
    int indexOfChild(const QAccessibleInterface* child) const override {
        const auto* other = dynamic_cast<const ElementAccessible*>(child);
        const auto n = node();
        if (!other || !n) return -1;
        const AccessibleNode* c = other->node_record();
        if (!c || c->parent != static_cast<std::int32_t>(*n)) return -1;
        return static_cast<int>(c->index_in_parent);
    }
    QString text(QAccessible::Text t) const override {
        const Element* e = element();
        if (!e) return {};
        switch (t) {
            case QAccessible::Name:
                return qstring(accessible_name(*e, node_record()->role));
            case QAccessible::Description:
                return qstring(accessible_description(*e, node_record()->role));
            case QAccessible::Value:
                // Inputs and combo boxes give their text as the value. Other elements give the
                // current number if they have one, and otherwise an empty string.
                if (node_record()->role == AccessibleRole::EditableText ||
                    node_record()->role == AccessibleRole::ComboBox)
                    return content();
                if (const AccessibleInfo* info = e->accessible(); info && info->value) {
                    return QString::number(info->value->current);
                }
                return {};
            default:
                return {};
        }
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        const Element* e = element();
        if (!e) return {};
        return a()->screen_rect(e->bounds());
    }
    QAccessible::Role role() const override {
        const AccessibleNode* n = node_record();
        return n ? qt_role(n->role) : QAccessible::NoRole;
    }
    // Builds the state anew from the current frame. Every flag rests on the element, so one that
    // is gone reports only that it is invalid.
    QAccessible::State state() const override {
        QAccessible::State s;
        const Element* e = element();
        if (!e) {
            s.invalid = true;
            return s;
        }
        const AccessibleRole r = node_record()->role;
        const AccessibleInfo* info = e->accessible();
        // An element may be laid out and still have no visible area; it keeps its interface and is
        // merely marked as offscreen.
        const Bounds shown = e->visible_bounds();
        s.offscreen = shown.width <= 0 || shown.height <= 0;
        s.focusable = clickable(*e) || r == AccessibleRole::EditableText ||
                      (info && info->current) || r == AccessibleRole::ListItem;
        // The tree decides which node counts as focused, given the id the window reports.
        // frame_drawn and RootAccessible::focusChild ask the same way, so the flag agrees with the
        // focus events. The node behind the answer may depend on more than the id, hence the
        // comparison by node.
        if (const auto focus = a()->tree().focus(a()->index(), focused_id());
            focus && *focus == *node()) {
            s.focused = true;
        }
        if (r == AccessibleRole::ListItem) s.selectable = true;
        if (r == AccessibleRole::EditableText) {
            s.editable = true;
            if (const KeyHandling* keys = e->key_handling(); keys && keys->input) {
                s.passwordEdit = keys->input->is_sensitive();
            }
        }
        if (r == AccessibleRole::Text || r == AccessibleRole::Heading) s.readOnly = true;
        if (info) {
            s.selected = info->selected;
            s.disabled = info->disabled;
            if (info->checked) {
                s.checkable = true;
                s.checked = *info->checked;
            }
            // An element that states no expansion gets none of the three flags. One that states
            // false is expandable and collapsed.
            if (info->expanded) {
                s.expandable = true;
                s.expanded = *info->expanded;
                s.collapsed = !*info->expanded;
            }
        }
        // Boxes and radio buttons can be checked by their role, even if the element states no
        // check; they then read as unchecked.
        if (r == AccessibleRole::CheckBox || r == AccessibleRole::RadioButton) s.checkable = true;
        return s;
    }
    // Qt casts the returned void pointer straight to the requested interface. The bases of this
    // class lie at different addresses, so each has to be selected by a static_cast first; a bare
    // this would point at the wrong one. Null tells Qt that the element does not offer that
    // interface.
    void* interface_cast(QAccessible::InterfaceType type) override {
        const Element* e = element();
        if (!e) return nullptr;
        const AccessibleRole r = node_record()->role;
        const AccessibleInfo* info = e->accessible();
        switch (type) {
            case QAccessible::ActionInterface:
                return actionNames().isEmpty() ? nullptr
                                               : static_cast<QAccessibleActionInterface*>(this);
            case QAccessible::ValueInterface:
                return info && info->value ? static_cast<QAccessibleValueInterface*>(this)
                                           : nullptr;
            case QAccessible::TextInterface:
                return r == AccessibleRole::Text || r == AccessibleRole::Heading ||
                               r == AccessibleRole::EditableText || r == AccessibleRole::ListItem ||
                               r == AccessibleRole::Status || r == AccessibleRole::Alert ||
                               r == AccessibleRole::ComboBox
                           ? static_cast<QAccessibleTextInterface*>(this)
                           : nullptr;
            case QAccessible::TableInterface:
                // The table is an object of its own, held as a member, so its address is returned
                // instead of this.
                return r == AccessibleRole::List ? static_cast<QAccessibleTableInterface*>(&table_)
                                                 : nullptr;
            case QAccessible::TableCellInterface:
                // A negative row marks a node that is not a row of a list.
                return node_record()->row >= 0 ? static_cast<QAccessibleTableCellInterface*>(&cell_)
                                               : nullptr;
            default:
                return nullptr;
        }
    }

    // ---- actions ----
    QStringList actionNames() const override {
        QStringList names;
        const Element* e = element();
        if (!e) return names;
        const AccessibleInfo* info = e->accessible();
        if (clickable(*e)) {
            names << ((info && info->checked) ? toggleAction() : pressAction());
        }
        if (info && info->value && info->set_value) names << increaseAction() << decreaseAction();
        // Focus can be set only where there is both an input to type into and a focus handle to
        // move to.
        if (const KeyHandling* keys = e->key_handling(); keys && keys->input && keys->input_focus) {
            names << setFocusAction();
        }
        return names;
    }
    void doAction(const QString& action) override {
        const Element* e = element();
        if (!e) return;
        Window& window = a()->window();
        const AccessibleInfo* info = e->accessible();
        // Toggling is a click too; no check state is set here, and the new one is read from a
        // later frame.
        if (action == pressAction() || action == toggleAction()) {
            window.click_element(*e);
        } else if ((action == increaseAction() || action == decreaseAction()) && info &&
                   info->value && info->set_value) {
            const AccessibleValue& v = *info->value;
            // Without a step of its own the value moves by a twentieth of its range. From 0 to 100
            // that is 5, so an increase at 98 aims at 103 and the clamp brings it back to 100.
            const double step = v.step > 0 ? v.step : (v.maximum - v.minimum) / 20;
            const double to = std::clamp(v.current + (action == increaseAction() ? step : -step),
                                         v.minimum, v.maximum);
            const auto set = info->set_value;  // the element goes with the next frame
            set(to, window);
        } else if (action == setFocusAction()) {
            if (const KeyHandling* keys = e->key_handling(); keys && keys->input_focus) {
                keys->input_focus->focus(window);
            }
        }
    }
    // The element's key goes with its first action (press or toggle).
    QStringList keyBindingsForAction(const QString& action) const override {
        const AccessibleNode* n = node_record();
        if (!n || n->shortcut.empty()) return {};
        // With a click handler and an input, the names are press and then set focus; the key is
        // reported for press, and set focus gets an empty list.
        const QStringList names = actionNames();
        if (names.isEmpty() || names.front() != action) return {};
        return {qstring(n->shortcut)};
    }

    // ---- value ----
    QVariant currentValue() const override { return value_part(&AccessibleValue::current); }
    void setCurrentValue(const QVariant& value) override {
        const Element* e = element();
        if (!e || !e->accessible() || !e->accessible()->set_value) return;
        const AccessibleValue& v = *e->accessible()->value;
        // The handler is copied out first, as in doAction. The clamp keeps what it receives within
        // the range: 120 asked of a range from 0 to 100 arrives as 100.
        const auto set = e->accessible()->set_value;
        set(std::clamp(value.toDouble(), v.minimum, v.maximum), a()->window());
    }
    QVariant maximumValue() const override { return value_part(&AccessibleValue::maximum); }
    QVariant minimumValue() const override { return value_part(&AccessibleValue::minimum); }
    QVariant minimumStepSize() const override { return value_part(&AccessibleValue::step); }

    // ---- text ----
    void selection(int, int* start, int* end) const override { *start = *end = 0; }
    int selectionCount() const override { return 0; }
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    int cursorPosition() const override {
        const Element* e = element();
        if (!e) return 0;
        if (const KeyHandling* keys = e->key_handling(); keys && keys->input) {
            return static_cast<int>(keys->input->selected_text_range().cursor());
        }
        return 0;
    }
    void setCursorPosition(int) override {}
    // The start is clamped first because it is the lower limit for the end. A negative end means
    // the end of the text: for "hello", 2 and -1 give "llo", while 3 and 1 give an empty string.
    QString text(int start, int end) const override {
        const QString all = content();
        start = std::clamp(start, 0, static_cast<int>(all.size()));
        end = end < 0 ? static_cast<int>(all.size())
                      : std::clamp(end, start, static_cast<int>(all.size()));
        return all.mid(start, end - start);
    }
    // Finds the piece at the offset, then the piece that holds the character just before it. In
    // "one two" with words and offset 5, the piece starts at 4, so the answer is the space from 3
    // to 4: spaces are pieces of their own.
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                             int* end) const override {
        const QString all = content();
        int s = 0;
        int e = 0;
        text_at(all, offset, type, &s, &e);
        // Covers both a piece that starts the text and the -1 of no piece at all. Line and
        // paragraph types always end here, as their piece starts at 0.
        if (s <= 0) {
            *start = *end = -1;
            return {};
        }
        return text_at(all, s - 1, type, start, end);
    }
    // The mirror of textBeforeOffset: the end of one piece is the start of the next. In "one two"
    // with words and offset 1, "one" ends at 3, so the answer is the space from 3 to 4.
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                            int* end) const override {
        const QString all = content();
        int s = 0;
        int e = 0;
        text_at(all, offset, type, &s, &e);
        if (e < 0 || e >= all.size()) {
            *start = *end = -1;
            return {};
        }
        return text_at(all, e, type, start, end);
    }
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start,
                         int* end) const override {
        return text_at(content(), offset, type, start, end);
    }
    // Counted in UTF-16 units, as are the offsets the text methods take and return.
    int characterCount() const override { return static_cast<int>(content().size()); }
    // No places of single characters are given; each one answers with the rectangle of the whole
    // element.
    QRect characterRect(int) const override { return rect(); }
    int offsetAtPoint(const QPoint& point) const override {
        const Element* e = element();
        if (!e || e->kind() != Element::Kind::Text) return -1;
        const QPoint at = a()->window_point(point);
        // The half aims at the middle of the pixel rather than its corner.
        const auto index = e->text_index_at(
            {static_cast<float>(at.x()) + 0.5f, static_cast<float>(at.y()) + 0.5f});
        if (!index) return -1;
        const std::string text = e->text_content();
        // The index counts bytes of UTF-8, Qt wants UTF-16 units, so the text up to the index is
        // converted and measured. In "é!" the index 2 becomes 1.
        return static_cast<int>(qstring(text.substr(0, *index)).size());
    }
    void scrollToSubstring(int, int) override {}
    // Reports the text as a single run without attributes. The end is never below the offset asked
    // for, so the run does not stop short of it.
    QString attributes(int offset, int* start, int* end) const override {
        *start = 0;
        *end = std::max(characterCount(), offset);
        return {};
    }

  private:
    std::optional<std::uint64_t> focused_id() const {
        const auto focused = a()->window().focused();
        if (!focused) return std::nullopt;
        return focused->id();
    }
    // Takes the wanted field as a pointer to member, so the four value getters share the same
    // checks. An element without a value gives an invalid QVariant.
    QVariant value_part(double AccessibleValue::*part) const {
        const Element* e = element();
        if (!e || !e->accessible() || !e->accessible()->value) return {};
        return (*e->accessible()->value).*part;
    }
    // What a text element shows, or the text in a text-input element.
    QString content() const {
        const Element* e = element();
        if (!e) return {};
        if (const KeyHandling* keys = e->key_handling(); keys && keys->input) {
            Utf16Range covered;
            // The end lies far beyond any real text, so the range asks for everything. The covered
            // range has to be passed but is not used.
            return qstring(
                keys->input->text_for_range({0, static_cast<std::size_t>(-1) / 2}, covered));
        }
        if (const AccessibleInfo* info = e->accessible(); info && info->text) {
            return qstring(*info->text);
        }
        if (node_record()->role == AccessibleRole::Text ||
            node_record()->role == AccessibleRole::Heading) {
            return qstring(accessible_name(*e, node_record()->role));
        }
        return qstring(e->text_content());
    }

  public:
    // Null once the Accessibility object is gone. Methods that start from node(), node_record() or
    // element() have this checked already; others must check it themselves.
    Accessibility* a() const { return *owner_; }

  private:
    std::shared_ptr<Accessibility*> owner_;
    // The one link to the element that holds across frames; node indices and element pointers
    // change with each of them.
    std::uint64_t key_;
    // Held as members so that the pointers interface_cast hands out live as long as the interface
    // itself.
    ListTable table_;
    RowCell cell_;
};

// A row number is not a child index, as only some rows may be built, so the children are searched
// by their row. In a list of 1000 rows with 40 to 59 built, row 45 is found and row 5 gives null.
QAccessibleInterface* ListTable::cellAt(int row, int column) const {
    const auto n = list_.node();
    if (!n || column != 0 || row < 0) return nullptr;
    const AccessibleTree& tree = list_.a()->tree();
    const auto at = static_cast<std::int32_t>(*n);
    for (std::uint32_t i = 0; i < tree.child_count(at); ++i) {
        const std::uint32_t child = tree.child(at, i);
        if (tree.nodes()[child].row == row)
            return list_.a()->interface_for(static_cast<std::int32_t>(child));
    }
    return nullptr;
}

// Sees only the rows that are built, since a row without an element has no selected flag to read.
// Children that are not rows are left out by their negative row.
QList<QAccessibleInterface*> ListTable::selectedCells() const {
    QList<QAccessibleInterface*> cells;
    const auto n = list_.node();
    if (!n) return cells;
    const AccessibleTree& tree = list_.a()->tree();
    const auto at = static_cast<std::int32_t>(*n);
    for (std::uint32_t i = 0; i < tree.child_count(at); ++i) {
        const std::uint32_t child = tree.child(at, i);
        const AccessibleNode& node = tree.nodes()[child];
        const AccessibleInfo* info = list_.a()->index().entries[node.entry].element->accessible();
        if (node.row >= 0 && info && info->selected)
            cells.push_back(list_.a()->interface_for(static_cast<std::int32_t>(child)));
    }
    return cells;
}

// Gets each row's number through its cell interface, so it is the index among all the list's rows
// and not the place among the built ones.
QList<int> ListTable::selectedRows() const {
    QList<int> rows;
    for (QAccessibleInterface* cell : selectedCells()) {
        if (QAccessibleTableCellInterface* c = cell->tableCellInterface()) rows << c->rowIndex();
    }
    return rows;
}

int ListTable::rowCount() const {
    const AccessibleNode* n = list_.node_record();
    return n ? static_cast<int>(n->row_count) : 0;
}

bool RowCell::isSelected() const {
    const Element* e = row_.element();
    return e && e->accessible() && e->accessible()->selected;
}

int RowCell::rowIndex() const {
    const AccessibleNode* n = row_.node_record();
    return n ? n->row : -1;
}

// Rows are direct children of their list, as cellAt expects too, so the parent is the table.
QAccessibleInterface* RowCell::table() const {
    return row_.parent();
}

// Asks the tree even when nothing in the window has focus, passing no id, and leaves the answer to
// it. Null means that no exposed element counts as focused.
QAccessibleInterface* RootAccessible::focusChild() const {
    if (!alive()) return nullptr;
    const auto focused = a()->window().focused();
    const auto node = a()->tree().focus(
        a()->index(), focused ? std::optional<std::uint64_t>(focused->id()) : std::nullopt);
    return node ? a()->interface_for(static_cast<std::int32_t>(*node)) : nullptr;
}

// Searches from last to first, as ElementAccessible::childAt does, among the top elements.
QAccessibleInterface* RootAccessible::childAt(int x, int y) const {
    for (int i = childCount() - 1; i >= 0; --i) {
        QAccessibleInterface* c = child(i);
        if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
}

int RootAccessible::indexOfChild(const QAccessibleInterface* child) const {
    const auto* element = dynamic_cast<const ElementAccessible*>(child);
    if (!element || !alive()) return -1;
    const AccessibleNode* node = element->node_record();
    // Only an element directly under the window, with the parent -1, has an index here.
    if (!node || node->parent != -1) return -1;
    return static_cast<int>(node->index_in_parent);
}

// The application as a screen reader names it: by the name it shows a person
// (QGuiApplication::applicationDisplayName), not by its id on the desktop, which Qt's own
// application interface reads out.
class NamedApplication : public QAccessibleApplication {
  public:
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Name) return QGuiApplication::applicationDisplayName();
        // Qt's own description is the executable's path, which tells a listener nothing.
        if (kind == QAccessible::Description) return {};
        return QAccessibleApplication::text(kind);
    }
};

// Qt calls this for objects that need an interface and takes ownership of what it returns. Null
// means the object is none of ours, and Qt goes on looking elsewhere. A host is known by the
// property set_host puts on it; ~Accessibility removes the property, which makes the value invalid
// here.
QAccessibleInterface* factory(const QString&, QObject* object) {
    if (!object) return nullptr;
    if (object == QCoreApplication::instance()) return new NamedApplication;
    const QVariant value = object->property(kHostProperty);
    if (!value.isValid()) return nullptr;
    // The property holds a void pointer made from an Accessibility pointer in set_host. The cast
    // back has to name that same type.
    auto* accessibility = static_cast<Accessibility*>(value.value<void*>());
    return accessibility ? new RootAccessible(accessibility->owner(), object) : nullptr;
}

}  // namespace

// The slot stores the address of this object, so the object has to stay where it is for as long as
// interfaces use it.
Accessibility::Accessibility(Window& window, const FrameIndex& index)
    : window_(window), index_(index), owner_(std::make_shared<Accessibility*>(this)) {}

Accessibility::~Accessibility() {
    // Interfaces that Qt still holds (the host's root) answer as invalid from now on.
    *owner_ = nullptr;
    // The slot is null by now, so anything that touches these interfaces while they are deleted
    // finds no window behind them.
    for (const auto& [key, id] : interfaces_)
        QAccessible::deleteAccessibleInterface(id);
    // Without this a later query for the host would have the factory build a root from a dead
    // pointer. The host may already be gone, so its guarded pointer is checked.
    if (QObject* h = host_.data()) h->setProperty(kHostProperty, QVariant());
}

// Makes the object the door through which Qt reaches this window's content. The factory belongs to
// the whole process, so it is installed once however many windows there are. A null host is
// accepted, and host() then makes one of its own at the next need.
void Accessibility::set_host(QObject* host) {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(factory); });
    host_ = host;
    if (host) host->setProperty(kHostProperty, QVariant::fromValue(static_cast<void*>(this)));
}

// Makes a bare QObject when no host is set, so that there is always something for the root to hang
// on. With such a host, rectangles stay in window coordinates.
QObject* Accessibility::host() {
    if (!host_) {
        if (!own_host_) own_host_ = std::make_unique<QObject>();
        set_host(own_host_.get());
    }
    return host_.data();
}

QAccessibleInterface* Accessibility::root() {
    return QAccessible::queryAccessibleInterface(host());
}

// Building is put off until somebody asks, and happens at most once per frame. The returned
// reference shows the new content after the next build, so node indices taken from it must not be
// carried over to a later frame.
const AccessibleTree& Accessibility::tree() {
    if (stale_) {
        tree_.build(index_, viewport_);
        stale_ = false;
    }
    return tree_;
}

// Gives the interface for a node of the current tree, and the root for a negative index. The same
// key leads to the same interface in every frame, so a reader keeps its place while the tree is
// rebuilt around it.
QAccessibleInterface* Accessibility::interface_for(std::int32_t node) {
    if (node < 0) return root();
    const std::uint64_t key =
        index_.entries[tree().nodes()[static_cast<std::size_t>(node)].entry].key;
    if (const auto found = interfaces_.find(key); found != interfaces_.end()) {
        return QAccessible::accessibleInterface(found->second);
    }
    auto* made = new ElementAccessible(owner_, key);
    // Registering gives the interface to Qt, which from then on knows it by the id. It must
    // therefore be removed by deleteAccessibleInterface and never by delete.
    interfaces_.emplace(key, QAccessible::registerAccessibleInterface(made));
    return made;
}

// Rounds the position down and the size up to whole pixels: x 10.6 and width 20.2 become 10 and
// 21. Only a widget host can shift the result to its place on the screen.
QRect Accessibility::screen_rect(const Bounds& b) const {
    QRect r(static_cast<int>(std::floor(b.x)), static_cast<int>(std::floor(b.y)),
            static_cast<int>(std::ceil(b.width)), static_cast<int>(std::ceil(b.height)));
    if (auto* widget = qobject_cast<QWidget*>(host_.data())) {
        r.moveTopLeft(widget->mapToGlobal(r.topLeft()));
    }
    return r;
}

QPoint Accessibility::window_point(QPoint screen) const {
    if (auto* widget = qobject_cast<QWidget*>(host_.data())) return widget->mapFromGlobal(screen);
    return screen;
}

// Records first and sends afterwards, so a recording has its entry whether or not Qt passes the
// event on. Focus on a button named Save is recorded as "focus Save"; every type other than focus
// and name change is recorded as "show".
void Accessibility::announce(std::uint32_t node, QAccessible::Event type) {
    QAccessibleInterface* iface = interface_for(static_cast<std::int32_t>(node));
    if (std::vector<std::string>* recorded = recorded_accessibility_events) {
        const char* what = type == QAccessible::Focus         ? "focus "
                           : type == QAccessible::NameChanged ? "name "
                                                              : "show ";
        recorded->push_back(what + iface->text(QAccessible::Name).toStdString());
    }
    // The interface has no QObject, so the event refers to it by its registered id. interface_for
    // has made sure that there is one.
    QAccessibleEvent event(iface, type);
    QAccessible::updateAccessibility(&event);
}

// Records the new value without the element's name, unlike the other two announcing methods.
void Accessibility::announce_value(std::uint32_t node, const std::string& value) {
    QAccessibleInterface* iface = interface_for(static_cast<std::int32_t>(node));
    if (std::vector<std::string>* recorded = recorded_accessibility_events)
        recorded->push_back("value " + value);
    QAccessibleValueChangeEvent event(iface, qstring(value));
    QAccessible::updateAccessibility(&event);
}

void Accessibility::announce_checked(std::uint32_t node, bool checked) {
    QAccessibleInterface* iface = interface_for(static_cast<std::int32_t>(node));
    if (std::vector<std::string>* recorded = recorded_accessibility_events) {
        recorded->push_back((checked ? "checked " : "unchecked ") +
                            iface->text(QAccessible::Name).toStdString());
    }
    // Marks which flag changed, not what it changed to. A listener reads the new setting from the
    // interface's state.
    QAccessible::State changed;
    changed.checked = true;
    QAccessibleStateChangeEvent event(iface, changed);
    QAccessible::updateAccessibility(&event);
}

// To be called once the frame index holds the new frame. The viewport and the stale mark are set
// before the check for listeners, so that a tree asked for later is built from this frame even if
// nobody listens now.
void Accessibility::frame_drawn(Size viewport) {
    viewport_ = viewport;
    stale_ = true;
    if (!accessibility_active()) {
        // Nothing listens: what was made for a listener goes, and nothing is built.
        if (!interfaces_.empty() || focus_key_ || !spoken_.empty()) {
            for (const auto& [key, id] : interfaces_)
                QAccessible::deleteAccessibleInterface(id);
            interfaces_.clear();
            // Forgetting the focus and the spoken lines lets a reader that starts later hear the
            // focused control and the status lines afresh, as if they were new.
            focus_key_.reset();
            spoken_.clear();
        }
        return;
    }
    // Builds the tree now and clears the stale mark. The calls below that go through tree() then
    // get this same tree, so the node indices stay good to the end of the method.
    const AccessibleTree& t = tree();

    // Interfaces of elements no longer laid out go.
    for (auto i = interfaces_.begin(); i != interfaces_.end();) {
        if (t.find(i->first)) {
            ++i;
            continue;
        }
        QAccessible::deleteAccessibleInterface(i->second);
        i = interfaces_.erase(i);
    }

    const auto focused = window_.focused();
    const auto focus =
        t.focus(index_, focused ? std::optional<std::uint64_t>(focused->id()) : std::nullopt);
    if (focus) {
        const AccessibleNode& node = t.nodes()[*focus];
        const Element& element = *index_.entries[node.entry].element;
        const std::uint64_t key = index_.entries[node.entry].key;
        std::string name = accessible_name(element, node.role);
        // What the focused control holds: a value changed in place (a setting's choice, a
        // slider) or a check toggled is told, as a reader says it of the control it is on.
        const AccessibleInfo* info = element.accessible();
        std::string value;
        if (info && node.role == AccessibleRole::ComboBox && info->text) value = *info->text;
        const std::optional<bool> checked = info ? info->checked : std::nullopt;
        // A newly focused control gets a focus event alone: a listener asks for its name and state
        // by itself. With no key remembered the comparison also fails, so the first focus is told.
        if (focus_key_ != key) {
            focus_key_ = key;
            focus_name_ = std::move(name);
            announce(*focus, QAccessible::Focus);
        } else {
            if (name != focus_name_) {
                focus_name_ = std::move(name);
                announce(*focus, QAccessible::NameChanged);
            }
            // A value that became empty is remembered below but not announced. A combo box that
            // goes from "Light" to "Dark" while focused is told once as "Dark".
            if (value != focus_value_ && !value.empty()) announce_value(*focus, value);
            // Both frames must have a check state; one that merely appears or disappears is not a
            // toggle.
            if (checked && focus_checked_ && *checked != *focus_checked_)
                announce_checked(*focus, *checked);
        }
        // Stored on both paths. After the focus moves, the new control's value and check become
        // the base for the next frame, so nothing of the previous control is compared with it.
        focus_value_ = std::move(value);
        focus_checked_ = checked;
    } else {
        // With the key forgotten, focus that comes back to the same control is announced again.
        focus_key_.reset();
    }

    // Each status line is read out once, when its text changes. One that an overlay covers keeps
    // what it said, so that closing the overlay over an unchanged line says nothing.
    std::unordered_map<std::uint64_t, std::string> spoken;
    // Covered lines are carried over by key from the last frame; one that was never spoken is not
    // added and counts as new when uncovered.
    for (const std::uint64_t key : t.covered_status()) {
        if (auto before = spoken_.find(key); before != spoken_.end())
            spoken.emplace(key, std::move(before->second));
    }
    for (std::uint32_t n = 0; n < t.nodes().size(); ++n) {
        const AccessibleNode& node = t.nodes()[n];
        if (node.role != AccessibleRole::Status && node.role != AccessibleRole::Alert) continue;
        const std::uint64_t key = index_.entries[node.entry].key;
        std::string text = accessible_name(*index_.entries[node.entry].element, node.role);
        const auto before = spoken_.find(key);
        // A line seen for the first time counts as changed only if it says something.
        const bool changed = before == spoken_.end() ? !text.empty() : before->second != text;
        if (changed && !text.empty()) {
            // Two events go out for each changed line, so a recording shows "name" and then "show"
            // with the same text.
            announce(n, QAccessible::NameChanged);
            announce(n, QAccessible::ObjectShow);
        }
        // The empty text is stored as well. A line that goes from "Saved" to nothing and back to
        // "Saved" is thus read out twice.
        spoken.emplace(key, std::move(text));
    }
    // Replaces the whole record, so lines neither shown nor covered are forgotten. One that
    // returns later is read out even if its text is the same.
    spoken_ = std::move(spoken);
}

}  // namespace detail
}  // namespace quillora::ui
