/*
 * Checks the text that records are written as, and that both ways of writing agree. text_of writes
 * a record straight to text through write_json; the other way builds a value with to_json_value
 * and prints it with json_value_text. The tests compare the results with fixed strings or with
 * each other, so a change to the form in one writer has to be made in the other too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "ops.hpp"
#include "quillora/sync/json_value.hpp"
#include "quillora/sync/json_writer.hpp"

namespace quillora::sync::json {
namespace {

// The tests read and write through the strict JSON reader and writer of base.
using namespace base::json;

template <typename T>
std::string text_of(const T& record) {
    std::string out;
    write_json(out, record);
    return out;
}

TEST(JsonWrite, RecordsInDeclarationOrder) {
    using testing::episode;
    using testing::position;
    EXPECT_EQ(text_of(Dot{"d1", 5}), R"({"device":"d1","seq":5})");
    EXPECT_EQ(text_of(episode("s1", "p1")), R"({"show":"s1","publisher_id":"p1"})");
    EXPECT_EQ(text_of(SessionKey{"d1", "x1"}), R"({"device":"d1","session":"x1"})");
    EXPECT_EQ(text_of(Stamp{12, "d1", 5}), R"({"rank":12,"device":"d1","seq":5})");
    EXPECT_EQ(text_of(position({{65536, "d1"}, {32768, "d2"}})),
              R"([{"digit":65536,"device":"d1"},{"digit":32768,"device":"d2"}])");
    EXPECT_EQ(text_of(Position{}), "[]");
    // Given as d2, d1 and written as d1, d2: the order is by device, not by insertion.
    EXPECT_EQ(text_of(VersionVector{{"d2", 7}, {"d1", 5}}), R"({"d1":5,"d2":7})");
    EXPECT_EQ(text_of(VersionVector{}), "{}");
    EXPECT_EQ(text_of(Lww<bool>{{12, "d1", 5}, true}),
              R"({"stamp":{"rank":12,"device":"d1","seq":5},"value":true})");
    EXPECT_EQ(
        text_of(Lww<SavedValue>{{12, "d1", 5}, {true, 5000}}),
        R"({"stamp":{"rank":12,"device":"d1","seq":5},"value":{"saved":true,"wall_time_ms":5000}})");
    // An empty optional is written as null; the member is not left out.
    EXPECT_EQ(text_of(Lww<std::optional<std::string>>{{4, "d1", 2}, std::nullopt}),
              R"({"stamp":{"rank":4,"device":"d1","seq":2},"value":null})");
}

TEST(JsonWrite, ShowSettingsCarryTheirFieldAndValue) {
    using S = ShowSetting;
    struct Case {
        ShowSetting setting;
        const char* text;
    };
    // A whole speed keeps its fraction, 2.0 and not 2. Infinity, which JSON has no number for,
    // becomes null.
    const Case cases[] = {
        {{S::PlaybackSpeed{1.25}}, R"({"field":"playback_speed","value":1.25})"},
        {{S::PlaybackSpeed{2.0}}, R"({"field":"playback_speed","value":2.0})"},
        {{S::PlaybackSpeed{std::numeric_limits<double>::infinity()}},
         R"({"field":"playback_speed","value":null})"},
        {{S::NextEpisode{NextEpisodeMode::SamePodcast}},
         R"({"field":"next_episode_mode","value":"same_podcast"})"},
        {{S::SkipIntroSeconds{}}, R"({"field":"skip_intro_seconds","value":null})"},
        {{S::EpisodeLimit{50}}, R"({"field":"episode_limit","value":50})"},
        {{S::Pinned{true}}, R"({"field":"pinned","value":true})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of(c.setting), c.text);
        EXPECT_EQ(json_value_text(to_json_value(c.setting)), c.text) << "value builder";
    }
}

TEST(JsonWrite, BuiltValuesWriteLikeTheTextWriters) {
    using testing::position;
    const VersionVector vector{{"b", 2}, {"a", 1}};
    EXPECT_EQ(json_value_text(to_json_value(vector)), text_of(vector));
    EXPECT_EQ(json_value_text(to_json_value(Dot{"d\"1", 5})), text_of(Dot{"d\"1", 5}));
    // 4294967295 is the largest u32, so a digit squeezed through a signed 32-bit integer would
    // show.
    const Position place = position({{1, "a"}, {4294967295U, "b"}});
    EXPECT_EQ(json_value_text(to_json_value(place)), text_of(place));

    // Members stay in insertion order; signed and floating values keep their forms.
    Value body = Value::object();
    // `z` is added first and stays ahead of `a`, unlike the sorted devices of a version vector.
    body["z"] = -3;
    body["a"] = 0.5;
    body["list"] = Value::array({nullptr, true, "x"});
    body["speed"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(json_value_text(body), R"({"z":-3,"a":0.5,"list":[null,true,"x"],"speed":null})");
}

}  // namespace
}  // namespace quillora::sync::json
