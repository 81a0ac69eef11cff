/*
 * Runs tables of cases through is_blank_text and OpKind::is_valid, then checks a few names that
 * operations and show settings report. Blankness is tested first because the validity table leans
 * on it: a show key or title made of Unicode white space is refused, while setting keys, publisher
 * ids and sessions need only be non-empty. The cases are built from plain values and share no
 * state, so a row can be added or moved freely. Each failure prints the text or label of its row.
 */
#include "quillora/sync/op.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ops.hpp"

namespace quillora::sync {
namespace {

using testing::episode;
using testing::position;

// The inputs are raw UTF-8 bytes, so the function has to decode multi-byte sequences instead of
// testing single chars. For example, C2 A0 is white space as a pair, but E2 80 without its third
// byte is no character at all and must count as text.
TEST(BlankText, IsEmptyOrOnlyUnicodeWhiteSpace) {
    struct Case {
        const char* text;
        bool blank;
    };
    const Case cases[] = {
        {"", true},
        {"   ", true},
        {"\t\n\v\f\r", true},
        {"\xC2\x85", true},                  // U+0085
        {"\xC2\xA0", true},                  // no-break space
        {"\xE1\x9A\x80", true},              // U+1680
        {"\xE2\x80\x80\xE2\x80\x8A", true},  // U+2000, U+200A
        {"\xE2\x80\xA8\xE2\x80\xA9", true},  // line and paragraph separators
        {"\xE2\x80\xAF\xE2\x81\x9F", true},  // U+202F, U+205F
        {"\xE3\x80\x80", true},              // ideographic space
        {"\xE2\x80\x8B", false},             // zero-width space is not White_Space
        {" a ", false},
        {"\xC2\xA0x\xC2\xA0", false},
        {"\xE2\x80", false},  // a cut-off sequence is not blank
    };
    // The text is printed between quotes because many rows would otherwise show up as nothing in
    // the failure output.
    for (const auto& c : cases)
        EXPECT_EQ(is_blank_text(c.text), c.blank) << '"' << c.text << '"';
}

// The auto parameter makes this a function template, so one helper wraps each alternative of
// ShowSetting, from SkipIntroSeconds to Pinned.
ShowSetting setting(auto kind) {
    return ShowSetting{kind};
}

// Each invalid row breaks one rule and keeps its other fields acceptable, so that a wrong result
// points to that rule.
TEST(OpKind, Validity) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    const auto ep = episode("s1", "p1");
    // Session and speed are the two things that vary here, so a refused checkpoint must be due to
    // one of them. The lambda holds ep by reference and is usable only while the test body runs.
    const auto checkpoint = [&](std::string session, double speed) {
        return OpKind::Checkpoint{ep, std::move(session), std::nullopt, false, 0, speed};
    };
    // The show key is fixed to a valid one, which leaves the setting to decide the result. The row
    // about a blank show therefore builds its SetShowSetting directly.
    const auto show_setting = [](ShowSetting s) { return OpKind::SetShowSetting{"s1", s}; };
    using S = ShowSetting;

    struct Case {
        const char* what;
        OpKind kind;
        bool valid;
    };
    // Ranges include their ends: speed runs from 0.5 to 3, an intro may last 600 but not 601, and
    // an episode limit runs from 1 to 50. NaN needs its own rows, since each ordered comparison
    // with it is false and a check written as "too low or too high" would let it through. A
    // position needs at least one level and a last digit other than 0, though inner digits may be
    // 0. Dots are not judged, so even an empty device with number 0 passes.
    const Case cases[] = {
        {"subscribe", {OpKind::Subscribe{"s1", "News"}}, true},
        {"blank title", {OpKind::Subscribe{"s1", "   "}}, false},
        {"spaced title", {OpKind::Subscribe{"s1", " N "}}, true},
        {"no-break space show", {OpKind::Unsubscribe{"\xC2\xA0"}}, false},
        {"ideographic space show", {OpKind::Subscribe{"\xE3\x80\x80", "t"}}, false},
        {"zero-width space show", {OpKind::Unsubscribe{"\xE2\x80\x8B"}}, true},
        {"setting key of one space", {OpKind::SetSetting{" ", std::nullopt}}, true},
        {"empty setting key", {OpKind::SetSetting{"", "x"}}, false},
        {"publisher id of one space", {OpKind::SetPlayed{episode("s1", " "), true}}, true},
        {"empty publisher id", {OpKind::SetPlayed{episode("s1", ""), true}}, false},
        {"blank show of saved", {OpKind::SetSaved{episode(" ", "p1"), true}}, false},
        {"empty publisher id of current", {OpKind::SetCurrent{episode("s1", ""), true}}, false},
        {"speed 0.5", {checkpoint("x1", 0.5)}, true},
        {"speed 3", {checkpoint("x1", 3.0)}, true},
        {"speed 0.49", {checkpoint("x1", 0.49)}, false},
        {"speed 3.01", {checkpoint("x1", 3.01)}, false},
        {"speed NaN", {checkpoint("x1", nan)}, false},
        {"speed infinite", {checkpoint("x1", inf)}, false},
        {"empty session", {checkpoint("", 1.0)}, false},
        {"session of one space", {checkpoint(" ", 1.0)}, true},
        {"intro 600", {show_setting(setting(S::SkipIntroSeconds{600}))}, true},
        {"intro 601", {show_setting(setting(S::SkipIntroSeconds{601}))}, false},
        {"outro 601", {show_setting(setting(S::SkipOutroSeconds{601}))}, false},
        {"limit 0", {show_setting(setting(S::EpisodeLimit{0}))}, false},
        {"limit 1", {show_setting(setting(S::EpisodeLimit{1}))}, true},
        {"limit 50", {show_setting(setting(S::EpisodeLimit{50}))}, true},
        {"limit 51", {show_setting(setting(S::EpisodeLimit{51}))}, false},
        {"speed none", {show_setting(setting(S::PlaybackSpeed{}))}, true},
        {"show speed 3.5", {show_setting(setting(S::PlaybackSpeed{3.5}))}, false},
        {"show speed NaN", {show_setting(setting(S::PlaybackSpeed{nan}))}, false},
        {"follow true", {show_setting(setting(S::Follow{true}))}, true},
        {"blank show of setting", {OpKind::SetShowSetting{"", setting(S::Pinned{true})}}, false},
        {"queue_add one level", {OpKind::QueueAdd{ep, position({{65536, "d1"}})}}, true},
        {"queue_add empty position", {OpKind::QueueAdd{ep, Position{}}}, false},
        {"queue_add last digit 0", {OpKind::QueueAdd{ep, position({{5, "d1"}, {0, "d2"}})}}, false},
        {"queue_add inner digit 0", {OpKind::QueueAdd{ep, position({{0, "d1"}, {7, "d2"}})}}, true},
        {"queue_add empty publisher",
         {OpKind::QueueAdd{episode("s1", ""), position({{1, "d"}})}},
         false},
        {"queue_move", {OpKind::QueueMove{Dot{"", 0}, position({{1, "d1"}})}}, true},
        {"queue_move last digit 0",
         {OpKind::QueueMove{Dot{"d1", 1}, position({{0, "d1"}})}},
         false},
        {"queue_remove of any dot", {OpKind::QueueRemove{Dot{"never", 99}}}, true},
    };
    // EXPECT_EQ lets the loop go on after a failure, so one run reports each wrong row by its
    // label.
    for (const auto& c : cases)
        EXPECT_EQ(c.kind.is_valid(), c.valid) << c.what;
}

// Covers the naming helpers for set and cleared values alike. A cleared setting still knows its
// field and name but holds no value, and a default-built QueueRemove is enough for type_name,
// which depends on the kind of operation and not on its contents.
TEST(ShowSetting, NamesFollowTheFieldNumbering) {
    EXPECT_EQ(ShowSetting::cleared(ShowSettingField::SortOldestFirst).name(), "sort_oldest_first");
    EXPECT_EQ(ShowSetting{ShowSetting::EpisodeLimit{3}}.field(), ShowSettingField::EpisodeLimit);
    EXPECT_FALSE(ShowSetting::cleared(ShowSettingField::Pinned).has_value());
    EXPECT_EQ(OpKind{OpKind::QueueRemove{}}.type_name(), "queue_remove");
}

}  // namespace
}  // namespace quillora::sync
