/*
 * Puts two text fields in a test window and drives them by keys, mouse and input-method calls,
 * then checks the fields' state, the events or the painted pixels. FieldWindow owns the set-up: it
 * fills FieldsView with fields, subscribes to each and installs the key bindings before it calls
 * draw(). Positions come from the last paint, not from the current text, so point_at() builds a
 * frame and paints before it measures; a point or line bounds taken before a change to the text
 * must be taken again after it. Both fields report into one event list.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "quillora/desktop/text_input.hpp"

namespace quillora::desktop {
namespace {

using namespace std::chrono_literals;
using testing::expect_color;
using testing::picture_path;

// Two fields in a column ("field-0" bordered, "field-1" as asked), and a plain box "outside".
class FieldsView : public ui::View {
  public:
    // render() takes the background from the first field, so the list must not be empty when the
    // window first draws.
    std::vector<std::shared_ptr<TextInput>> fields;
    // Focus target on the column itself, with which a test takes the focus away from both fields.
    ui::FocusHandle root_focus;

    ui::Element render(ui::Window& window) override {
        ui::Element column = ui::div()
                                 .size_full()
                                 .p(10)
                                 .gap(8)
                                 .bg(fields[0]->theme().background)
                                 .track_focus(root_focus);
        for (std::size_t i = 0; i < fields.size(); ++i) {
            column.child(ui::div()
                             .id("field-" + std::to_string(i))
                             .w(ui::px(220))
                             .child(fields[i]->render(window)));
        }
        return std::move(column).child(ui::div().id("outside").size(ui::px(40)));
    }
};

// Field 0 is plain and field 1 masked on request. The event callbacks hold this, so an instance
// must stay where it was built.
struct FieldWindow {
    explicit FieldWindow(bool second_masked = false)
        : theme(Theme::resolve(ThemeChoice::QuilloraDark, {})),
          view(std::make_shared<FieldsView>()) {
        for (const bool masked : {false, second_masked}) {
            // The redraw callback holds a plain pointer: the view owns the fields, and a shared
            // one would form a cycle that never frees them.
            view->fields.push_back(std::make_shared<TextInput>(
                TextInput::Options{masked ? "Sign-in code" : "Search podcasts\u2026", masked, false,
                                   theme, [v = view.get()] { v->notify(); }}));
            subscriptions.push_back(
                view->fields.back()->subscribe([this](TextInputEvent e) { events.push_back(e); }));
        }
        window = std::make_unique<ui::TestWindow>(view, ui::Size{400, 200});
        EXPECT_TRUE(text_input_key_bindings(window->platform()).has_value());
        window->draw();
    }

    TextInput& field(std::size_t i = 0) { return *view->fields[i]; }
    // The wrapper with the id has one child, the element the field rendered. The reference points
    // into the frame's tree, so ask again once the frame has changed.
    const ui::Element& field_box(std::size_t i = 0) {
        return window->frame().find("field-" + std::to_string(i))->children()[0];
    }
    // Where the offset of the field's text is drawn, halfway down the line.
    ui::Point point_at(std::size_t offset, std::size_t i = 0) {
        window->frame();
        window->paint();
        TextInput& f = field(i);
        // A masked field shows a bullet of 3 UTF-8 bytes per character, so there the offset counts
        // characters, not bytes: 2 becomes 6 in the drawn text.
        const std::size_t shown = f.masked() ? 3 * offset : offset;
        return {f.last_bounds()->x + f.last_layout()->x_for_index(shown),
                f.last_bounds()->center().y};
    }
    void focus(std::size_t i = 0) {
        field(i).focus_handle().focus(window->window());
        window->frame();
    }
    // One gesture of `count` clicks at a point; earlier clicks are long past.
    void clicks(ui::Point at, int count) {
        window->advance_clock(2s);
        // The clock stands still between these clicks, which lets the window count them as one
        // double or triple click.
        for (int i = 0; i < count; ++i) {
            window->mouse_down(at);
            window->mouse_up(at);
        }
    }

    Theme theme;
    std::shared_ptr<FieldsView> view;
    std::vector<TextInputEvent> events;
    std::vector<std::shared_ptr<void>> subscriptions;
    // Declared last so that it goes first, before the view it shows and the list the events are
    // written to.
    std::unique_ptr<ui::TestWindow> window;
};

TEST(TextInputView, TwentyTwoBindingsInTheFieldsKeyContext) {
    FieldWindow w;
    const auto& bindings = w.window->platform().keymap().bindings();
    ASSERT_EQ(bindings.size(), 22u);
    for (const ui::KeyBinding& b : bindings)
        EXPECT_EQ(b.context, "TextInput");
    // Three entries are pinned by position, so adding a binding before them or reordering the list
    // breaks these checks.
    EXPECT_EQ(bindings[10].keystroke.notation(), "alt-backspace");
    EXPECT_EQ(bindings[10].action, "text_input::DeleteWordLeft");
    EXPECT_EQ(bindings[12].keystroke.notation(), "ctrl-a");
    EXPECT_EQ(bindings[21].keystroke.notation(), "ctrl-shift-z");
    EXPECT_EQ(bindings[21].action, "text_input::Redo");
}

TEST(TextInputView, TypingAndTheFieldsKeyBindings) {
    FieldWindow w;
    ASSERT_TRUE(w.window->click("field-0").has_value());
    EXPECT_TRUE(w.field().focus_handle().is_focused(w.window->window()));
    w.window->type_text("Hi there");
    EXPECT_EQ(w.field().text(), "Hi there");
    EXPECT_EQ(w.events.size(), 8u);

    EXPECT_TRUE(*w.window->press("alt-backspace"));
    EXPECT_EQ(w.field().text(), "Hi ");
    EXPECT_TRUE(*w.window->press("ctrl-z"));
    EXPECT_EQ(w.field().text(), "Hi there");
    EXPECT_TRUE(*w.window->press("ctrl-shift-z"));
    EXPECT_EQ(w.field().text(), "Hi ");
    EXPECT_TRUE(*w.window->press("home"));
    EXPECT_TRUE(*w.window->press("shift-right"));
    EXPECT_EQ(w.field().selected_range(), (ByteRange{0, 1}));

    w.events.clear();
    EXPECT_TRUE(*w.window->press("enter"));
    EXPECT_TRUE(*w.window->press("escape"));
    EXPECT_EQ(w.events, (std::vector{TextInputEvent::Submitted, TextInputEvent::Cancelled}));

    // With an undo history empty, the action declines and the key goes unhandled.
    w.field().set_text("x");
    EXPECT_FALSE(*w.window->press("ctrl-z"));

    // Away from the field none of its bindings applies.
    w.view->root_focus.focus(w.window->window());
    // Clears the change reported by set_text(), so that the check at the end sees only what the
    // keys cause.
    w.events.clear();
    EXPECT_FALSE(*w.window->press("escape"));
    EXPECT_FALSE(*w.window->press("alt-backspace"));
    w.window->type_text("z");
    EXPECT_EQ(w.field().text(), "x");
    EXPECT_TRUE(w.events.empty());
}

TEST(TextInputView, DoubleClickSelectsTheRunUnderThePointerAndTripleClickAll) {
    FieldWindow w;
    w.field().set_text("hello, world");
    w.clicks(w.point_at(8), 2);
    EXPECT_EQ(w.field().selected_range(), (ByteRange{7, 12}));
    EXPECT_FALSE(w.field().selection_reversed());

    w.clicks(w.point_at(6), 2);  // just before the space: the spaces and punctuation there
    EXPECT_EQ(w.field().selected_range(), (ByteRange{5, 7}));

    const ui::Point past_end{w.point_at(12).x + 30, w.point_at(12).y};
    w.clicks(past_end, 2);
    EXPECT_EQ(w.field().selected_range(), (ByteRange{7, 12}));

    w.clicks(w.point_at(2), 3);
    EXPECT_EQ(w.field().selected_range(), (ByteRange{0, 12}));
    EXPECT_FALSE(w.field().is_selecting());
}

TEST(TextInputView, DragSelectsWhileThePointerIsOverTheFieldUntilRelease) {
    FieldWindow w;
    w.field().set_text("drag across words");
    w.window->advance_clock(2s);
    // The press sets the anchor at 2, and all the ranges below keep it as one end.
    w.window->mouse_down(w.point_at(2));
    EXPECT_TRUE(w.field().is_selecting());
    w.window->mouse_move(w.point_at(9));
    EXPECT_EQ(w.field().selected_range(), (ByteRange{2, 9}));
    w.window->mouse_move(w.point_at(0));  // across the anchor: the ends swap
    EXPECT_EQ(w.field().selected_range(), (ByteRange{0, 2}));
    EXPECT_TRUE(w.field().selection_reversed());

    // Released away from the field: the drag ends there, and later moves change nothing.
    const ui::Point outside = w.window->frame().find("outside")->bounds().center();
    w.window->mouse_move(w.point_at(5));
    // No move to the box comes before the release, so the selection keeps the end it had at 5.
    w.window->mouse_up(outside);
    EXPECT_FALSE(w.field().is_selecting());
    w.window->mouse_move(w.point_at(12));
    EXPECT_EQ(w.field().selected_range(), (ByteRange{2, 5}));

    // Shift-click extends from the anchor.
    ui::MouseDownEvent shift_click{w.point_at(15), ui::MouseButton::Left, 1, {}};
    shift_click.modifiers.shift = true;
    // Handed straight to the field, since the event has to carry the shift modifier; the anchor 2
    // has outlived the drag.
    w.field().on_mouse_down(shift_click, w.window->window());
    EXPECT_EQ(w.field().selected_range(), (ByteRange{2, 15}));
}

TEST(TextInputView, ClickPositionsAboveBelowAndBetweenGlyphs) {
    FieldWindow w;
    w.field().set_text("abc");
    const ui::Point b = w.point_at(1), c = w.point_at(2), end = w.point_at(3);
    const ui::Bounds line = *w.field().last_bounds();
    // b and c are the left edges of the glyphs at 1 and 2, so 30 percent of the way is nearer to 1
    // and 70 percent nearer to 2.
    EXPECT_EQ(w.field().index_for_x({b.x + 0.3f * (c.x - b.x), b.y}), 1u);
    EXPECT_EQ(w.field().index_for_x({b.x + 0.7f * (c.x - b.x), b.y}), 2u);
    // On the last glyph the nearer edge wins, its end included.
    EXPECT_EQ(w.field().index_for_x({c.x + 0.3f * (end.x - c.x), b.y}), 2u);
    EXPECT_EQ(w.field().index_for_x({c.x + 0.7f * (end.x - c.x), b.y}), 3u);
    // Above the line the result is the start and below it the end, whatever x is: by x alone these
    // two would give 2 and 1.
    EXPECT_EQ(w.field().index_for_x({c.x, line.top() - 1}), 0u);
    EXPECT_EQ(w.field().index_for_x({b.x, line.bottom() + 1}), 3u);
    EXPECT_EQ(w.field().index_for_x({line.x - 20, b.y}), 0u);
}

TEST(TextInputView, InputMethodCompositionIsUnderlinedThenCommitted) {
    FieldWindow w;
    w.focus();
    w.window->type_text("ab ");
    w.window->ime_preedit("ka");
    EXPECT_EQ(w.field().text(), "ab ka");
    EXPECT_EQ(w.field().marked_range(), (ByteRange{3, 5}));
    EXPECT_EQ(w.field().marked_text_range(), (ui::Utf16Range{3, 5}));

    // Some row under the composed text is brighter all the way across than the same text
    // painted without the composition.
    const float left = w.point_at(3).x, right = w.point_at(5).x;
    ui::Snapshot composing = w.window->paint();
    ASSERT_TRUE(composing.save_png(picture_path("text-input-composition.png")).has_value());
    w.field().unmark_text();
    w.window->window().request_render();
    w.window->frame();
    ui::Snapshot plain = w.window->paint();
    const ui::Bounds line = *w.field().last_bounds();
    bool underlined = false;
    for (float y = line.y + 0.5f; y < line.bottom() && !underlined; y += 1) {
        bool across = true;
        // A row fails at its first sample that is not brighter by more than 0.2 in red, so a few
        // bright pixels do not pass for an underline. One pixel is left out at each end.
        for (float x = left + 1; x < right - 1 && across; x += 1) {
            across = composing.pixel({x, y}).r - plain.pixel({x, y}).r > 0.2f;
        }
        underlined = across;
    }
    EXPECT_TRUE(underlined);
    // Ended without a commit, the composed text stayed; undo takes it away.
    EXPECT_TRUE(*w.window->press("ctrl-z"));
    EXPECT_EQ(w.field().text(), "ab ");

    // The platform's cursor within the composition counts from the composition's start.
    w.window->ime_preedit("\u4E2D\u6587", 1);
    // One UTF-16 unit into the composition is one character of 3 bytes, and the composition starts
    // at 3: 3 + 3 = 6.
    EXPECT_EQ(w.field().selected_range(), (ByteRange{6, 6}));

    w.window->ime_commit("\u4E2D\u6587");
    EXPECT_EQ(w.field().text(), "ab \u4E2D\u6587");
    EXPECT_FALSE(w.field().marked_range());
    EXPECT_EQ(w.field().selected_range(), (ByteRange{9, 9}));
    // The composition is one undo step.
    EXPECT_TRUE(*w.window->press("ctrl-z"));
    EXPECT_EQ(w.field().text(), "ab ");
}

TEST(TextInputView, PasteMakesOneLineAndSecretsStayOffTheClipboard) {
    FieldWindow w(true);
    w.focus();
    w.window->platform().clipboard().write_text("one\ntwo\r\nthree");
    EXPECT_TRUE(*w.window->press("ctrl-v"));
    EXPECT_EQ(w.field().text(), "one two\r three");
    EXPECT_TRUE(*w.window->press("ctrl-a"));
    EXPECT_TRUE(*w.window->press("ctrl-c"));
    EXPECT_EQ(w.window->platform().clipboard().read_text(), "one two\r three");

    w.focus(1);
    w.window->type_text("s3cret");
    EXPECT_TRUE(*w.window->press("ctrl-a"));
    // The key goes unhandled for copy but is handled for cut, and either way the clipboard keeps
    // what the plain field put there.
    EXPECT_FALSE(*w.window->press("ctrl-c"));
    EXPECT_TRUE(*w.window->press("ctrl-x"));
    EXPECT_EQ(w.field(1).text(), "s3cret");
    EXPECT_EQ(w.window->platform().clipboard().read_text(), "one two\r three");
    EXPECT_TRUE(w.window->input_method_state().sensitive);
    EXPECT_TRUE(*w.window->press("ctrl-v"));
    EXPECT_EQ(w.field(1).text(), "one two\r three");
}

TEST(TextInputView, MaskedFieldShowsBulletsAndMapsClicksToCharacters) {
    FieldWindow w(true);
    w.field(1).set_text("\u00C4\u00D6\u00DC\u00DF\u00E9");  // two bytes each
    w.window->paint();
    const TextInput& f = w.field(1);
    EXPECT_EQ(f.last_layout()->text(), "\u2022\u2022\u2022\u2022\u2022");
    EXPECT_EQ(f.last_layout()->glyphs().size(), 5u);

    w.clicks(w.point_at(2, 1), 1);
    // The click lands on character 2, shown at byte 6 of the bullets, and maps back to byte 4 of
    // the two-byte characters.
    EXPECT_EQ(f.selected_range(), (ByteRange{4, 4}));
    w.clicks(w.point_at(2, 1), 2);
    EXPECT_EQ(f.selected_range(), (ByteRange{0, 10}));

    ui::Utf16Range adjusted;
    // The platform gets no characters of a secret, though the range it asked for is confirmed.
    // Field 0 is empty, so there the range 0 to 9 shrinks to 0 to 0.
    EXPECT_EQ(w.field(1).text_for_range({1, 3}, adjusted), "");
    EXPECT_EQ(adjusted, (ui::Utf16Range{1, 3}));
    EXPECT_EQ(w.field(0).text_for_range({0, 9}, adjusted), "");
    EXPECT_EQ(adjusted, (ui::Utf16Range{0, 0}));
}

TEST(TextInputView, PlaceholderCursorSelectionAndBorder) {
    FieldWindow w;
    const ui::Element& box = w.field_box();
    EXPECT_EQ(box.effective_border_color(), ui::Hsla(w.theme.border));
    w.focus();
    EXPECT_EQ(w.field_box().effective_border_color(), ui::Hsla(w.theme.focus_ring));

    // Empty and focused: the placeholder in the muted colour, the cursor at the left edge.
    ui::Snapshot shot = w.window->paint();
    const ui::Bounds line = *w.field().last_bounds();
    EXPECT_EQ(w.field().last_layout()->text(), "Search podcasts\u2026");
    expect_color(shot.pixel({line.x + 0.7f, line.center().y}), w.theme.accent);
    // Glyph edges blend with the background, so the search accepts one pixel that is within 0.02
    // of the muted colour in each channel. It starts 3 pixels in, clear of the cursor.
    bool placeholder_coloured = false;
    for (float x = line.x + 3; x < line.x + 60 && !placeholder_coloured; x += 0.5f) {
        for (float y = line.y; y < line.bottom() && !placeholder_coloured; y += 0.5f) {
            const ui::Rgba p = shot.pixel({x, y});
            placeholder_coloured = std::abs(p.r - w.theme.dark_foreground.r) < 0.02f &&
                                   std::abs(p.g - w.theme.dark_foreground.g) < 0.02f &&
                                   std::abs(p.b - w.theme.dark_foreground.b) < 0.02f;
        }
    }
    EXPECT_TRUE(placeholder_coloured);

    // Unfocused: the selection shows, the cursor does not.
    w.field().set_text("selected text");
    w.field().move_to(0);
    w.field().select_to(8);
    w.view->root_focus.focus(w.window->window());
    const ui::Point inside = w.point_at(4);
    shot = w.window->paint();
    ASSERT_TRUE(shot.save_png(picture_path("text-input-selection.png")).has_value());
    const ui::Bounds after = *w.field().last_bounds();
    // The selection colour is expected as laid over the field's background, not as it stands in
    // the theme.
    expect_color(shot.pixel({inside.x, after.y + 1}),
                 lay_over(w.theme.text_selection, w.theme.darker_background_alt));
    w.field().move_to(2);
    shot = w.window->paint();
    const ui::Rgba at_cursor = shot.pixel({w.point_at(2).x + 0.7f, after.y + 1});
    EXPECT_NE(at_cursor, w.theme.accent);
}

TEST(TextInputView, PlatformQueriesMeasureAgainstTheLastPaint) {
    FieldWindow w;
    // FieldWindow has drawn but not painted, so there is nothing to measure yet: two queries
    // return nothing and index_for_x() falls back to 0.
    EXPECT_FALSE(w.field().character_index_for_point({20, 20}));
    EXPECT_FALSE(w.field().bounds_for_range({0, 1}, {}));
    EXPECT_EQ(w.field().index_for_x({20, 20}), 0u);

    w.field().set_text("x\U0001D11Ey");  // the clef takes two UTF-16 units
    const ui::Point clef = w.point_at(1), y = w.point_at(5), end = w.point_at(6);
    // Byte 5 is unit 3, as x takes one unit and the clef two. A point in the middle of a glyph
    // gives the glyph's start, and one past the end gives nothing.
    EXPECT_EQ(w.field().character_index_for_point({(y.x + end.x) / 2, y.y}), 3u);
    EXPECT_EQ(w.field().character_index_for_point({(clef.x + y.x) / 2, y.y}), 1u);
    EXPECT_FALSE(w.field().character_index_for_point({end.x + 2, y.y}));

    const ui::Bounds element = *w.field().last_bounds();
    // Units 1 to 3 are the clef, bytes 1 to 5, so the rectangle runs from its left edge to that of
    // y, at the full height of the element passed in.
    const auto rect = w.field().bounds_for_range({1, 3}, element);
    ASSERT_TRUE(rect);
    EXPECT_FLOAT_EQ(rect->x, clef.x);
    EXPECT_FLOAT_EQ(rect->right(), y.x);
    EXPECT_EQ(rect->height, element.height);
}

}  // namespace
}  // namespace quillora::desktop
