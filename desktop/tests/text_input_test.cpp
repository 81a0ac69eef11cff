/*
 * Runs a text field through Field, without a window, and checks the text, cursor, selection,
 * history, clipboard and events that come out. A test mostly sets the scene with with(), which
 * places text and cursor and then empties the event list, and goes on with run(), which hands the
 * named action the fixture's own clipboard. type() sends one code point per call, which lets the
 * undo tests see how single insertions join into steps. Offsets count UTF-8 bytes except in a
 * Utf16Range.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text_input_fixture.hpp"

namespace quillora::desktop {
namespace {

using testing::Field;
namespace a = text_input;

// ---- motion and deletion by character cluster ----

// Each text is "x", one cluster of several code points, then "y".
struct ClusterCase {
    const char* name;
    std::string text;
    std::size_t cluster_end;  // the cluster is [1, cluster_end)
};

// The ends count UTF-8 bytes: the family is three emoji of 4 bytes and two joiners of 3, 18 in
// all, so after the one-byte x it ends at 19.
const ClusterCase cluster_cases[] = {
    {"combining accent", "xe\u0301y", 4},
    {"emoji with skin tone", "x\U0001F44D\U0001F3FDy", 9},
    {"zwj family", "x\U0001F469\u200D\U0001F469\u200D\U0001F467y", 19},
    {"surrogate pair", "x\U0001D11Ey", 5},
    {"flag", "x\U0001F1EB\U0001F1F7y", 9},
};

TEST(TextInputClusters, MotionAndDeletionStepOverWholeClusters) {
    for (const ClusterCase& c : cluster_cases) {
        SCOPED_TRACE(c.name);
        Field f;
        f.with(c.text, 1);
        f.run(a::Right);
        EXPECT_EQ(f.input->cursor_offset(), c.cluster_end);
        f.run(a::Left);
        EXPECT_EQ(f.input->cursor_offset(), 1u);
        f.run(a::SelectRight);
        EXPECT_EQ(f.input->selected_range(), (ByteRange{1, c.cluster_end}));

        f.with(c.text, c.cluster_end);
        f.run(a::Backspace);
        EXPECT_EQ(f.input->text(), "xy");
        EXPECT_EQ(f.input->cursor_offset(), 1u);

        f.with(c.text, 1);
        f.run(a::Delete);
        EXPECT_EQ(f.input->text(), "xy");
        EXPECT_EQ(f.input->cursor_offset(), 1u);
    }
}

TEST(TextInputClusters, DeletionAtTheEndsDoesNothing) {
    for (const auto& [cursor, action] : {std::pair<std::size_t, const char*>{0, a::Backspace},
                                         std::pair<std::size_t, const char*>{2, a::Delete}}) {
        SCOPED_TRACE(action);
        Field f;
        f.with("ab", cursor);
        // with() clears the events but not the redraw count, so the test compares against the
        // count after the set-up.
        const int redraws = f.redraws;
        // An action with nothing to delete still reports itself handled, yet leaves no event, no
        // undo step and no redraw behind.
        EXPECT_TRUE(f.run(action));
        EXPECT_EQ(f.input->text(), "ab");
        EXPECT_TRUE(f.events.empty());
        EXPECT_TRUE(f.input->undo_stack().empty());
        EXPECT_EQ(f.redraws, redraws);
    }
}

// ---- word motion ----

struct WordCase {
    const char* text;
    std::size_t from;
    const char* action;
    std::size_t expected;
};

// In "hello, world" the comma is byte 5, the space 6 and the second word 7 to 12. From 5 a move
// right passes both separators and ends at 12; from 7 a move left passes them and ends at 0.
// Underscores and digits belong to a word, an emoji does not, so the last case runs over emoji and
// space to the start of "hi".
const WordCase word_cases[] = {
    {"hello, world", 12, a::WordLeft, 7},
    {"hello, world", 0, a::WordRight, 5},
    {"hello, world", 5, a::WordRight, 12},
    {"hello, world", 7, a::WordLeft, 0},
    {"a...b", 1, a::WordRight, 5},
    {"(quoted)", 0, a::WordRight, 7},
    {"foo_bar42 x", 0, a::WordRight, 9},
    {"  ", 2, a::WordLeft, 0},
    {"  ", 0, a::WordRight, 2},
    {"\u65E5\u672C\u8A9E \u30C6", 0, a::WordRight, 9},
    // A combining mark that is no letter ends the word inside its cluster: the cursor goes to
    // the cluster's end (or start), never between the letter and its accent.
    {"cafe\u0301 x", 0, a::WordRight, 6},
    {"x e\u0301\u0301", 7, a::WordLeft, 2},
    {"hi \U0001F44D\U0001F3FD", 11, a::WordLeft, 0},
};

TEST(TextInputWords, WordMotionSkipsPunctuationBeforeAWordNeverAfter) {
    for (const WordCase& c : word_cases) {
        SCOPED_TRACE(std::string(c.text) + " " + c.action + " from " + std::to_string(c.from));
        Field f;
        f.with(c.text, c.from);
        f.run(c.action);
        EXPECT_EQ(f.input->cursor_offset(), c.expected);
    }
}

TEST(TextInputWords, WordDeletionAndSelection) {
    Field f;
    f.with("ab  cd");
    // The cursor is at the end, so only "cd" goes and both spaces stay; deleting right from 2
    // below takes the spaces along with the word.
    f.run(a::DeleteWordLeft);
    EXPECT_EQ(f.input->text(), "ab  ");
    f.with("ab  cd", 2);
    f.run(a::DeleteWordRight);
    EXPECT_EQ(f.input->text(), "ab");

    f.with("one two", 4);
    f.run(a::SelectWordRight);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{4, 7}));
    f.with("one two", 4);
    f.run(a::SelectWordLeft);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{0, 4}));
    EXPECT_TRUE(f.input->selection_reversed());
}

TEST(TextInputWords, MaskedFieldTreatsTheSecretAsOneWord) {
    Field f(true);
    f.with("pass word", 5);
    f.run(a::WordLeft);
    EXPECT_EQ(f.input->cursor_offset(), 0u);
    // From 0 a plain field would stop at 4, before the space. Here the cursor goes on to 9, the
    // end, so the motion does not give away where the secret has a space.
    f.run(a::WordRight);
    EXPECT_EQ(f.input->cursor_offset(), 9u);
    f.with("pass word", 3);
    f.run(a::DeleteWordRight);
    EXPECT_EQ(f.input->text(), "pas");
    f.run(a::DeleteWordLeft);
    EXPECT_EQ(f.input->text(), "");
}

// ---- selection ----

TEST(TextInputSelection, SelectAllSelectLeftAndCollapsing) {
    Field f;
    f.with("");
    f.run(a::SelectAll);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{0, 0}));

    f.with("abc");
    f.run(a::SelectAll);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{0, 3}));
    EXPECT_EQ(f.input->cursor_offset(), 3u);

    // The anchor is 3, the end, and the cursor moves: to 1 after two steps left, then back to 2,
    // which shrinks the selection from its lower end.
    f.with("abc");
    f.run(a::SelectLeft);
    f.run(a::SelectLeft);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{1, 3}));
    EXPECT_EQ(f.input->cursor_offset(), 1u);
    f.run(a::SelectRight);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{2, 3}));
    EXPECT_EQ(f.input->cursor_offset(), 2u);

    f.with("abcd", 1);
    f.run(a::SelectRight);
    f.run(a::SelectRight);
    // With 1 to 3 selected, Left only collapses to the start, 1; it does not go one further to 0.
    // Right below collapses to 3 in the same way, not to 4.
    f.run(a::Left);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{1, 1}));
    f.input->select_to(3);
    f.run(a::Right);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{3, 3}));

    f.run(a::Home);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{0, 0}));
    f.run(a::End);
    EXPECT_EQ(f.input->selected_range(), (ByteRange{4, 4}));
}

// ---- undo and redo ----

TEST(TextInputUndo, TypingRunsEndAtWhiteSpace) {
    Field f;
    f.type("ab cd");
    // The steps are "ab", the space and "cd": white space closes the run before it and does not
    // join the letters after it.
    EXPECT_EQ(f.input->undo_stack().size(), 3u);
    ASSERT_TRUE(f.run(a::Undo));
    EXPECT_EQ(f.input->text(), "ab ");
    ASSERT_TRUE(f.run(a::Undo));
    EXPECT_EQ(f.input->text(), "ab");
    ASSERT_TRUE(f.run(a::Undo));
    EXPECT_EQ(f.input->text(), "");
    EXPECT_FALSE(f.run(a::Undo));

    ASSERT_TRUE(f.run(a::Redo));
    EXPECT_EQ(f.input->text(), "ab");
    EXPECT_EQ(f.input->selected_range(), (ByteRange{2, 2}));
}

TEST(TextInputUndo, MotionsDoNotEndATypingRunButMovingAwayDoes) {
    Field f;
    f.type("ab");
    f.run(a::Left);
    f.run(a::Right);
    // The two moves brought the cursor back to where the last insertion ended, so "c" joins that
    // run. In g the cursor stays at 1 and "c" opens a second step.
    f.type("c");
    EXPECT_EQ(f.input->undo_stack().size(), 1u);

    Field g;
    g.type("ab");
    g.run(a::Left);
    g.type("c");
    EXPECT_EQ(g.input->text(), "acb");
    EXPECT_EQ(g.input->undo_stack().size(), 2u);
}

TEST(TextInputUndo, EachDeletionReplacementAndSpacedPasteIsItsOwnStep) {
    Field f;
    f.type("abc");
    f.run(a::Backspace);
    f.run(a::Backspace);
    EXPECT_EQ(f.input->undo_stack().size(), 3u);

    // A paste without white space continues the typing run; one with a space does not.
    Field g;
    g.type("ab");
    g.clipboard.content = "cd";
    g.run(a::Paste);
    EXPECT_EQ(g.input->undo_stack().size(), 1u);
    g.clipboard.content = "e f";
    g.run(a::Paste);
    EXPECT_EQ(g.input->undo_stack().size(), 2u);
    g.run(a::SelectAll);
    g.type("z");
    EXPECT_EQ(g.input->undo_stack().size(), 3u);
}

TEST(TextInputUndo, HistoryKeepsTheNewestHundredSteps) {
    Field f;
    // Each round adds two steps, the letter and the space, so 300 are recorded and the oldest 200
    // dropped. The text of those 200 can no longer be undone and remains at the end.
    for (int i = 0; i < 150; ++i)
        f.type("w ");
    EXPECT_EQ(f.input->undo_stack().size(), TextInput::undo_limit);
    int undone = 0;
    while (f.run(a::Undo))
        ++undone;
    EXPECT_EQ(undone, 100);
    EXPECT_FALSE(f.input->text().empty());
    EXPECT_EQ(f.input->redo_stack().size(), 100u);
}

TEST(TextInputUndo, ACompositionIsOneStepAndRecordedEditsEmptyRedo) {
    Field f;
    f.type("ab");
    f.run(a::Undo);
    ASSERT_EQ(f.input->redo_stack().size(), 1u);
    f.type("x");
    EXPECT_TRUE(f.input->redo_stack().empty());

    // Only the composition's start records a step; its changes and its commit do not.
    Field g;
    g.type("ab ");
    const std::size_t steps = g.input->undo_stack().size();
    g.input->replace_and_mark_text_in_range(std::nullopt, "k", std::nullopt);
    // With no range given, the call replaces the marked text, so "ka" takes the place of "k"
    // instead of following it, and the commit then replaces "ka".
    g.input->replace_and_mark_text_in_range(std::nullopt, "ka", std::nullopt);
    g.input->replace_text_in_range(std::nullopt, "\u304B");
    EXPECT_EQ(g.input->text(), "ab \u304B");
    EXPECT_EQ(g.input->undo_stack().size(), steps + 1);
    g.run(a::Undo);
    EXPECT_EQ(g.input->text(), "ab ");

    // A deletion during a composition removes the composed text, recording nothing.
    g.input->replace_and_mark_text_in_range(std::nullopt, "ka", std::nullopt);
    // Counted after the composition began, because its start has already recorded a step; the
    // Backspace must add none, and it removes both letters, not just the last.
    const std::size_t composing = g.input->undo_stack().size();
    g.run(a::Backspace);
    EXPECT_EQ(g.input->text(), "ab ");
    EXPECT_FALSE(g.input->marked_range());
    EXPECT_EQ(g.input->undo_stack().size(), composing);
}

TEST(TextInputUndo, SetTextForgetsTheHistory) {
    Field f;
    f.type("abc");
    f.run(a::Undo);
    f.input->set_text("new");
    EXPECT_EQ(f.input->selected_range(), (ByteRange{3, 3}));
    EXPECT_FALSE(f.run(a::Undo));
    EXPECT_FALSE(f.run(a::Redo));
}

// ---- clipboard ----

TEST(TextInputClipboard, CopyCutAndPaste) {
    Field f;
    f.with("hello");
    EXPECT_FALSE(f.run(a::Copy));  // nothing selected: declined
    EXPECT_TRUE(f.run(a::Cut));    // nothing selected: nothing, but handled
    EXPECT_EQ(f.input->text(), "hello");
    EXPECT_FALSE(f.clipboard.content);

    f.input->select_to(2);
    EXPECT_TRUE(f.run(a::Copy));
    EXPECT_EQ(f.clipboard.content, "llo");
    f.with("hello", 1);
    f.input->select_to(4);
    f.run(a::Cut);
    EXPECT_EQ(f.clipboard.content, "ell");
    EXPECT_EQ(f.input->text(), "ho");

    // Each line feed turns into one space while the carriage return is kept, so CR LF ends up as a
    // carriage return and a space. The insertion goes in at 1, where the cut left the cursor.
    f.clipboard.content = "a\r\nb\nc";
    f.run(a::Paste);
    EXPECT_EQ(f.input->text(), "ha\r b co");

    // An empty clipboard text still replaces the selection; no text at all does nothing.
    f.run(a::SelectAll);
    f.clipboard.content = "";
    f.run(a::Paste);
    EXPECT_EQ(f.input->text(), "");
    f.with("keep");
    f.run(a::SelectAll);
    f.clipboard.content.reset();
    f.run(a::Paste);
    EXPECT_EQ(f.input->text(), "keep");
    EXPECT_TRUE(f.events.empty());
}

TEST(TextInputClipboard, SecretIsNeverCopiedOrCutButCanBePasted) {
    Field f(true);
    f.with("secret");
    f.run(a::SelectAll);
    // Copy declines as it does with no selection, while Cut counts as handled; neither touches the
    // text or the clipboard.
    EXPECT_FALSE(f.run(a::Copy));
    EXPECT_TRUE(f.run(a::Cut));
    EXPECT_EQ(f.input->text(), "secret");
    EXPECT_FALSE(f.clipboard.content);

    f.clipboard.content = "pasted";
    f.run(a::Paste);
    EXPECT_EQ(f.input->text(), "pasted");
}

// ---- events ----

TEST(TextInputEvents, ChangedSubmittedAndCancelled) {
    Field f;
    f.input->set_text("x");
    f.type("y");
    f.run(a::Undo);
    EXPECT_EQ(f.events, (std::vector{TextInputEvent::Changed, TextInputEvent::Changed,
                                     TextInputEvent::Changed}));
    f.events.clear();
    f.run(a::Submit);
    f.run(a::Cancel);
    f.run(a::Left);
    EXPECT_EQ(f.events, (std::vector{TextInputEvent::Submitted, TextInputEvent::Cancelled}));
    EXPECT_EQ(f.input->text(), "x");
}

TEST(TextInputEvents, ASubscriberThatEditsSeesItsEventAfterTheCurrentOne) {
    Field f;
    std::vector<std::string> seen;
    auto token = f.input->subscribe([&](TextInputEvent e) {
        // Taken before the edit below, so each entry is the text at the time of that event:
        // "query" for the submission, "" for the change it causes.
        seen.push_back(f.input->text());
        if (e == TextInputEvent::Submitted) f.input->set_text("");
    });
    f.with("query");
    // with() empties the fixture's own list only; this subscriber has also seen the change it
    // made.
    seen.clear();
    f.run(a::Submit);
    EXPECT_EQ(seen, (std::vector<std::string>{"query", ""}));
    EXPECT_EQ(f.events, (std::vector{TextInputEvent::Submitted, TextInputEvent::Changed}));

    token.reset();
    f.type("z");
    EXPECT_EQ(seen.size(), 2u);
}

TEST(TextInputEvents, SubmittingASecretLeavesNoCopiesInTheHistory) {
    Field f(true);
    f.type("hunter 2");
    // Backspace and undo leave entries on both stacks, without which the checks after the
    // submission would pass for nothing; the text is whole again.
    f.run(a::Backspace);
    f.run(a::Undo);
    ASSERT_FALSE(f.input->undo_stack().empty());
    ASSERT_FALSE(f.input->redo_stack().empty());
    f.run(a::Submit);
    EXPECT_TRUE(f.input->undo_stack().empty());
    EXPECT_TRUE(f.input->redo_stack().empty());
    EXPECT_EQ(f.input->text(), "hunter 2");
    EXPECT_FALSE(f.run(a::Undo));
}

// ---- UTF-16 at the platform's interface ----

TEST(TextInputUtf16, ConversionsAtCharacterBoundaries) {
    Field f;
    f.with("a\U0001D11Eb\u00E9");  // bytes: a 0, clef 1..5, b 5, é 6..8
    EXPECT_EQ(f.input->offset_from_utf16({0, 1}), (ByteRange{0, 1}));
    EXPECT_EQ(f.input->offset_from_utf16({2, 3}), (ByteRange{5, 5}));  // inside the pair: its end
    EXPECT_EQ(f.input->offset_from_utf16({3, 5}), (ByteRange{5, 8}));
    // In UTF-16 the clef takes units 1 and 2, b is 3 and é is 4. The end 99 is past the text and
    // clamps to its length, 8.
    EXPECT_EQ(f.input->offset_from_utf16({4, 99}), (ByteRange{6, 8}));
    EXPECT_EQ(f.input->offset_to_utf16({1, 5}), (ui::Utf16Range{1, 3}));
    EXPECT_EQ(f.input->offset_to_utf16({6, 8}), (ui::Utf16Range{4, 5}));

    Field empty;
    EXPECT_EQ(empty.input->offset_from_utf16({3, 7}), (ByteRange{0, 0}));
}

TEST(TextInputUtf16, InvalidUtf8IsStoredAsReplacementCharacters) {
    Field f;
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    f.with(
        "a\xFF"
        "b");
    EXPECT_EQ(f.input->text(), "a\uFFFDb");
    f.input->replace_text_in_range(std::nullopt, "\xC3");
    EXPECT_EQ(f.input->text(), "a\uFFFDb\uFFFD");
}

}  // namespace
}  // namespace quillora::desktop
