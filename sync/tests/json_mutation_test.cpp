// Seeded random mutations of valid texts: every reader must answer each with a value or a clean
// error, and whatever reads must write a text that reads back to the same text.

#include <gtest/gtest.h>

#include <random>

#include "quillora/sync/json_value.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::sync {
namespace {

// Two states and seven operations, with one of each in the compact form that writes records as
// arrays. Each mutated text goes to both the state and the operation reader, so a fixture of one
// kind also tests how the other reader refuses it.
const char* const fixtures[] = {
    R"({"version":{"d1":3,"d2":4},"shows":{"s1":{"unsubscribed":{"d3":1},"subscribes":[{"stamp":{"rank":1,"device":"d1","seq":1},"context":{},"title":"News"}],"settings":{"playback_speed":{"stamp":{"rank":5,"device":"d1","seq":3},"value":{"field":"playback_speed","value":1.5}},"next_episode_mode":{"stamp":{"rank":5,"device":"d1","seq":3},"value":{"field":"next_episode_mode","value":"queue"}}}}},"episodes":[[{"show":"s1","publisher_id":"p1"},{"saved":null,"current":null,"played":{"stamp":{"rank":3,"device":"d2","seq":1},"value":true},"sessions":[]}],[{"show":"s1","publisher_id":"p2"},{"saved":{"stamp":{"rank":6,"device":"d2","seq":3},"value":{"saved":true,"wall_time_ms":9000}},"current":null,"played":null,"sessions":[[{"device":"d2","session":"x1"},{"stamp":{"rank":4,"device":"d2","seq":2},"position_ms":120000,"speed":1.25,"wall_time_ms":5000}]]}]],"queue":{"entries":[[{"device":"d1","seq":2},{"episode":{"show":"s1","publisher_id":"p2"},"position":{"stamp":{"rank":2,"device":"d1","seq":2},"value":[{"digit":65536,"device":"d1"}]}}]],"removed":[{"device":"d1","seq":1}]},"settings":{"next_episode_mode":{"stamp":{"rank":7,"device":"d2","seq":4},"value":"same_podcast"}}})",
    R"([{"d1":1},{},[[["s1","p1"],[null,{"stamp":[1,"d1",1],"value":false},null,[]]]],[[],[]],{"k":{"stamp":[1,"d1",1]}}])",
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{"d1":6,"d2":3},"wall_time_ms":9000,"kind":{"type":"subscribe","show":"s1","title":"t2"}})",
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{"d1":6},"wall_time_ms":9000,"kind":{"type":"set_show_setting","show":"s1","setting":{"field":"skip_intro_seconds","value":30}}})",
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{},"wall_time_ms":9000,"kind":{"type":"set_setting","key":"k1","value":null}})",
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{},"wall_time_ms":9000,"kind":{"type":"set_played","episode":{"show":"s1","publisher_id":"p1"},"played":true}})",
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{},"wall_time_ms":9000,"kind":{"type":"checkpoint","episode":{"show":"s1","publisher_id":"p1"},"session":"x1","generation":{"device":"d2","seq":3},"start":false,"position_ms":2500,"speed":1.25}})",
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{},"wall_time_ms":9000,"kind":{"type":"queue_move","entry":{"device":"d1","seq":5},"position":[{"digit":32768,"device":"d2"}]}})",
    R"([1,"u1","d1",7,{"d1":6,"d2":3},9000,["set_show_setting","s1",[3,{"same_podcast":null}]]])",
};

// Fragments that mutations insert: tokens, escapes, numbers at the edges, deep nesting.
const char* const fragments[] = {
    "null",
    "[]",
    "{}",
    "\"x\"",
    ",",
    ":",
    "-1",
    "1e999",
    "-0",
    "4294967296",
    "18446744073709551616",
    "\"\\ud800\"",
    "\"\\u00e9\"",
    "\xFF",
    "[[[[[[[[",
    "}}}}",
    "\"field\":\"pinned\",",
    "\"value\":",
    "\"type\":\"queue_remove\",",
    "1.5",
    "true",
};

// Applies one to three edits to its own copy of the text. Later edits work on the result of
// earlier ones, so damage can pile up in one place.
std::string mutate(std::string text, std::mt19937& random) {
    const int mutations = 1 + static_cast<int>(random() % 3);
    // An empty text has to end the loop, because the modulo below would divide by zero.
    for (int m = 0; m < mutations && !text.empty(); ++m) {
        const std::size_t at = random() % text.size();
        switch (random() % 5) {
            case 0: {
                // Seven times in eight the new byte is one that JSON syntax uses, which keeps many
                // texts close to valid; otherwise it is any byte, zero and invalid UTF-8 included.
                static const std::string chars = "{}[],:\" \\0123456789-.eEtrufalsn";
                text[at] = random() % 8 ? chars[random() % chars.size()]
                                        : static_cast<char>(random() % 256);
                break;
            }
            case 1:
                text.erase(at, 1 + random() % 8);
                break;
            case 2: {
                // Up to 24 bytes are copied out before the insert shifts the text. The target may
                // equal the size, which appends. This is how repeated members and elements arise.
                const std::string copied = text.substr(at, 1 + random() % 24);
                text.insert(random() % (text.size() + 1), copied);
                break;
            }
            case 3:
                text.insert(at, fragments[random() % std::size(fragments)]);
                break;
            default: {
                // Swap two bytes of the text.
                const std::size_t other = random() % text.size();
                std::swap(text[at], text[other]);
            }
        }
    }
    return text;
}

// Whatever reads must write a text that reads back and writes the same text.
void check_stable_state(const State& state) {
    const std::string written = write_state_json(state);
    auto again = read_state_json(written);
    ASSERT_TRUE(again) << again.error().to_string() << "\n" << written;
    EXPECT_EQ(write_state_json(*again), written);
}

void check_stable_op(const Op& op) {
    const std::string written = op_to_json(op);
    auto again = read_op_json(written);
    // A speed that is not finite is written as null, which no reader takes back.
    const auto* checkpoint = std::get_if<OpKind::Checkpoint>(&op.kind.change);
    if (checkpoint && !std::isfinite(checkpoint->speed)) return;
    ASSERT_TRUE(again) << again.error().to_string() << "\n" << written;
    EXPECT_EQ(op_to_json(*again), written);
    // The direct writer and the route through a Value must give the same bytes, so a change to one
    // format has to be made in both.
    EXPECT_EQ(base::json::json_value_text(op_to_value(op)), written);
}

TEST(JsonMutation, EveryMutatedTextReadsOrFailsCleanly) {
    std::mt19937 random(20240611);
    // Counts texts read as a state and texts read as an operation, over 9 fixtures with 800 rounds
    // each.
    std::size_t read_any = 0;
    for (const char* fixture : fixtures) {
        for (int round = 0; round < 800; ++round) {
            const std::string text = mutate(fixture, random);

            if (auto state = read_state_json(text)) {
                ++read_any;
                check_stable_state(*state);
            } else {
                // A refused state text must say where it failed, so each error from this reader
                // needs a line in its message.
                EXPECT_NE(state.error().message().find(" at line "), std::string::npos);
            }
            if (auto op = read_op_json(text)) {
                ++read_any;
                check_stable_op(*op);
            }
            auto value = base::json::parse_json(text);
            // Text that isn't JSON has no Value to go on with; the two readers above have already
            // had their turn at it.
            if (!value) continue;
            const std::string value_text = base::json::json_value_text(*value);
            auto reparsed = base::json::parse_json(value_text);
            ASSERT_TRUE(reparsed) << value_text;
            // Compared with the first output and not with `text`, whose spacing need not survive
            // parsing.
            EXPECT_EQ(base::json::json_value_text(*reparsed), value_text);
            if (auto op = read_op_from_value(*value)) check_stable_op(*op);
            // The members around the mutated value are well formed, so whether the snapshot reads
            // depends on its state. This takes the state through the Value reader, where
            // read_state_json() took it as text.
            base::json::Value snapshot = base::json::Value::object();
            snapshot["schema_version"] = 1U;
            snapshot["cursor"] = 1U;
            snapshot["state"] = *value;
            if (auto read = read_snapshot(snapshot)) check_stable_state(read->state);
            // A failed ASSERT in a helper returns from that helper alone, so the test has to check
            // for it to stop here.
            if (HasFatalFailure()) return;
        }
    }
    // The mutations must leave enough texts readable for the round trips to mean something.
    EXPECT_GT(read_any, 100u);
}

}  // namespace
}  // namespace quillora::sync
