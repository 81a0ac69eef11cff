/*
 * Checks that an operation survives writing and reading on two paths: as text, through op_to_json
 * and read_op_json, and as a value, through op_to_value and read_op_value. The tests build input
 * from the shared `envelope` and an entry of `kinds`, read it with read_text or read_values, and
 * compare the result with the canonical text or the expected operation. The paths differ on
 * failure: the text reader returns an error, while the array reader skips the element and counts
 * it.
 */
#include "quillora/sync/op_json.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quillora/sync/json_value.hpp"
#include "quillora/sync/json_writer.hpp"

namespace quillora::sync {
namespace {

// Left open after "kind":, so callers append a kind and the closing "}". Tests pick entries of
// `kinds` by index, for example 7 for the full checkpoint, so new entries belong at the end.
const std::string envelope =
    R"({"schema_version":1,"id":"u1","device":"d1","seq":7,"context":{"d1":6,"d2":3},"wall_time_ms":9000,"kind":)";

// The "kind" of every variant as written.
const char* const kinds[] = {
    R"({"type":"subscribe","show":"s1","title":"t2"})",
    R"({"type":"unsubscribe","show":"s1"})",
    R"({"type":"set_show_setting","show":"s1","setting":{"field":"skip_intro_seconds","value":30}})",
    R"({"type":"set_setting","key":"k1","value":"t1"})",
    R"({"type":"set_saved","episode":{"show":"s1","publisher_id":"p1"},"saved":true})",
    R"({"type":"set_current","episode":{"show":"s1","publisher_id":"p1"},"current":false})",
    R"({"type":"set_played","episode":{"show":"s1","publisher_id":"p1"},"played":true})",
    R"({"type":"checkpoint","episode":{"show":"s1","publisher_id":"p1"},"session":"x1","generation":{"device":"d2","seq":3},"start":false,"position_ms":2500,"speed":1.25})",
    R"({"type":"queue_add","episode":{"show":"s1","publisher_id":"p1"},"position":[{"digit":65536,"device":"d1"}]})",
    R"({"type":"queue_move","entry":{"device":"d1","seq":5},"position":[{"digit":32768,"device":"d2"}]})",
    R"({"type":"queue_remove","entry":{"device":"d1","seq":5}})",
    R"({"type":"set_setting","key":"k1","value":null})",
    R"({"type":"checkpoint","episode":{"show":"s1","publisher_id":"p1"},"session":"x1","generation":null,"start":true,"position_ms":0,"speed":2.0})",
};

// Returns a value and so cannot use ASSERT, which needs a void function. A failed read is recorded
// as a test failure and an empty Op goes back to the caller.
Op read_text(const std::string& text) {
    auto op = read_op_json(text);
    EXPECT_TRUE(op) << text << "\n" << op.error().to_string();
    return op ? *op : Op{};
}

// `array_text` must be a JSON array; callers put brackets around even a single operation. Text
// that does not parse fails the test, unlike an element that parses but is no operation, which
// shows up in `skipped`.
PulledOps read_values(const std::string& array_text) {
    auto parsed = base::json::parse_json(array_text);
    EXPECT_TRUE(parsed) << parsed.error().to_string();
    if (!parsed) return {};
    const auto& elements = parsed->get_ref<const base::json::Value::array_t&>();
    return read_op_value(elements);
}

// Byte equality works because the entries of `kinds` are already in the writer's form: its field
// order, no spaces, null for an empty value and 2.0 for a whole speed.
TEST(OpJson, EveryKindRoundTripsByteForByte) {
    for (const char* kind : kinds) {
        const std::string text = envelope + kind + "}";
        const Op from_text = read_text(text);
        EXPECT_EQ(op_to_json(from_text), text);
        EXPECT_EQ(base::json::json_value_text(op_to_value(from_text)), text) << "value builder";

        const PulledOps pulled = read_values("[" + text + "]");
        ASSERT_EQ(pulled.ops.size(), 1u) << text;
        EXPECT_EQ(pulled.ops[0], from_text);
    }
}

TEST(OpJson, ReadsEveryEnvelopeAndKindField) {
    const Op op = read_text(envelope + kinds[7] + "}");
    EXPECT_EQ(op.schema_version, 1u);
    EXPECT_EQ(op.id, "u1");
    EXPECT_EQ(op.dot(), (Dot{"d1", 7}));
    EXPECT_EQ(op.context, (VersionVector{{"d1", 6}, {"d2", 3}}));
    EXPECT_EQ(op.wall_time_ms, 9000u);
    const auto& checkpoint = std::get<OpKind::Checkpoint>(op.kind.change);
    EXPECT_EQ(checkpoint.episode, (EpisodeKey{"s1", "p1"}));
    EXPECT_EQ(checkpoint.generation, (Dot{"d2", 3}));
    EXPECT_EQ(checkpoint.position_ms, 2500u);
    EXPECT_EQ(checkpoint.speed, 1.25);
}

// Each form holds the same checkpoint, so writing it back must give the one canonical text:
// unknown keys are gone, fields return to their order and array forms become objects.
TEST(OpJson, KeysInAnyOrderExtraKeysAndArrayForms) {
    const std::string canonical = envelope + kinds[7] + "}";
    const char* const forms[] = {
        // Reversed envelope, "type" last, unknown keys of any value at both levels.
        R"({"kind":{"speed":1.25,"position_ms":2500,"start":false,"generation":{"seq":3,"device":"d2"},"session":"x1","episode":["s1","p1"],"note":[1,{"x":null}],"type":"checkpoint"},"wall_time_ms":9000,"extra":{"a":[true]},"context":{"d2":3,"d1":6},"seq":7,"device":"d1","id":"u1","schema_version":1})",
        // Array forms of the envelope and of the kind.
        R"([1,"u1","d1",7,{"d1":6,"d2":3},9000,["checkpoint",{"show":"s1","publisher_id":"p1"},"x1",["d2",3],false,2500,1.25]])",
        // White space between tokens.
        " {\n\t\"schema_version\" : 1 , "
        "\"id\":\"u1\",\"device\":\"d1\",\"seq\":7,\"context\":{\"d1\":6,\"d2\":3},"
        "\"wall_time_ms\":9000,\"kind\":{\"type\":\"checkpoint\",\"episode\":{\"show\":\"s1\","
        "\"publisher_id\":"
        "\"p1\"},\"session\":\"x1\",\"generation\":{\"device\":\"d2\",\"seq\":3},\"start\":false,"
        "\"position_ms\":2500,\"speed\":1.25} }\r\n",
    };
    for (const char* form : forms) {
        EXPECT_EQ(op_to_json(read_text(form)), canonical) << form;
        const PulledOps pulled = read_values(std::string("[") + form + "]");
        ASSERT_EQ(pulled.ops.size(), 1u) << form;
        EXPECT_EQ(op_to_json(pulled.ops[0]), canonical);
    }
}

// The object form may omit `value` and `generation`. Both are written back as null, so the output
// equals entries 11 and 12 of `kinds` rather than the input, and the speed 2 returns as 2.0.
TEST(OpJson, OptionalValuesMayBeLeftOut) {
    const Op setting = read_text(envelope + R"({"type":"set_setting","key":"k1"}})");
    EXPECT_EQ(std::get<OpKind::SetSetting>(setting.kind.change).value, std::nullopt);
    EXPECT_EQ(op_to_json(setting), envelope + kinds[11] + "}");

    const Op checkpoint = read_text(
        envelope +
        R"({"type":"checkpoint","episode":{"show":"s1","publisher_id":"p1"},"session":"x1","start":true,"position_ms":0,"speed":2}})");
    EXPECT_EQ(op_to_json(checkpoint), envelope + kinds[12] + "}");

    // The array form needs every field, the optional ones included.
    auto short_array = read_op_json(R"([1,"u1","d1",7,{},9000,["set_setting","k1"]])");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(short_array.error().message(),
              "invalid length 1, expected struct variant OpKind::SetSetting with 2 elements at "
              "line 1 column 43");
}

TEST(OpJson, EmptyContextIsAnEmptyObject) {
    const std::string text =
        R"({"schema_version":1,"id":"u1","device":"d1","seq":1,"context":{},"wall_time_ms":0,"kind":{"type":"unsubscribe","show":"s1"}})";
    const Op op = read_text(text);
    EXPECT_TRUE(op.context.empty());
    EXPECT_EQ(op_to_json(op), text);
}

// Writing an infinite speed reports nothing. The loss shows on reading, as an error from text and
// as one skipped element from a pulled array.
TEST(OpJson, NonFiniteSpeedIsWrittenAsNullWhichNoReaderTakesBack) {
    Op op = read_text(envelope + kinds[7] + "}");
    std::get<OpKind::Checkpoint>(op.kind.change).speed = std::numeric_limits<double>::infinity();
    const std::string text = op_to_json(op);
    EXPECT_NE(text.find(R"("speed":null})"), std::string::npos);
    EXPECT_EQ(base::json::json_value_text(op_to_value(op)), text);

    auto back = read_op_json(text);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message().substr(0, 40), "invalid type: null, expected f64 at line");
    EXPECT_EQ(read_values("[" + text + "]").skipped, 1u);
}

// Doubles in exponent form ("1e63", never the JSON library's own "1e+63") are the same in the
// text and in the value form, and read back from either.
TEST(OpJson, DoublesInExponentFormWriteAlikeAsTextAndAsValue) {
    // The ends of the range are included: 1.7976931348623157e308 is the largest finite double and
    // 5e-324 the smallest above zero. The operations are compared with == after reading, so the
    // written digits must identify the double exactly.
    const double values[] = {1e16,          1e63, -1.5e300, 1.7976931348623157e308,
                             1.23456789e28, 1e-7, 5e-324};
    for (const double value : values) {
        Op checkpoint = read_text(envelope + kinds[7] + "}");
        std::get<OpKind::Checkpoint>(checkpoint.kind.change).speed = value;
        Op setting = read_text(envelope + kinds[2] + "}");
        std::get<OpKind::SetShowSetting>(setting.kind.change).setting =
            ShowSetting{ShowSetting::PlaybackSpeed{value}};
        // A speed is written in two places, a checkpoint's own field and a setting nested in its
        // kind, and both must use the same format.
        for (const Op& op : {checkpoint, setting}) {
            const std::string text = op_to_json(op);
            EXPECT_NE(text.find(base::json::format_f64(value)), std::string::npos) << text;
            EXPECT_EQ(text.find("e+"), std::string::npos) << text;
            EXPECT_EQ(base::json::json_value_text(op_to_value(op)), text);
            EXPECT_EQ(read_text(text), op) << text;
            const PulledOps pulled = read_values("[" + text + "]");
            ASSERT_EQ(pulled.ops.size(), 1u) << text;
            EXPECT_EQ(pulled.ops[0], op) << text;
        }
    }
}

// The context's devices may come in any order; a repeated one keeps its later counter.
TEST(OpJson, ContextReadsInAnyOrder) {
    // `d1` comes first with 2 and last with 9, and 9 must win. Between them the loop adds e2000
    // down to e10, 1991 devices in falling order.
    std::string context = R"({"d3":1,"d1":2)";
    VersionVector expected{{"d1", 9}, {"d2", 4}, {"d3", 1}};
    for (int d = 2000; d >= 10; --d) {
        context += fmt::format(R"(,"e{}":{})", d, d);
        expected.set(fmt::format("e{}", d), static_cast<std::uint64_t>(d));
    }
    context += R"(,"d2":4,"d1":9})";
    const std::string text = R"({"schema_version":1,"id":"u1","device":"d1","seq":1,"context":)" +
                             context +
                             R"(,"wall_time_ms":0,"kind":{"type":"unsubscribe","show":"s1"}})";
    const Op from_text = read_text(text);
    EXPECT_EQ(from_text.context, expected);
    const PulledOps pulled = read_values("[" + text + "]");
    ASSERT_EQ(pulled.ops.size(), 1u);
    EXPECT_EQ(pulled.ops[0].context, expected);
    // Written back, as text or as a value, the devices are in order.
    const std::string written = op_to_json(from_text);
    // The order is by text and not by number: e100 comes right after e10, ahead of e11.
    EXPECT_NE(written.find(R"("context":{"d1":9,"d2":4,"d3":1,"e10":10,"e100":100,)"),
              std::string::npos)
        << written;
    EXPECT_EQ(base::json::json_value_text(op_to_value(from_text)), written);
}

// Exponents at the ends of a 64-bit integer: far too small reads as zero, far too large is
// refused.
TEST(OpJson, ExtremeExponentsOfTheSpeed) {
    const std::string at = envelope + kinds[7] + "}";
    const auto with_speed = [&](std::string_view speed) {
        std::string text = at;
        return text.replace(text.find("1.25"), 4, speed);
    };
    // The exponent is the smallest 64-bit integer. The two digits after the point shift it two
    // further down, to -9223372036854775810, which no longer fits in 64 bits.
    const Op tiny = read_text(with_speed("0.01e-9223372036854775808"));
    EXPECT_EQ(std::get<OpKind::Checkpoint>(tiny.kind.change).speed, 0.0);
    auto huge = read_op_json(with_speed("1e9223372036854775807"));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message().substr(0, 27), "number out of range at line");
    // The value path refuses the number while parsing, before there is an operation to skip.
    auto parsed = base::json::parse_json(with_speed("1e9223372036854775807"));
    ASSERT_FALSE(parsed);
}

// Version 2 reads like version 1, so judging a version is left to the caller. The number still has
// to fit u32: 4294967296 is 2^32, and column 28 is its last digit.
TEST(OpJson, SchemaVersionIsCarriedNotJudged) {
    std::string two = envelope + kinds[1] + "}";
    two.replace(two.find("\"schema_version\":1"), 18, "\"schema_version\":2");
    EXPECT_EQ(read_text(two).schema_version, 2u);

    std::string wide = two;
    wide.replace(wide.find("\"schema_version\":2"), 18, "\"schema_version\":4294967296");
    auto refused = read_op_json(wide);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 28");
}

TEST(OpJson, PulledOperationsThatDoNotReadAreSkippedAndCounted) {
    const std::string first = envelope + kinds[0] + "}";
    const std::string second = envelope + kinds[10] + "}";
    // 5 and {"kind":1} are valid JSON but do not read as operations. They must not stop the array:
    // the operations around them are kept in order.
    const PulledOps pulled = read_values("[" + first + ",5,{\"kind\":1}," + second + "]");
    ASSERT_EQ(pulled.ops.size(), 2u);
    EXPECT_EQ(op_to_json(pulled.ops[0]), first);
    EXPECT_EQ(op_to_json(pulled.ops[1]), second);
    EXPECT_EQ(pulled.skipped, 2u);
}

TEST(OpJson, StoredTextCarriesEachVariantNameAsWritten) {
    // The store finds checkpoint rows by a text match before reading them.
    for (const char* kind : kinds) {
        const Op op = read_text(envelope + kind + "}");
        // The match relies on the compact form, with no space after the colon, and on type_name()
        // giving the written name. The closing quote keeps a name from matching a longer one that
        // starts with it.
        const std::string needle = "\"type\":\"" + std::string(op.kind.type_name()) + "\"";
        EXPECT_NE(op_to_json(op).find(needle), std::string::npos);
    }
}

}  // namespace
}  // namespace quillora::sync
