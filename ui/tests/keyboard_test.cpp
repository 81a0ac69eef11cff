/*
 * Checks the path of a key press from its written or native form to its effect. Keystrokes are
 * parsed and matched against bindings; a matching binding sends its action from the focused
 * element outwards, and a key that no action takes goes to the key-down listeners, then as text to
 * the focused field. Most tests share a fixture with a field inside a root, both of which write to
 * one log, so the order of log entries is what proves the order of dispatch. Later tests cover
 * focus movement, menus that show and run the same actions, and Qt key events sent to a real
 * window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <set>
#include <string>
#include <vector>

#include "test_field.hpp"
#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::LambdaView;
using testing::TestField;

TEST(Keystroke, ParsesTheKeymapNotation) {
    struct Case {
        const char* text;
        const char* notation;  // as printed back; empty: refused
        const char* label;
    };
    // Modifiers print in a fixed order whatever order they were written in, so "alt-cmd-h" comes
    // back as "ctrl-alt-h". A "-" left after the modifiers is the key itself, as in "cmd--". An
    // upper-case letter is only lowered: "J" gives "j" without adding shift.
    const Case cases[] = {
        {"ctrl-l", "ctrl-l", "Ctrl+L"},
        {"shift-tab", "shift-tab", "Shift+Tab"},
        {"cmd-shift-z", "ctrl-shift-z", "Ctrl+Shift+Z"},  // "cmd" is Ctrl on Linux
        {"alt-cmd-h", "ctrl-alt-h", "Ctrl+Alt+H"},
        {"secondary-,", "ctrl-,", "Ctrl+,"},
        {"cmd--", "ctrl--", "Ctrl+-"},
        {"-", "-", "-"},
        {"shift-F10", "shift-f10", "Shift+F10"},
        {"super-space", "super-space", "Super+Space"},
        {"fn-left", "fn-left", "Fn+Left"},
        {"escape", "escape", "Esc"},
        {"?", "?", "?"},
        {"J", "j", "J"},
        {"é", "é", "é"},
        {"", "", ""},
        {"hyper-a", "", ""},
        {"ctrl-bogus", "", ""},
        {"f36", "", ""},
        {"ctrl--x", "", ""},
        {"shift- ", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = Keystroke::parse(c.text);
        // Wrapped in a string to compare the contents; comparing two `const char*` would compare
        // addresses.
        if (std::string(c.notation).empty()) {
            EXPECT_FALSE(parsed);
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().to_string();
        EXPECT_EQ(parsed->notation(), c.notation);
        EXPECT_EQ(parsed->label(), c.label);
    }
    EXPECT_EQ(Keystroke::parse("hyper-a").error().to_string(),
              "invalid keystroke \"hyper-a\": unknown modifier \"hyper\"");
}

TEST(Keystroke, ABindingOfACharacterMatchesItTypedWithShift) {
    const Keystroke question = *Keystroke::parse("?");
    Keystroke pressed = *Keystroke::parse("shift-/");
    // Parsing fills in no typed text, so at this point the press is only shift and "/", and
    // nothing links it to "?".
    EXPECT_FALSE(question.matches(pressed));
    pressed.text = "?";
    EXPECT_TRUE(question.matches(pressed));
    // The typed text excuses shift alone. With control held the press is a different chord, even
    // though the text is still "?".
    pressed.modifiers.control = true;
    EXPECT_FALSE(question.matches(pressed));
    EXPECT_FALSE(Keystroke::parse("a")->matches(*Keystroke::parse("shift-a")));
}

// The root tracks its own handle and names the context "Workspace"; the field inside it names
// "TextInput", tracks its handle and takes typed text.
struct Workspace {
    // The view and all listeners reach these members through `this`, so a Workspace must stay in
    // place and outlive its window. Tests declare it before the window for that reason.
    FocusHandle root_handle, field_handle;
    std::shared_ptr<TestField> field = std::make_shared<TestField>();
    std::set<std::string> declining;  // "where:action" listeners that decline
    bool field_stops_keys = false;
    bool show_field = true;
    std::vector<std::string> log;

    ActionListener listener(std::string where) {
        // `where` is captured by value because the listener runs long after this call has
        // returned.
        return [this, where](const Action& action, EventContext& cx) {
            const std::string name = where + ":" + action.name();
            // Logged before the decision to decline, so the log shows who was asked and not just
            // who accepted.
            log.push_back(name);
            // An action listener takes the action unless it calls propagate(). Key-down listeners
            // work the other way round: the key travels on unless one calls stop_propagation().
            if (declining.contains(name)) cx.propagate();
        };
    }

    Element render() {
        auto root = div()
                        .id("root")
                        .size_full()
                        .key_context("Workspace")
                        .track_focus(root_handle)
                        .on_action("test::Outer", listener("root"))
                        .on_action("test::Inner", listener("root"))
                        .on_action("test::Global", listener("root"))
                        .on_key_down([this](const KeyDownEvent& e, EventContext&) {
                            log.push_back("root key " + e.keystroke.notation());
                        });
        if (!show_field) return root;
        return std::move(root).child(
            div()
                .id("field")
                .w(200)
                .h(20)
                .key_context("TextInput")
                .track_focus(field_handle)
                .handle_input(field_handle, field)
                .on_action("test::Inner", listener("field"))
                .on_action("test::Inner", listener("field again"))
                .on_key_down([this](const KeyDownEvent& e, EventContext& cx) {
                    log.push_back("field key " + e.keystroke.notation());
                    // Stopping the key here also keeps its text out of the field, since typing
                    // happens after the key-down listeners.
                    if (field_stops_keys) cx.stop_propagation();
                }));
    }

    std::unique_ptr<TestWindow> make() {
        auto window = std::make_unique<TestWindow>(
            std::make_shared<LambdaView>([this] { return render(); }), Size{400, 300});
        Platform& p = window->platform();
        // Actions must be registered before the bindings below, because bind_keys refuses a
        // binding whose action is unknown.
        for (const char* name : {"test::Outer", "test::Inner", "test::Global", "test::Unused"})
            EXPECT_TRUE(p.register_action(name));
        std::vector<KeyBinding> bindings;
        // The first entry names the tuple type and the braced ones after it take the same type.
        // "ctrl-k" is bound at three levels so that a test can see which binding wins and which
        // one follows when it is declined. An empty context makes a binding global, and no element
        // listens for "test::Unused".
        for (auto [keys, action, context] : {std::tuple{"ctrl-k", "test::Global", ""},
                                             {"ctrl-k", "test::Outer", "Workspace"},
                                             {"ctrl-k", "test::Inner", "TextInput"},
                                             {"ctrl-g", "test::Global", ""},
                                             {"ctrl-u", "test::Unused", "TextInput"}}) {
            bindings.push_back(*KeyBinding::parse(keys, action, context));
        }
        EXPECT_TRUE(p.bind_keys(std::move(bindings)));
        return window;
    }
};

TEST(KeyBindings, RunTheInnermostBindingAndPassOnWhatListenersDecline) {
    struct Case {
        const char* name;
        const char* focus;  // "field", "root" or "" (nothing focused)
        const char* keystroke;
        std::set<std::string> declining;
        std::vector<std::string> log;
        // True only if some listener took an action. A key that merely reached key-down listeners
        // counts as not handled, even though it appears in the log.
        bool handled;
    };
    // The longest case shows the full order: the "TextInput" binding sends Inner through both
    // field listeners and then the root; when all three decline, the "Workspace" binding sends
    // Outer, which the root takes. The global binding of the same key is therefore never tried.
    const Case cases[] = {
        {"the innermost context wins", "field", "ctrl-k", {}, {"field:test::Inner"}, true},
        {"a context off the focus path does not apply",
         "root",
         "ctrl-k",
         {},
         {"root:test::Outer"},
         true},
        {"a global binding runs where no context binds the key",
         "field",
         "ctrl-g",
         {},
         {"root:test::Global"},
         true},
        {"nothing focused: only the root's context applies",
         "",
         "ctrl-k",
         {},
         {"root:test::Outer"},
         true},
        {"a declined action goes on to the next listener out",
         "field",
         "ctrl-k",
         {"field:test::Inner"},
         {"field:test::Inner", "field again:test::Inner"},
         true},
        {"then to the elements further out",
         "field",
         "ctrl-k",
         {"field:test::Inner", "field again:test::Inner"},
         {"field:test::Inner", "field again:test::Inner", "root:test::Inner"},
         true},
        {"an action nobody takes gives way to the next binding",
         "field",
         "ctrl-k",
         {"field:test::Inner", "field again:test::Inner", "root:test::Inner"},
         {"field:test::Inner", "field again:test::Inner", "root:test::Inner", "root:test::Outer"},
         true},
        {"every binding declined: the key-down listeners see the key",
         "field",
         "ctrl-g",
         {"root:test::Global"},
         {"root:test::Global", "field key ctrl-g", "root key ctrl-g"},
         false},
        {"a bound action no element listens for",
         "field",
         "ctrl-u",
         {},
         {"field key ctrl-u", "root key ctrl-u"},
         false},
        {"an unbound key goes to the key-down listeners",
         "root",
         "ctrl-x",
         {},
         {"root key ctrl-x"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case, so log entries and focus from one case can't leak into
        // the next.
        Workspace w;
        w.declining = c.declining;
        auto window = w.make();
        window->frame();
        if (std::string(c.focus) == "field") window->window().focus(w.field_handle);
        if (std::string(c.focus) == "root") window->window().focus(w.root_handle);
        const auto handled = window->press(c.keystroke);
        // press() returns a result around a bool: this checks that the keystroke could be pressed
        // at all, and the value inside says whether it was handled.
        ASSERT_TRUE(handled);
        EXPECT_EQ(*handled, c.handled);
        EXPECT_EQ(w.log, c.log);
    }
}

TEST(KeyBindings, UnknownActionsAreRefused) {
    Workspace w;
    auto window = w.make();
    Platform& p = window->platform();
    EXPECT_FALSE(p.register_action("NoNamespace"));
    EXPECT_FALSE(p.register_action("a::b c"));
    // Binding is all or nothing: "ctrl-a" is valid by itself, but the unknown action beside it
    // must keep both out, so the count may not change.
    const std::size_t before = p.keymap().bindings().size();
    const auto refused = p.bind_keys({*KeyBinding::parse("ctrl-a", "test::Outer"),
                                      *KeyBinding::parse("ctrl-b", "test::Missing")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "key binding \"ctrl-b\": unknown action \"test::Missing\"");
    EXPECT_EQ(p.keymap().bindings().size(), before);
    EXPECT_EQ(p.keymap().build_action("test::Outer")->name(), "test::Outer");
    EXPECT_FALSE(p.keymap().build_action("test::Missing"));
}

TEST(Typing, TextGoesToTheFocusedFieldUnlessAKeyListenerStopsIt) {
    Workspace w;
    auto window = w.make();
    window->frame();
    window->type_text("ab");  // nothing focused: no field takes it
    EXPECT_EQ(w.field->utf8(), "");

    window->window().focus(w.field_handle);
    window->type_text("Hé 😀");
    EXPECT_EQ(w.field->utf8(), "Hé 😀");
    // The emoji comes in a replace of its own, so typed text arrives a character at a time and a
    // surrogate pair is not split.
    EXPECT_EQ(w.field->log.back(), "replace none \"😀\"");

    // These two lines check only that the press worked; that neither key typed anything, not even
    // a line break for Enter, is checked below.
    ASSERT_TRUE(window->press("ctrl-q"));  // a chord types nothing
    ASSERT_TRUE(window->press("enter"));
    EXPECT_EQ(w.field->utf8(), "Hé 😀");

    // The listener reads this flag when a key arrives, so it takes effect without another frame.
    w.field_stops_keys = true;
    window->type_text("x");
    EXPECT_EQ(w.field->utf8(), "Hé 😀");
}

// On a busy machine keys queue up: the key after one that opened and focused a field arrives
// before any frame showing the field was painted, and must still be typed into it.
TEST(Typing, TheKeyAfterOneThatOpenedAFieldGoesIntoItBeforeAFrameIsPainted) {
    Workspace w;
    w.show_field = false;
    auto window = w.make();
    window->frame();
    // What the listener of such a key does: the field is shown and focused.
    w.show_field = true;
    // No frame is drawn from here on: the last one painted has no element tracking this handle, so
    // the window has to bring its elements up to date before it can send the key.
    window->window().focus(w.field_handle);
    window->type_text("ab");
    EXPECT_EQ(w.field->utf8(), "ab");
    ASSERT_FALSE(w.log.empty());
    // The field's own key listener ran too, and before the root's, so the whole dispatch used the
    // new elements and not just the text input.
    EXPECT_EQ(w.log.front(), "field key a");
}

TEST(Focus, ThePathRunsFromTheFocusedElementToTheRoot) {
    Workspace w;
    auto window = w.make();
    Window& win = window->window();
    auto ids = [&] {
        std::vector<std::string> out;
        for (const Element* e : win.focus_path())
            out.push_back(e->id());
        return out;
    };
    window->frame();
    // With nothing focused the path still holds the root, which is how its bindings and key
    // listeners work without focus.
    EXPECT_EQ(ids(), std::vector<std::string>{"root"});
    EXPECT_FALSE(win.focused());

    w.field_handle.focus(win);
    EXPECT_TRUE(win.needs_render());  // focused styles may change
    window->frame();
    EXPECT_EQ(ids(), (std::vector<std::string>{"field", "root"}));
    EXPECT_TRUE(w.field_handle.is_focused(win));
    // contains_focused() is true for an element around the focused one, while is_focused() is true
    // for the focused handle alone.
    EXPECT_TRUE(w.root_handle.contains_focused(win));
    EXPECT_FALSE(w.root_handle.is_focused(win));

    // A focused handle that no element tracks any more leaves the keys to the root.
    w.show_field = false;
    // `show_field` is a plain member that the window can't watch, so the change must be followed
    // by a request to render.
    window->window().request_render();
    window->frame();
    EXPECT_EQ(ids(), std::vector<std::string>{"root"});
    // Containment follows the current elements: once the field is gone, its focused handle lies
    // inside nothing.
    EXPECT_FALSE(w.root_handle.contains_focused(win));

    win.blur();
    EXPECT_FALSE(win.focused());
}

TEST(Focus, TabStopsFollowTheirIndexThenPaintOrderAndWrap) {
    std::vector<FocusHandle> handles(4);
    handles[0].set_tab_stop(true);
    handles[1].set_tab_stop(true);
    handles[1].set_tab_index(1);  // after every stop of index 0
    handles[2].set_tab_stop(true);
    // handles[3] is no tab stop
    std::vector<std::string> pressed;
    auto view = std::make_shared<LambdaView>([&] {
        auto root =
            div().id("root").size_full().on_key_down([&](const KeyDownEvent& e, EventContext& cx) {
                pressed.push_back(e.keystroke.notation());
                // Other keys are logged but left to travel on; Tab is turned into a focus move and
                // stopped below.
                if (e.keystroke.key != "tab") return;
                e.keystroke.modifiers.shift ? cx.window().focus_previous()
                                            : cx.window().focus_next();
                cx.stop_propagation();
            });
        for (std::size_t i = 0; i < handles.size(); ++i)
            root.child(div().id("stop-" + std::to_string(i)).h(10).track_focus(handles[i]));
        return root;
    });
    TestWindow window(view, {200, 100});
    Window& win = window.window();
    auto focused = [&] {
        for (std::size_t i = 0; i < handles.size(); ++i) {
            if (handles[i].is_focused(win)) return static_cast<int>(i);
        }
        // -1 stands for none of the four handles being focused, so a failed move shows up in the
        // order instead of passing as index 0.
        return -1;
    };
    std::vector<int> order;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(window.press("tab"));
        order.push_back(focused());
    }
    // Stops 0 and 2 share index 0 and go in paint order, then comes stop 1 with index 1, and the
    // fourth press wraps to 0. Handle 3 is skipped throughout.
    EXPECT_EQ(order, (std::vector<int>{0, 2, 1, 0}));
    // Backwards from the first stop wraps to the last one in tab order, handle 1, not to the one
    // painted last.
    ASSERT_TRUE(window.press("shift-tab"));
    EXPECT_EQ(focused(), 1);
    handles[3].focus(win);  // from an element that is no tab stop, backwards starts at the end
    ASSERT_TRUE(window.press("shift-tab"));
    EXPECT_EQ(focused(), 1);
    EXPECT_EQ(pressed.front(), "tab");
    EXPECT_EQ(pressed.back(), "shift-tab");
}

TEST(Menus, ShowTheBoundKeystrokesAndDispatchTheirActions) {
    Workspace w;
    auto window = w.make();
    Platform& p = window->platform();
    for (const char* name : {"text_input::Undo", "app_menu::Quit", "app_menu::About"})
        ASSERT_TRUE(p.register_action(name));
    // The Undo binding applies only inside "TextInput", but the menu shows its keystroke below
    // although nothing is focused yet.
    ASSERT_TRUE(p.bind_keys({*KeyBinding::parse("cmd-z", "text_input::Undo", "TextInput"),
                             *KeyBinding::parse("cmd-q", "app_menu::Quit")}));
    ASSERT_TRUE(p.set_menus({
        {"Quillora",
         {MenuItem::item("About & Licences", "app_menu::About"), MenuItem::separator(),
          MenuItem::item("Quit Quillora", "app_menu::Quit"),
          MenuItem::item("Outer", "test::Outer")}},
        {"Edit", {MenuItem::item("Undo", "text_input::Undo")}},
    }));
    // Qt shows what follows a tab character in an entry's text as its shortcut. "About" has no
    // binding and so gets no tab.
    EXPECT_EQ(*window->menu_entry_text("Edit", "Undo"), "Undo\tCtrl+Z");
    EXPECT_EQ(*window->menu_entry_text("Quillora", "Quit Quillora"), "Quit Quillora\tCtrl+Q");
    // Qt reads a single "&" as the mark of a mnemonic, so a literal one has to be doubled.
    EXPECT_EQ(*window->menu_entry_text("Quillora", "About & Licences"), "About && Licences");
    EXPECT_FALSE(window->menu_entry_text("Edit", "Redo"));

    window->frame();
    w.field_handle.focus(window->window());
    // The action starts from the focused field like one from a key. The field has no listener for
    // Outer, so it travels out to the root.
    EXPECT_TRUE(*window->choose_menu_entry("Quillora", "Outer"));
    // The entry exists, so the result holds a value; that value is false because no listener took
    // the action.
    EXPECT_FALSE(*window->choose_menu_entry("Edit", "Undo"));  // nobody listens for it
    EXPECT_EQ(w.log, std::vector<std::string>{"root:test::Outer"});

    const auto refused = p.set_menus({{"File", {MenuItem::item("Open", "app_menu::Open")}}});
    ASSERT_FALSE(refused);
    // A refused set leaves the earlier one whole: the two menus set above remain.
    EXPECT_EQ(p.menus().size(), 2u);
}

// The on-screen window turns Qt's key events into keystrokes; Tab reaches the view instead of
// moving Qt's focus.
TEST(Keyboard, TheNativeWindowNamesQtKeysAndPassesTabOn) {
    // Qt keeps using argc and argv for as long as the application object lives, so they are
    // declared before it. The name is an array because argv needs writable characters.
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    std::vector<std::string> seen;
    auto view = std::make_shared<LambdaView>([&] {
        return div().size_full().on_key_down([&](const KeyDownEvent& e, EventContext&) {
            // The typed text, if there is any, follows the notation after one space. The space bar
            // therefore gives "space" with two spaces behind it: the separator and the text.
            seen.push_back(e.keystroke.notation() +
                           (e.keystroke.text ? " " + *e.keystroke.text : ""));
        });
    });
    app.open_window(view, WindowOptions{"Test", {320, 240}, {0, 0}, 1, nullptr});
    QWidget* canvas = nullptr;
    // Key events have to go to the widget that hosts the view, which is the central widget of the
    // main window just opened.
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<QMainWindow*>(top)) canvas = main->centralWidget();
    }
    ASSERT_NE(canvas, nullptr);

    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        QString text;
        const char* seen;  // empty: no key press reaches the view
    };
    // Control characters that Qt supplies as text, such as the tab, "\r" or the "\x0c" of Ctrl+L,
    // are dropped, and so is the "k" typed with the Meta key. Backtab becomes Tab with shift, and
    // Return and the keypad's Enter share one name. For an unknown key code the text itself serves
    // as the key.
    const Case cases[] = {
        {Qt::Key_Tab, Qt::NoModifier, "\t", "tab"},
        {Qt::Key_Backtab, Qt::ShiftModifier, "", "shift-tab"},
        {Qt::Key_L, Qt::ControlModifier, "\x0c", "ctrl-l"},
        {Qt::Key_A, Qt::ShiftModifier, "A", "shift-a A"},
        {Qt::Key_Question, Qt::ShiftModifier, "?", "shift-? ?"},
        {Qt::Key_Slash, Qt::NoModifier, "/", "/ /"},
        {Qt::Key_Return, Qt::NoModifier, "\r", "enter"},
        {Qt::Key_Enter, Qt::KeypadModifier, "\r", "enter"},
        {Qt::Key_Space, Qt::NoModifier, " ", "space  "},
        {Qt::Key_F10, Qt::ShiftModifier, "", "shift-f10"},
        {Qt::Key_Menu, Qt::NoModifier, "", "menu"},
        {Qt::Key_K, Qt::MetaModifier, "k", "super-k"},
        {Qt::Key_H, Qt::AltModifier | Qt::ControlModifier, "", "ctrl-alt-h"},
        {0x0416, Qt::NoModifier, "ж", "ж ж"},
        {Qt::Key_unknown, Qt::NoModifier, "😀", "😀 😀"},
        {Qt::Key_Shift, Qt::ShiftModifier, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seen);
        seen.clear();
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers, c.text);
        // sendEvent() delivers at once and doesn't take ownership, so the event can live on the
        // stack and `seen` can be read on the next line.
        QCoreApplication::sendEvent(canvas, &event);
        if (std::string(c.seen).empty()) {
            EXPECT_TRUE(seen.empty());
        } else {
            // Comparing the whole vector also fails if one press reaches the view twice.
            EXPECT_EQ(seen, std::vector<std::string>{c.seen});
        }
    }
}

}  // namespace
}  // namespace quillora::ui
