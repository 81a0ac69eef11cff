// Seeded random mutations of handoff state replies: every mutated text must read as a state or
// give a clean error, never a crash, a hang or a leak (the sanitizer build runs this too).

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quillora/base/testing/mutation.hpp"
#include "quillora/core/sync_client/handoff.hpp"

namespace quillora::core::sync_client::handoff {
namespace {

bool shown_safely(const Device& device) {
    for (unsigned char c : device.name) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return device.name.size() <= 200 * 4;
}

TEST(HandoffStateMutation, GivesAStateOrAnError) {
    const std::string episode =
        R"({"id":"e1","identity":"https://example.com/feed\u001eguid-1","title":"One"})";
    const std::vector<std::string> seeds = {
        R"({"now_playing":{"episode":)" + episode +
            R"(,"device":{"kind":"phone","id":"d2","name":"Phone","current":false},)"
            R"("session_id":"s1","position_ms":1500,"speed":1.25,"status":"playing",)"
            R"("updated_at_ms":99},"pause_request":{"episode":)" +
            episode +
            R"(,"by_device":{"id":"d3","name":"Tablet","current":false},"session_id":"s0",)"
            R"("created_at_ms":7,"expires_at_ms":8}})",
        R"([[["e1","i","t"],["k","d","n",true],"s",1,1.0,"recent",2],null])",
        "{}",
    };
    const std::vector<std::string> tokens = {
        "{",
        "}",
        "[",
        "]",
        ",",
        ":",
        "\"",
        "null",
        "true",
        "-1",
        "1.0",
        "1e400",
        "-0",
        "18446744073709551616",
        "\\u0000",
        "\\ud800",
        "\\u001e",
        "\"name\":",
        "\"now_playing\":",
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["
        "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[",
    };
    std::mt19937_64 random(29);
    int read = 0;
    for (int i = 0; i < 6000; ++i) {
        const std::string text = base::testing::mutate(seeds[i % seeds.size()], tokens, random);
        const auto state = read_state(text);
        if (!state) {
            EXPECT_FALSE(state.error().to_string().empty());
            continue;
        }
        ++read;
        if (state->now_playing) {
            EXPECT_TRUE(shown_safely(state->now_playing->device)) << text;
        }
        if (state->pause_request) {
            EXPECT_TRUE(shown_safely(state->pause_request->by_device)) << text;
        }
    }
    // The mutations keep some replies readable, so both paths are exercised.
    EXPECT_GT(read, 0);
}

}  // namespace
}  // namespace quillora::core::sync_client::handoff
