/*
 * Checks the tree of accessible elements that a window builds from its rendered view, and the
 * events an assistive technology hears as that view changes. Most tests render one sample view
 * through a lambda, so a test changes plain fields, asks for a render, draws, and then reads the
 * Qt interfaces or takes the recorded events. Taking the events also empties the record, so each
 * expectation covers just what happened since the last take. The listener is created before the
 * window where events or the tree are wanted from the start; the last test creates it late on
 * purpose.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleInterface>
#include <string>
#include <vector>

#include "test_field.hpp"
#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::LambdaView;
using testing::TestField;

// An assistive technology listening, with the window's events recorded.
using Listening = AccessibilityListener;

// A small window: a list of three rows (the second selected and current), a labelled button, a
// button showing only an icon, a check, a slider, a text field and a paragraph.
struct Sample {
    // Counts the Refresh and the Play button together, so one press of each gives 2.
    int clicks = 0;
    int row_presses = 0;
    // The row marked selected and current. A press on a row writes it, and a test may also set it
    // directly and ask for a render.
    int current = 1;
    bool checked = false;
    double volume = 0.5;
    bool overlay = false;
    std::string status;
    // The root tracks this handle and the text field has one of its own, so focus can move from
    // the list to the field.
    FocusHandle focus;
    FocusHandle field_focus;
    // Shared, so every render hands the same field to its new element and the text outlives the
    // frame.
    std::shared_ptr<TestField> field = std::make_shared<TestField>();

    // Builds the whole view anew from the fields, so a changed field shows only after another
    // render. The handlers capture this object, so a sample is declared before the window that
    // uses it and outlives it.
    Element render() {
        Element root = div().size_full().track_focus(focus);
        // Three rows of 20 px fill the 60 px height exactly, so all three are built and can be
        // read as children.
        root.child(uniform_list("rows", 3, 20, [this](std::size_t first, std::size_t last) {
                       std::vector<Element> rows;
                       for (std::size_t i = first; i < last; ++i) {
                           const bool here = static_cast<int>(i) == current;
                           rows.push_back(
                               div()
                                   .h(px(20))
                                   .child(text("Row " + std::to_string(i)))
                                   .child(text("detail"))
                                   .accessible_selected(here)
                                   .accessible_current(here)
                                   .accessible_description("row " + std::to_string(i))
                                   .on_mouse_down(MouseButton::Left,
                                                  [this, i](const MouseDownEvent&, EventContext&) {
                                                      // The row acts on the mouse press and has no click
                                                      // handler; an accessible press must reach this
                                                      // handler too.
                                                      ++row_presses;
                                                      current = static_cast<int>(i);
                                                  }));
                       }
                       return rows;
                   }).h(px(60)));
        root.child(div()
                       .id("labelled")
                       .child(svg("icons/x.svg").size(px(10)))
                       .child(text("Refresh"))
                       .on_click([this](const ClickEvent&, EventContext&) { ++clicks; }));
        root.child(div()
                       .id("icon")
                       .size(px(16))
                       .child(svg("icons/play.svg").size(px(10)))
                       .accessible_name("Play")
                       .on_click([this](const ClickEvent&, EventContext&) { ++clicks; }));
        root.child(div()
                       .child(text("Dim"))
                       .accessible_role(AccessibleRole::CheckBox)
                       .accessible_checked(checked)
                       .on_click([this](const ClickEvent&, EventContext&) { checked = !checked; }));
        root.child(
            div()
                .h(px(8))
                .w(px(100))
                .accessible_role(AccessibleRole::Slider)
                .accessible_name("Volume")
                .accessible_value({volume, 0, 1, 0.1}, [this](double v, Window&) { volume = v; }));
        // Given no accessible name, so its focus event is the word "focus" followed by a space and
        // nothing else.
        root.child(div().h(px(20)).w(px(100)).handle_input(field_focus, field));
        root.child(text("Notes of the episode."));
        root.child(text(status).accessible_role(AccessibleRole::Status));
        // Left out of the tree along with its text, so the root has eight children without the
        // overlay, though nine elements are added here.
        root.child(div().accessible_role(AccessibleRole::Hidden).child(text("decoration")));
        // Added last and stretched over the whole window; since it occludes, the elements before
        // it are no longer exposed while it is shown.
        if (overlay) {
            root.child(div()
                           .absolute()
                           .inset_0()
                           .occlude()
                           .accessible_role(AccessibleRole::Dialog)
                           .accessible_name("Settings")
                           .child(text("Theme")));
        }
        return root;
    }
};

// Walks the tree one level at a time, then draws a second frame to see that interfaces are kept,
// and a third with the overlay to see them dropped.
TEST(Accessibility, TheTreeFollowsTheLaidOutElements) {
    Listening listening;
    Sample sample;
    auto view = std::make_shared<LambdaView>([&] { return sample.render(); });
    TestWindow window(view, {400, 300});
    window.draw();
    // Set before the names are compared: the field's expected name stays empty, which shows that
    // its content is not taken for its name.
    sample.field->text = "shows";
    QAccessibleInterface* root = window.window().accessible();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Client);

    struct Expected {
        QAccessible::Role role;
        QString name;
    };
    // In the order in which render adds them, which is also the child order. The status line is
    // present even while its text is empty; the hidden decoration is absent.
    const std::vector<Expected> top = {
        {QAccessible::List, ""},
        {QAccessible::Button, "Refresh"},  // named by its text; the icon adds nothing
        {QAccessible::Button, "Play"},     // only an icon: the view's name
        {QAccessible::CheckBox, "Dim"},
        {QAccessible::Slider, "Volume"},
        {QAccessible::EditableText, ""},
        {QAccessible::StaticText, "Notes of the episode."},
        {QAccessible::Notification, ""},
    };
    // Fatal on a mismatch, because the loop below indexes the expected entries by child number and
    // would run past their end.
    ASSERT_EQ(root->childCount(), static_cast<int>(top.size()));
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface* c = root->child(i);
        SCOPED_TRACE(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->role(), top[static_cast<std::size_t>(i)].role);
        EXPECT_EQ(c->text(QAccessible::Name), top[static_cast<std::size_t>(i)].name);
        EXPECT_EQ(root->indexOfChild(c), i);
        EXPECT_EQ(c->parent(), root);
        EXPECT_EQ(c->childCount(), i == 0 ? 3 : 0) << "texts inside controls are their names";
    }

    // The rows of the list, their place and states.
    QAccessibleInterface* list = root->child(0);
    // A row's name joins its two texts with a space, so row 1 reads "Row 1 detail"; the
    // description is the one the view gave it.
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* row = list->child(i);
        SCOPED_TRACE(i);
        EXPECT_EQ(row->role(), QAccessible::ListItem);
        EXPECT_EQ(row->text(QAccessible::Name), QString("Row %1 detail").arg(i));
        EXPECT_EQ(row->text(QAccessible::Description), QString("row %1").arg(i));
        EXPECT_EQ(list->indexOfChild(row), i);
        EXPECT_EQ(row->state().selected, i == 1);
        EXPECT_TRUE(row->state().selectable);
        EXPECT_EQ(row->state().focused, false) << "no handle has the keys yet";
    }
    // The same element is the same interface in the next frame.
    QAccessibleInterface* second = list->child(1);
    // The view builds new elements for this frame, so an equal pointer afterwards means that the
    // interface was matched to the row and not made again.
    window.window().request_render();
    window.draw();
    EXPECT_EQ(root->child(0)->child(1), second);
    // Keeps the id and not just the pointer: the row's interface is expected to go away below, and
    // an id can still be looked up then, while the pointer could not be used.
    const QAccessible::Id second_id = QAccessible::uniqueId(second);

    EXPECT_FALSE(root->child(3)->state().checked);
    EXPECT_TRUE(root->child(3)->state().checkable);
    // The slider's range and step come from the four numbers given in render: value 0.5, minimum
    // 0, maximum 1, step 0.1.
    QAccessibleValueInterface* volume = root->child(4)->valueInterface();
    ASSERT_NE(volume, nullptr);
    EXPECT_DOUBLE_EQ(volume->currentValue().toDouble(), 0.5);
    EXPECT_DOUBLE_EQ(volume->maximumValue().toDouble(), 1);
    EXPECT_DOUBLE_EQ(volume->minimumStepSize().toDouble(), 0.1);

    // Texts read through the text interface; the field's text is its value.
    QAccessibleInterface* field = root->child(5);
    EXPECT_EQ(field->text(QAccessible::Value), "shows");
    EXPECT_TRUE(field->state().editable);
    QAccessibleTextInterface* notes = root->child(6)->textInterface();
    ASSERT_NE(notes, nullptr);
    int start = 0;
    int end = 0;
    // "Notes" takes offsets 0 to 4 and the space 5, so offset 7 is the "f" of "of", a word that
    // starts at 6. The space that follows counts as a segment of its own, which is why the next
    // call gives " " and not "the".
    EXPECT_EQ(notes->textAtOffset(7, QAccessible::WordBoundary, &start, &end), "of");
    EXPECT_EQ(start, 6);
    EXPECT_EQ(notes->textAfterOffset(7, QAccessible::WordBoundary, &start, &end), " ");
    EXPECT_EQ(notes->characterCount(), 21);

    // An overlay over the window leaves out what it covers.
    sample.overlay = true;
    window.window().request_render();
    window.draw();
    // The eight children of the earlier frames are replaced by the dialog alone.
    ASSERT_EQ(root->childCount(), 1);
    EXPECT_EQ(root->child(0)->role(), QAccessible::Dialog);
    EXPECT_EQ(root->child(0)->text(QAccessible::Name), "Settings");
    EXPECT_EQ(root->child(0)->child(0)->text(QAccessible::Name), "Theme");
    EXPECT_EQ(QAccessible::accessibleInterface(second_id), nullptr)
        << "the interface of a row no longer exposed is gone";
}

// A clickable box around other controls is no button named by all it holds: what it holds is
// exposed apart.
TEST(Accessibility, AClickableBoxAroundControlsIsNoButton) {
    Listening listening;
    auto view = std::make_shared<LambdaView>([] {
        // Both boxes get the same empty handler, so being clickable does not tell them apart; only
        // what they contain does.
        const auto nothing = [](const ClickEvent&, EventContext&) {};
        return div()
            .on_click(nothing)
            .child(text("Harbour at dawn"))
            .child(div().on_click(nothing).child(text("Play")));
    });
    TestWindow window(view, {400, 300});
    QAccessibleInterface* root = window.window().accessible();
    // The outer box adds no level of its own: its text and the inner button are direct children of
    // the root.
    ASSERT_EQ(root->childCount(), 2);
    EXPECT_EQ(root->child(0)->role(), QAccessible::StaticText);
    EXPECT_EQ(root->child(0)->text(QAccessible::Name), "Harbour at dawn");
    EXPECT_EQ(root->child(1)->role(), QAccessible::Button);
    EXPECT_EQ(root->child(1)->text(QAccessible::Name), "Play");
}

// Drives each control through its Qt interfaces and checks the effect in the sample's fields,
// which the view's own handlers write.
TEST(Accessibility, ActionsDoWhatAClickDoes) {
    Listening listening;
    Sample sample;
    auto view = std::make_shared<LambdaView>([&] { return sample.render(); });
    TestWindow window(view, {400, 300});
    QAccessibleInterface* root = window.window().accessible();

    // Checks that the action is offered before doing it, then draws so that the next step reads
    // the new state. A failed ASSERT leaves only this lambda; the steps after the call still run.
    const auto press = [&](QAccessibleInterface* target, const QString& action) {
        ASSERT_NE(target->actionInterface(), nullptr);
        EXPECT_TRUE(target->actionInterface()->actionNames().contains(action));
        target->actionInterface()->doAction(action);
        window.draw();
    };
    press(root->child(1), QAccessibleActionInterface::pressAction());
    press(root->child(2), QAccessibleActionInterface::pressAction());
    EXPECT_EQ(sample.clicks, 2);
    // A row that acts on the press of the button.
    press(root->child(0)->child(2), QAccessibleActionInterface::pressAction());
    // The third row's handler ran with its own index, so the current row moves from 1 to 2.
    EXPECT_EQ(sample.row_presses, 1);
    EXPECT_EQ(sample.current, 2);
    // A check toggles.
    press(root->child(3), QAccessibleActionInterface::toggleAction());
    EXPECT_TRUE(sample.checked);
    EXPECT_TRUE(root->child(3)->state().checked);
    // A slider takes a value, and steps.
    root->child(4)->valueInterface()->setCurrentValue(0.8);
    // The setter given to the slider in render stored the value; the frame drawn next passes 0.8
    // back to the element, so that the decrease starts from there.
    EXPECT_DOUBLE_EQ(sample.volume, 0.8);
    window.window().request_render();
    window.draw();
    press(root->child(4), QAccessibleActionInterface::decreaseAction());
    // One step of 0.1 down from 0.8. In binary floating point the difference is not exactly 0.7,
    // hence the tolerance.
    EXPECT_NEAR(sample.volume, 0.7, 1e-9);
    // The field takes the keys.
    press(root->child(5), QAccessibleActionInterface::setFocusAction());
    EXPECT_TRUE(sample.field_focus.is_focused(window.window()));
    // A text does nothing.
    EXPECT_EQ(root->child(6)->actionInterface(), nullptr);
}

// The steps build on one another: each take clears the events before the next change, and the
// status line of one step is the starting point of the next.
TEST(Accessibility, FocusFollowsTheKeysAndStatusLinesAreReadOnce) {
    Listening listening;
    Sample sample;
    auto view = std::make_shared<LambdaView>([&] { return sample.render(); });
    TestWindow window(view, {400, 300});
    window.draw();
    // The first draw has a current row but no focused handle, and the status line is empty, so
    // nothing is told.
    EXPECT_EQ(listening.take(), std::vector<std::string>{}) << "no element has the keys";

    // The focused handle's current row has the accessible focus.
    sample.focus.focus(window.window());
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{"focus Row 1 detail"});
    QAccessibleInterface* root = window.window().accessible();
    EXPECT_TRUE(root->child(0)->child(1)->state().focused);
    // The handle belongs to the root, yet the focus is reported on the current row inside it, two
    // levels down.
    EXPECT_EQ(root->focusChild(), root->child(0)->child(1));
    window.window().request_render();
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{}) << "a redraw says nothing";

    // Changing the current row moves the accessible focus although the focused handle stays the
    // same.
    sample.current = 2;
    window.window().request_render();
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{"focus Row 2 detail"});

    // A field that takes the keys has the focus.
    sample.field_focus.focus(window.window());
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{"focus "});

    // A status line is read out when its text changes, once.
    sample.status = "Refreshed 3 shows";
    // Two frames are drawn with the same text before the events are taken, so a line told once per
    // frame would show up twice.
    window.window().request_render();
    window.draw();
    window.window().request_render();
    window.draw();
    EXPECT_EQ(listening.take(),
              (std::vector<std::string>{"name Refreshed 3 shows", "show Refreshed 3 shows"}));
    // Clearing the line is not told: the events taken below hold only the two for the text that
    // comes back.
    sample.status = "";
    window.window().request_render();
    window.draw();
    sample.status = "Refreshed 3 shows";
    window.window().request_render();
    window.draw();
    EXPECT_EQ(listening.take(),
              (std::vector<std::string>{"name Refreshed 3 shows", "show Refreshed 3 shows"}))
        << "the same line shown again is news again";

    // An overlay that covers the line and closes again leaves it unsaid; a change made while it
    // was covered is said once it shows. (The field's focus, covered too, is told again as it
    // comes back.)
    for (const char* change : {"", "Refreshed 4 shows"}) {
        // The overlay frame is drawn first, so the line is covered when its text changes. The
        // first pass changes nothing and expects silence; the second puts in "Refreshed 4 shows"
        // and expects it once the overlay is gone.
        sample.overlay = true;
        window.window().request_render();
        window.draw();
        // An empty string stands for the pass without a change, so the status is left alone and
        // not cleared.
        if (*change) sample.status = change;
        sample.overlay = false;
        window.window().request_render();
        window.draw();
        std::vector<std::string> said = listening.take();
        EXPECT_EQ(said.empty() ? "" : said.front(), "focus ");
        // Drops the focus event just checked, leaving only what concerns the status line. The
        // guard keeps erase from running on an empty list.
        if (!said.empty()) said.erase(said.begin());
        if (*change) {
            EXPECT_EQ(said, (std::vector<std::string>{std::string("name ") + change,
                                                      std::string("show ") + change}));
        } else {
            EXPECT_EQ(said, std::vector<std::string>{}) << "an unchanged line is not news";
        }
    }
}

// A list tells its row count and each built row its index among all of them; a control's key
// comes from the view or from the key cap beside it; a value changed in place and a check
// toggled on the focused control are told.
TEST(Accessibility, ListsCountTheirRowsAndControlsTellTheirKeysAndValues) {
    // Uses a view of its own, with a list longer than its box, a list of plain boxes, and controls
    // with keys and values.
    Listening listening;
    ScrollHandle scroll;
    FocusHandle focus;
    std::string speed = "1x";
    bool dim = false;
    int on = 0;  // the control the keyboard is on: 0 the speed, 1 the check
    const auto nothing = [](const ClickEvent&, EventContext&) {};
    // Captures the locals above by reference, so changing one and asking for a render is enough to
    // change the view.
    auto view = std::make_shared<LambdaView>([&] {
        Element root = div().size_full().track_focus(focus);
        // 200 rows of 20 px are 4000 px of content in a box of 60 px, so only a part of the rows
        // is built at a time.
        root.child(uniform_list("rows", 200, 20,
                                [&](std::size_t first, std::size_t last) {
                                    std::vector<Element> rows;
                                    for (std::size_t i = first; i < last; ++i) {
                                        rows.push_back(div().h(px(20)).child(
                                            text("Row " + std::to_string(i))));
                                    }
                                    return rows;
                                })
                       .track_scroll(scroll)
                       .h(px(60)));
        // A list of plain boxes, with a heading among its rows.
        root.child(div()
                       .accessible_role(AccessibleRole::List)
                       .child(text("Shows").accessible_role(AccessibleRole::Heading))
                       .child(div().accessible_role(AccessibleRole::ListItem).child(text("A")))
                       .child(div().accessible_role(AccessibleRole::ListItem).child(text("B"))));
        // The key cap is a child with a role of its own: it supplies the key "q" and is kept out
        // of the button's name.
        root.child(div()
                       .on_click(nothing)
                       .child(text("Queue"))
                       .child(div().accessible_role(AccessibleRole::Shortcut).child(text("q"))));
        root.child(div().on_click(nothing).accessible_name("Search").accessible_shortcut("/"));
        // Not clickable; its text is exposed as the value, apart from the name. It is the current
        // element while the keyboard is on 0.
        root.child(div()
                       .accessible_role(AccessibleRole::ComboBox)
                       .accessible_name("Default speed")
                       .accessible_text(speed)
                       .accessible_current(on == 0));
        root.child(div()
                       .accessible_role(AccessibleRole::CheckBox)
                       .accessible_name("Dim")
                       .accessible_checked(dim)
                       .accessible_current(on == 1)
                       .on_click(nothing));
        return root;
    });
    TestWindow window(view, {400, 300});
    window.draw();
    QAccessibleInterface* root = window.window().accessible();

    QAccessibleInterface* list = root->child(0);
    ASSERT_NE(list->tableInterface(), nullptr);
    EXPECT_EQ(list->tableInterface()->rowCount(), 200) << "the rows not built count too";
    // At 20 px a row, 2000 px is 100 rows. The offset is negative because the content moves up.
    scroll.set_offset({0, -2000});  // row 100 at the top
    window.window().request_render();
    window.draw();
    ASSERT_GT(list->childCount(), 0);
    QAccessibleInterface* first = list->child(0);
    EXPECT_EQ(first->text(QAccessible::Name), "Row 100");
    ASSERT_NE(first->tableCellInterface(), nullptr);
    // The row is the list's first child, but its index counts from the start of all 200 rows, not
    // from the first one built.
    EXPECT_EQ(first->tableCellInterface()->rowIndex(), 100);
    EXPECT_EQ(list->tableInterface()->cellAt(101, 0), list->child(1));

    QAccessibleInterface* shows = root->child(1);
    ASSERT_NE(shows->tableInterface(), nullptr);
    EXPECT_EQ(shows->tableInterface()->rowCount(), 2) << "the heading is no row";
    EXPECT_EQ(shows->child(0)->role(), QAccessible::Heading);
    EXPECT_EQ(shows->child(0)->tableCellInterface(), nullptr);
    // The third child is row 1: the heading is child 0 and is not counted, so "A" is row 0 and "B"
    // row 1.
    EXPECT_EQ(shows->child(2)->tableCellInterface()->rowIndex(), 1);

    // Reads the keys bound to the control's first action; a control without actions gives an empty
    // list.
    const auto key_of = [](QAccessibleInterface* control) {
        QAccessibleActionInterface* actions = control->actionInterface();
        return actions ? actions->keyBindingsForAction(actions->actionNames().value(0))
                       : QStringList();
    };
    EXPECT_EQ(root->child(2)->text(QAccessible::Name), "Queue") << "the cap is no part of it";
    EXPECT_EQ(key_of(root->child(2)), QStringList{"q"});
    EXPECT_EQ(key_of(root->child(3)), QStringList{"/"});

    QAccessibleInterface* combo = root->child(4);
    EXPECT_EQ(combo->role(), QAccessible::ComboBox);
    EXPECT_EQ(combo->text(QAccessible::Value), "1x");
    // The handle is the root's, so the event names the element marked current, here the combo box.
    focus.focus(window.window());
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{"focus Default speed"});
    speed = "1.25x";
    window.window().request_render();
    window.draw();
    // The focus stays where it is, so only the new value is told, without the control's name.
    EXPECT_EQ(listening.take(), std::vector<std::string>{"value 1.25x"});
    window.window().request_render();
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{}) << "an unchanged value is not news";

    on = 1;
    window.window().request_render();
    window.draw();
    EXPECT_EQ(listening.take(), std::vector<std::string>{"focus Dim"});
    dim = true;
    window.window().request_render();
    window.draw();
    // A toggled check is told with the control's name, and the focus is not told again.
    EXPECT_EQ(listening.take(), std::vector<std::string>{"checked Dim"});
}

// Here the window is made and drawn, with focus and a status already set, before the listener
// exists.
TEST(Accessibility, NothingIsMadeWhileNoAssistiveTechnologyListens) {
    // The application has to exist before its accessibility state is asked for.
    ensure_application();
    // Fatal, since the rest proves nothing if a listener is already active. The other tests hold
    // theirs as locals, which end with the test.
    ASSERT_FALSE(accessibility_active());
    Sample sample;
    sample.status = "Now playing";
    auto view = std::make_shared<LambdaView>([&] { return sample.render(); });
    TestWindow window(view, {400, 300});
    sample.focus.focus(window.window());
    window.draw();
    // A listener that comes later hears the state as it is then.
    Listening listening;
    window.window().request_render();
    window.draw();
    // The first frame with a listener tells the current state in full, focus first and then the
    // status line, as if both had just changed.
    EXPECT_EQ(listening.take(), (std::vector<std::string>{"focus Row 1 detail", "name Now playing",
                                                          "show Now playing"}));
}

}  // namespace
}  // namespace quillora::ui
