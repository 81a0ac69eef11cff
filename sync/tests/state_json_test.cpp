/*
 * Checks that a State survives the trip to JSON text and back, and that malformed input is refused
 * with an exact message. One library text serves as the base, and other inputs are often made by
 * replacing a fragment of it, so a change to that text can affect many cases. Reading is lenient
 * about order and unknown keys, while writing has one fixed form. The last tests cover snapshots,
 * which are read from an already parsed JSON value instead of from text, and this changes how
 * repeated keys and error places behave.
 */
#include "quillora/sync/state_json.hpp"

#include <gtest/gtest.h>

#include "quillora/sync/json_value.hpp"

namespace quillora::sync {
namespace {

// A small library: d1 subscribed to s1 and queued p2; d2 marked p1 played and listened to p2;
// d1 set the show's speed; d2 saved p2 and set a library setting.
const std::string library =
    R"({"version":{"d1":3,"d2":4},)"
    R"("shows":{"s1":{"unsubscribed":{},"subscribes":[{"stamp":{"rank":1,"device":"d1","seq":1},"context":{},"title":"News"}],"settings":{"playback_speed":{"stamp":{"rank":5,"device":"d1","seq":3},"value":{"field":"playback_speed","value":1.5}}}}},)"
    R"("episodes":[[{"show":"s1","publisher_id":"p1"},{"saved":null,"current":null,"played":{"stamp":{"rank":3,"device":"d2","seq":1},"value":true},"sessions":[]}],[{"show":"s1","publisher_id":"p2"},{"saved":{"stamp":{"rank":6,"device":"d2","seq":3},"value":{"saved":true,"wall_time_ms":9000}},"current":null,"played":null,"sessions":[[{"device":"d2","session":"x1"},{"stamp":{"rank":4,"device":"d2","seq":2},"position_ms":120000,"speed":1.25,"wall_time_ms":5000}]]}]],)"
    R"("queue":{"entries":[[{"device":"d1","seq":2},{"episode":{"show":"s1","publisher_id":"p2"},"position":{"stamp":{"rank":2,"device":"d1","seq":2},"value":[{"digit":65536,"device":"d1"}]}}]],"removed":[]},)"
    R"("settings":{"next_episode_mode":{"stamp":{"rank":7,"device":"d2","seq":4},"value":"same_podcast"}}})";

// Members are in the writer's order and without spaces, because this text is compared byte for
// byte.
const std::string empty_text =
    R"({"version":{},"shows":{},"episodes":[],"queue":{"entries":[],"removed":[]},"settings":{}})";

// For input that must be readable. A failure is recorded with its message and an empty state is
// returned, so the calling test runs on and may report further failures.
State read(const std::string& text) {
    auto state = read_state_json(text);
    EXPECT_TRUE(state) << state.error().to_string();
    return state ? *state : State{};
}

// Returns the word "read" when reading succeeds, which matches none of the expected messages and
// so makes an unexpected success show up as a failed comparison.
std::string error_of(const std::string& text) {
    auto state = read_state_json(text);
    return state ? "read" : state.error().message();
}

// The small library with one part of its text replaced.
std::string library_with(std::string_view from, std::string_view to) {
    std::string text = library;
    // Finds the first match only, so a fragment that occurs more than once must be extended until
    // its first match is the intended place.
    const auto at = text.find(from);
    // This expectation does not stop the function. When the fragment is missing, replace() is then
    // called with npos and throws std::out_of_range, so a stale fragment cannot slip by as an
    // unchanged library.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(StateJson, SmallLibraryRoundTripsByteForByte) {
    const State state = read(library);
    // Works as an exact comparison because the library text is already in the form the writer
    // produces. The checks below then make sure the values landed in the right members, which a
    // round trip alone would not show.
    EXPECT_EQ(write_state_json(state), library);
    EXPECT_EQ(state.version, (VersionVector{{"d1", 3}, {"d2", 4}}));
    EXPECT_EQ(state.subscriptions(),
              (std::vector<std::pair<ShowKey, std::string>>{{"s1", "News"}}));
    EXPECT_TRUE(state.is_played({"s1", "p1"}));
    EXPECT_EQ(state.queue().size(), 1u);
    EXPECT_EQ(state.settings.at("next_episode_mode").value, "same_podcast");
}

TEST(StateJson, EmptyState) {
    EXPECT_EQ(write_state_json(State{}), empty_text);
    EXPECT_EQ(read(empty_text), State{});
    // A record may also be given as an array of its members in their fixed order: version, shows,
    // episodes, queue, settings.
    EXPECT_EQ(read(R"([{},{},[],{"entries":[],"removed":[]},{}])"), State{});
    EXPECT_EQ(
        write_state_json(read(
            R"({"note":[1,2],"version":{},"shows":{},"episodes":[],"queue":{"entries":[],"removed":[]},"settings":{}})")),
        empty_text)
        << "unknown keys are skipped and not written back";
}

// Reading sorts and removes repeats, so the same content gives the same text however it arrived.
TEST(StateJson, MapsAreWrittenInKeyOrderWhateverTheInputOrder) {
    struct Case {
        const char* what;
        std::string input;
        std::string expected_part;
    };
    const std::string p1_pair =
        R"([{"show":"s1","publisher_id":"p1"},{"saved":null,"current":null,"played":null,"sessions":[]}])";
    const std::string p2_pair =
        R"([{"show":"s1","publisher_id":"p2"},{"saved":null,"current":null,"played":null,"sessions":[]}])";
    const std::string with_episodes =
        R"({"version":{},"shows":{},"episodes":[EPISODES],"queue":{"entries":[],"removed":[]},"settings":{}})";
    const auto episodes = [&](const std::string& list) {
        std::string text = with_episodes;
        // The 8 is the length of the placeholder word EPISODES.
        return text.replace(text.find("EPISODES"), 8, list);
    };
    const auto removed = [](const std::string& list) {
        return R"({"version":{},"shows":{},"episodes":[],"queue":{"entries":[],"removed":[)" +
               list + R"(]},"settings":{}})";
    };
    // Devices compare as bytes and sequence numbers as numbers. The dots d2:1, d1:10, d10:1, d1:9
    // therefore come out as d1:9, d1:10, d10:1, d2:1, with 9 before 10 but d10 before d2.
    const Case cases[] = {
        {"episodes out of order", episodes(p2_pair + "," + p1_pair), p1_pair + "," + p2_pair},
        {"repeated removed dots",
         removed(R"({"device":"d2","seq":3},{"device":"d1","seq":9},{"device":"d2","seq":3})"),
         R"("removed":[{"device":"d1","seq":9},{"device":"d2","seq":3}])"},
        {"numeric seq order, bytewise device order",
         removed(
             R"({"device":"d2","seq":1},{"device":"d1","seq":10},{"device":"d10","seq":1},{"device":"d1","seq":9})"),
         R"("removed":[{"device":"d1","seq":9},{"device":"d1","seq":10},{"device":"d10","seq":1},{"device":"d2","seq":1}])"},
        {"version devices", library_with(R"({"d1":3,"d2":4})", R"({"d2":4,"d1":3})"),
         R"({"d1":3,"d2":4})"},
    };
    for (const auto& c : cases) {
        const std::string written = write_state_json(read(c.input));
        // Looks for a fragment only, and prints the whole written text when it is absent.
        EXPECT_NE(written.find(c.expected_part), std::string::npos) << c.what << "\n" << written;
    }
}

TEST(StateJson, RepeatedKeysKeepTheLaterEntry) {
    // The episode key is written once as an object and once as an array, and both spellings must
    // lead to the same entry. Repeats are accepted here because these are maps; a repeated member
    // in a record such as a subscribe is an error instead.
    const std::string twice =
        R"({"version":{"d1":1,"d1":3},"shows":{},"episodes":[[{"show":"s1","publisher_id":"p1"},{"saved":null,"current":null,"played":null,"sessions":[]}],[["s1","p1"],{"saved":null,"current":{"stamp":{"rank":1,"device":"d1","seq":1},"value":true},"played":null,"sessions":[]}]],"queue":{"entries":[],"removed":[]},"settings":{}})";
    const State state = read(twice);
    EXPECT_EQ(state.version.get("d1"), 3u);
    ASSERT_EQ(state.episodes.size(), 1u);
    // The first entry had no current register, so a true value shows that the second one took its
    // place.
    EXPECT_EQ(state.current_flag({"s1", "p1"}), true);
}

TEST(StateJson, ShowSettingsFollowTheSettingNumbering) {
    const std::string setting =
        R"({"stamp":{"rank":1,"device":"d1","seq":1},"value":{"field":"FIELD","value":true}})";
    // Puts the same name into the register's own field member as the caller uses for its key, so
    // that the two agree.
    const auto reg = [&](const char* field) {
        std::string text = setting;
        return text.replace(text.find("FIELD"), 5, field);
    };
    // The input has pinned, follow, playback_speed and an alphabetical order would be follow,
    // pinned, playback_speed. The expected output matches neither, so it can only come from the
    // numbering of the fields.
    const std::string text =
        library_with(R"("settings":{"playback_speed")", R"("settings":{"pinned":)" + reg("pinned") +
                                                            R"(,"follow":)" + reg("follow") +
                                                            R"(,"playback_speed")");
    const std::string written = write_state_json(read(text));
    // The colon in the searched text matters: it finds the name used as a key and skips the same
    // name given as the value of a field member.
    const auto speed = written.find(R"("playback_speed":)");
    const auto follow = written.find(R"("follow":)");
    const auto pinned = written.find(R"("pinned":)");
    EXPECT_LT(speed, follow);
    EXPECT_LT(follow, pinned);
}

// The entry of rank 9 stands before that of rank 1 and stays there. Reading does not sort this
// list, unlike apply, which places subscribes by stamp.
TEST(StateJson, SubscribesKeepTheOrderRead) {
    const std::string text = library_with(
        R"("subscribes":[{"stamp":{"rank":1,"device":"d1","seq":1},"context":{},"title":"News"}])",
        R"("subscribes":[{"stamp":{"rank":9,"device":"d2","seq":1},"context":{},"title":"Late"},{"stamp":{"rank":1,"device":"d1","seq":1},"context":{},"title":"News"}])");
    EXPECT_EQ(write_state_json(read(text)), text);
}

TEST(StateJson, RegistersAndOptionalMembers) {
    // An episode of only its sessions has no registers set.
    const std::string only_sessions = library_with(
        R"({"saved":null,"current":null,"played":{"stamp":{"rank":3,"device":"d2","seq":1},"value":true},"sessions":[]})",
        R"({"sessions":[]})");
    // A register that is absent on input is written as an explicit null, so this text does not
    // come back as it was read.
    EXPECT_EQ(write_state_json(read(only_sessions)),
              library_with(R"("played":{"stamp":{"rank":3,"device":"d2","seq":1},"value":true})",
                           R"("played":null)"));

    // A library setting register without "value" reads as the cleared value.
    const State cleared =
        read(library_with(R"({"stamp":{"rank":7,"device":"d2","seq":4},"value":"same_podcast"})",
                          R"({"stamp":{"rank":7,"device":"d2","seq":4}})"));
    EXPECT_EQ(cleared.settings.at("next_episode_mode").value, std::nullopt);

    // The readers check no relation between members.
    const std::string unrelated =
        library_with(R"("removed":[])", R"("removed":[{"device":"d1","seq":2}])");
    // The removed dot d1:2 is also the key of the queued entry, and both are kept as they were.
    EXPECT_EQ(write_state_json(read(unrelated)), unrelated);
}

// The messages are compared word for word, so a change in wording breaks these cases even when the
// same input is still refused.
TEST(StateJson, ReadingErrors) {
    struct Case {
        const char* what;
        std::string input;
        std::string error;  // the message up to its place
    };
    // Registers of an episode may be left out, but its sessions may not. Likewise a true-or-false
    // register needs its value, although a library setting without one reads as cleared. In a pair
    // of three, the first two elements are read normally and the error arises at the third, hence
    // "trailing characters" and not a complaint about size.
    const Case cases[] = {
        {"no queue", R"({"version":{},"shows":{},"episodes":[],"settings":{}})",
         "missing field `queue`"},
        {"no sessions",
         library_with(R"("played":null,"sessions":[[{"device":"d2")",
                      R"("played":null,"nosessions":[[{"device":"d2")"),
         "missing field `sessions`"},
        {"bool register without value",
         library_with(R"("value":true},"sessions")", R"("other":true},"sessions")"),
         "missing field `value`"},
        {"null position register",
         library_with(
             R"("position":{"stamp":{"rank":2,"device":"d1","seq":2},"value":[{"digit":65536,"device":"d1"}]})",
             R"("position":null)"),
         "invalid type: null, expected struct Lww"},
        {"pair as an object",
         library_with(R"("sessions":[[{"device":"d2","session":"x1"},)",
                      R"("sessions":[{"key":{"device":"d2","session":"x1"},"value":)"),
         "invalid type: map, expected a tuple of size 2"},
        {"pair of three",
         library_with(R"("speed":1.25,"wall_time_ms":5000}]])",
                      R"("speed":1.25,"wall_time_ms":5000},7]])"),
         "trailing characters"},
        {"episodes as an object",
         R"({"version":{},"shows":{},"episodes":{},"queue":{"entries":[],"removed":[]},"settings":{}})",
         "invalid type: map, expected a sequence"},
        {"unknown show setting",
         library_with(R"("settings":{"playback_speed")", R"("settings":{"volume")"),
         "unknown variant `volume`, expected one of `playback_speed`, `skip_intro_seconds`, "
         "`skip_outro_seconds`, `next_episode_mode`, `follow`, `pinned`, `sort_oldest_first`, "
         "`episode_limit`"},
        {"null speed", library_with(R"("speed":1.25)", R"("speed":null)"),
         "invalid type: null, expected f64"},
        {"mode value as an empty object",
         library_with(R"({"field":"playback_speed","value":1.5})",
                      R"({"field":"next_episode_mode","value":{}})"),
         "expected value"},
        {"mode value as a number",
         library_with(R"({"field":"playback_speed","value":1.5})",
                      R"({"field":"next_episode_mode","value":1})"),
         "expected value"},
        {"empty text", "", "EOF while parsing a value"},
        {"only white space", " \n ", "EOF while parsing a value"},
        {"repeated key in a record",
         library_with(R"("title":"News")", R"("title":"News","title":"x")"),
         "duplicate field `title`"},
        {"trailing comma",
         library_with(R"("removed":[])", R"("removed":[{"device":"a","seq":1},])"),
         "trailing comma"},
        {"text after the state", library + " x", "trailing characters"},
    };
    for (const auto& c : cases) {
        const std::string message = error_of(c.input);
        // Cuts the message before its place, so the table need not hold line and column numbers.
        // Without a place, find() returns npos and substr() keeps the whole text, which is why the
        // next check asks for the place separately.
        EXPECT_EQ(message.substr(0, message.find(" at line ")), c.error) << c.what;
        EXPECT_NE(message.find(" at line "), std::string::npos) << c.what << ": " << message;
    }
}

// The rest argument carries on right after the state, so it has to bring any further members and
// the closing brace.
base::json::Value snapshot_value(const std::string& rest) {
    auto value = base::json::parse_json(R"({"cursor":42,"state":)" + library + rest);
    EXPECT_TRUE(value) << value.error().to_string();
    return value ? *value : base::json::Value{};
}

TEST(Snapshot, ReadsAParsedAnswer) {
    auto snapshot = read_snapshot(snapshot_value(R"(,"schema_version":1})"));
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->schema_version, 1u);
    EXPECT_EQ(snapshot->cursor, 42u);
    // The state took a detour through a generic JSON value, and must still give the original text,
    // including numbers such as 1.25 and 120000.
    EXPECT_EQ(write_state_json(snapshot->state), library);

    // Reading reports the schema version as it finds it and does not refuse values other than 1.
    for (const char* version : {"0", "2"}) {
        auto other =
            read_snapshot(snapshot_value(std::string(R"(,"schema_version":)") + version + "}"));
        ASSERT_TRUE(other) << version;
    }
}

// A negative integer has the right type but lies outside the range, so it is an invalid value,
// while a fraction and a string are invalid types. Quoted digits are not converted.
TEST(Snapshot, RefusesCursorsThatAreNotUnsigned) {
    struct Case {
        const char* cursor;
        const char* error;
    };
    for (const auto& c : {Case{"-1", "invalid value: integer `-1`, expected u64"},
                          Case{"1.5", "invalid type: floating point `1.5`, expected u64"},
                          Case{"\"42\"", "invalid type: string \"42\", expected u64"}}) {
        auto value = base::json::parse_json(std::string(R"({"schema_version":1,"state":)") +
                                            library + R"(,"cursor":)" + c.cursor + "}");
        ASSERT_TRUE(value);
        auto snapshot = read_snapshot(*value);
        ASSERT_FALSE(snapshot);
        // The whole message is compared here, with no place to cut off, because a parsed value no
        // longer carries line and column numbers.
        EXPECT_EQ(snapshot.error().message(), c.error);
    }
}

TEST(Snapshot, RepeatedKeysInTheAnswerKeepTheLaterValue) {
    // Parsing the answer whole keeps the later of two equal keys, so nothing is refused.
    const std::string state_text =
        library_with(R"("title":"News")", R"("title":"Old","title":"News")");
    auto value = base::json::parse_json(R"({"schema_version":1,"cursor":1,"cursor":42,"state":)" +
                                        state_text + "}");
    ASSERT_TRUE(value);
    auto snapshot = read_snapshot(*value);
    ASSERT_TRUE(snapshot) << snapshot.error().to_string();
    EXPECT_EQ(snapshot->cursor, 42u);
    // Equality with the library text shows that the title kept is "News", the later of the two.
    EXPECT_EQ(write_state_json(snapshot->state), library);
}

}  // namespace
}  // namespace quillora::sync
