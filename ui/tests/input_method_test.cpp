/*
 * Drives an input method against a text field in a test window and checks both what the field ends
 * up holding and what the window reports back. A fixture paints one frame and focuses the field,
 * so each test starts ready to compose. Calls on the window then reach the field as mark, replace
 * or unmark calls, which the field records in its log in order. Positions count UTF-16 units, not
 * bytes or characters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_field.hpp"
#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::LambdaView;
using testing::TestField;

// A field at (10, 10), 200 by 20, holding "ab" with the cursor at its end, focused.
struct Composer {
    FocusHandle root_handle, field_handle;
    std::shared_ptr<TestField> field = std::make_shared<TestField>();
    // Declared last so that it is destroyed first: its view reads the handles and the field above
    // through `this`. For the same reason a Composer must stay at the address where it was built.
    std::unique_ptr<TestWindow> window;

    explicit Composer(QString text = "ab", bool sensitive = false) {
        field->text = text;
        const auto end = static_cast<std::size_t>(text.size());
        field->selection = {{end, end}, false};
        field->sensitive = sensitive;
        field->origin = {10, 10};
        window =
            std::make_unique<TestWindow>(std::make_shared<LambdaView>([this] {
                                             return div()
                                                 .size_full()
                                                 .p(10)
                                                 .track_focus(root_handle)
                                                 .child(div()
                                                            .id("field")
                                                            .w(200)
                                                            .h(20)
                                                            .track_focus(field_handle)
                                                            .handle_input(field_handle, field));
                                         }),
                                         Size{400, 100});
        window->frame();
        field_handle.focus(window->window());
    }
};

TEST(InputMethod, PreeditThenCommitReachTheFieldInUtf16Ranges) {
    Composer c;
    // U+1D11E lies outside the Basic Multilingual Plane: two UTF-16 units.
    c.window->ime_preedit("𝄞");
    EXPECT_EQ(c.field->utf8(), "ab𝄞");
    // The composition starts at the old cursor, 2, and the clef takes two units. With no cursor
    // given, the cursor goes to the end of the composition, 4.
    EXPECT_EQ(c.field->marked, (Utf16Range{2, 4}));
    EXPECT_EQ(c.field->selection.range, (Utf16Range{4, 4}));

    // The composition grows, with the cursor inside it after the first character.
    c.window->ime_preedit("𝄞中", 2);
    // The new composition replaces the old one instead of following it: 2 + 2 + 1 = 5. The cursor
    // argument counts from the start of the composition, so 2 becomes 4 in the field.
    EXPECT_EQ(c.field->marked, (Utf16Range{2, 5}));
    EXPECT_EQ(c.field->selection.range, (Utf16Range{4, 4}));

    // The input method sees the text without the composition, the cursor where it starts.
    InputMethodState state = c.window->input_method_state();
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.surrounding_text, "ab");
    EXPECT_EQ(state.cursor, 2);
    EXPECT_FALSE(state.sensitive);

    c.window->ime_commit("𝄞中");
    EXPECT_EQ(c.field->utf8(), "ab𝄞中");
    EXPECT_FALSE(c.field->marked);
    EXPECT_EQ(c.field->selection.range, (Utf16Range{5, 5}));
    // "none" says that no explicit range is replaced. The selection is relative to the composed
    // text, which is why it reads 2..2 while the field's own cursor stood at 4.
    EXPECT_EQ(c.field->log, (std::vector<std::string>{
                                "mark none \"𝄞\" selecting 2..2",
                                "mark none \"𝄞中\" selecting 2..2",
                                "replace none \"𝄞中\"",
                            }));

    state = c.window->input_method_state();
    EXPECT_EQ(state.surrounding_text, "ab𝄞中");
    EXPECT_EQ(state.cursor, 5);
    EXPECT_EQ(state.anchor, 5);
    // The cursor after five units of 8 pixels, from the field's left edge.
    EXPECT_EQ(state.cursor_rectangle, (Bounds{50, 10, 0, 20}));
}

TEST(InputMethod, AnEmptyPreeditTakesTheCompositionAway) {
    Composer c;
    c.window->ime_preedit("かな");
    c.window->ime_preedit("");
    EXPECT_EQ(c.field->utf8(), "ab");
    EXPECT_FALSE(c.field->marked);
    EXPECT_EQ(c.field->log.back(), "mark none \"\" selecting none");
}

TEST(InputMethod, ACommitCanReplaceAStretchBeforeTheCursor) {
    Composer plain("hello");
    // The offset counts from the cursor and the second number is a length: from 5, -2 gives 3, and
    // two units make 3..5.
    plain.window->ime_replace("p", -2, 2);
    EXPECT_EQ(plain.field->utf8(), "help");
    EXPECT_EQ(plain.field->log, std::vector<std::string>{"replace 3..5 \"p\""});

    // While composing, the stretch is counted from the composition, which goes first.
    Composer composing("ab");
    composing.window->ime_preedit("cd");
    // Dropping "cd" leaves "ab" with the cursor at 2; one unit back is 1..2, the "b", which "Z"
    // replaces.
    composing.window->ime_replace("Z", -1, 1);
    EXPECT_EQ(composing.field->utf8(), "aZ");
    EXPECT_FALSE(composing.field->marked);
}

TEST(InputMethod, ASecretFieldTellsThePlatformItIsSensitive) {
    Composer c("pw", true);
    const InputMethodState state = c.window->input_method_state();
    EXPECT_TRUE(state.enabled);
    EXPECT_TRUE(state.sensitive);
    // The field holds "pw" with its cursor at 2, yet neither the text nor the position is handed
    // out.
    EXPECT_EQ(state.surrounding_text, "");
    EXPECT_EQ(state.cursor, 0);

    // Without a focused field the input method is off.
    c.window->window().focus(c.root_handle);
    EXPECT_FALSE(c.window->input_method_state().enabled);
}

TEST(InputMethod, LeavingTheFieldEndsTheCompositionAndKeepsItsText) {
    Composer c;
    c.window->ime_preedit("ka");
    c.root_handle.focus(c.window->window());
    EXPECT_EQ(c.field->utf8(), "abka");
    EXPECT_FALSE(c.field->marked);
    // The composition ends with an unmark, not a replace, so the text already in the field is
    // simply kept.
    EXPECT_EQ(c.field->log.back(), "unmark");
}

TEST(InputMethod, TheCharacterAtAPoint) {
    Composer c("abcdef");
    // One pixel into the fourth character, which has index 3.
    EXPECT_EQ(c.window->input_method_index_at({10 + 8 * 3 + 1, 15}), 3);
    // The six characters end at 10 + 8 * 6 = 58, so x = 66 lies past the text and gives -1 rather
    // than the nearest index.
    EXPECT_EQ(c.window->input_method_index_at({10 + 8 * 7, 15}), -1);
}

}  // namespace
}  // namespace quillora::ui
