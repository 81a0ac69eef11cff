// The reading rules shared by every record, and where the three sources differ: a stored text,
// a parsed server answer, and the collected fields of an operation kind (stored or pulled).

#include <gtest/gtest.h>

#include "quillora/sync/json_value.hpp"
#include "quillora/sync/json_writer.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::sync::json {
namespace {

// The tests read and write through the strict JSON reader and writer of base.
using namespace base::json;

std::string without_place(const std::string& message) {
    return message.substr(0, message.find(" at line "));
}

// "ok <canonical text>" or the error message without its place.
template <typename T>
std::string outcome(const Status& status, const T& record) {
    if (!status) return without_place(status.error().message());
    std::string text = "ok ";
    write_json(text, record);
    return text;
}

// Reads a T straight from the text. finish() runs after a successful read only, so the first error
// is the one reported.
template <typename T>
std::string from_text(const std::string& input) {
    TextReader reader(input);
    T record{};
    Status status = read_json(reader, record);
    if (status) status = reader.finish();
    return outcome(status, record);
}

// Parses the whole text into a value first and then reads the T out of it. The prefix "parse: "
// keeps a text that is not JSON from passing for an error of the record reader.
template <typename T>
std::string from_value(const std::string& input) {
    auto value = parse_json(input);
    if (!value) return "parse: " + value.error().message();
    ValueReader reader(*value);
    T record{};
    return outcome(read_json(reader, record), record);
}

// An operation whose kind carries the record; the kind puts it in place of RECORD.
std::string op_around(const char* kind, const std::string& record) {
    std::string text =
        std::string(
            R"({"schema_version":1,"id":"u","device":"d","seq":1,"context":{},"wall_time_ms":0,"kind":)") +
        kind + "}";
    // `kind` must contain RECORD, because replace throws std::out_of_range when find gives npos.
    // The envelope has no such word, so the first hit is the one in `kind`.
    return text.replace(text.find("RECORD"), 6, record);
}

// Picks the tested record back out of the operation. The general template has no body, so a new
// record type needs a specialization here and in kind_around, and both must use the same kind:
// std::get throws when the operation holds another one. The reference points into `op`.
template <typename T>
const T& record_in(const Op& op);
template <>
const Dot& record_in(const Op& op) {
    return std::get<OpKind::QueueRemove>(op.kind.change).entry;
}
template <>
const ShowSetting& record_in(const Op& op) {
    return std::get<OpKind::SetShowSetting>(op.kind.change).setting;
}
template <>
const Position& record_in(const Op& op) {
    return std::get<OpKind::QueueMove>(op.kind.change).position;
}

template <typename T>
const char* kind_around();
template <>
const char* kind_around<Dot>() {
    return R"({"type":"queue_remove","entry":RECORD})";
}
template <>
const char* kind_around<ShowSetting>() {
    return R"({"type":"set_show_setting","show":"s","setting":RECORD})";
}
template <>
const char* kind_around<Position>() {
    return R"({"type":"queue_move","entry":["d",1],"position":RECORD})";
}

// Embeds the record in a kind and reads the whole operation from text, so the record comes from
// the kind's collected fields rather than straight from the reader. Some messages change because
// of that.
template <typename T>
std::string from_stored_kind(const std::string& input) {
    auto op = read_op_json(op_around(kind_around<T>(), input));
    if (!op) return without_place(op.error().message());
    return outcome(Status{}, record_in<T>(*op));
}

// The same operation read out of a parsed value. The message is returned uncut, so a place in it
// would make the row fail.
template <typename T>
std::string from_pulled_kind(const std::string& input) {
    auto value = parse_json(op_around(kind_around<T>(), input));
    if (!value) return "parse: " + value.error().message();
    auto op = read_op_from_value(*value);
    if (!op) return op.error().message();
    return outcome(Status{}, record_in<T>(*op));
}

// One input and what each source makes of it: `ok` or the exact message without its place.
struct Row {
    const char* input;
    const char* text;    // from stored text
    const char* value;   // from a parsed answer
    const char* stored;  // among a stored operation kind's fields
    const char* pulled;  // among a pulled operation kind's fields
};

// Marks a cell that must read. check_rows compares the pointer and not the characters, so rows
// have to use this constant and not a literal "ok" of their own.
constexpr const char* ok = "ok";

// Cells marked `ok` are compared with one another, the rest with their expected message. A row
// therefore does not say which record was read, just that the sources agree on it.
template <typename T>
void check_rows(std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        const std::string results[] = {from_text<T>(row.input), from_value<T>(row.input),
                                       from_stored_kind<T>(row.input),
                                       from_pulled_kind<T>(row.input)};
        const char* const expected[] = {row.text, row.value, row.stored, row.pulled};
        const char* const sources[] = {"text", "value", "stored kind", "pulled kind"};
        std::string read_as;
        for (int i = 0; i < 4; ++i) {
            if (expected[i] == ok) {
                // A failed assertion returns from check_rows, so the rows after it do not run.
                ASSERT_EQ(results[i].substr(0, 3), "ok ")
                    << row.input << " from " << sources[i] << ": " << results[i];
                // Every source that reads the input reads the same record.
                if (read_as.empty()) read_as = results[i];
                EXPECT_EQ(results[i], read_as) << row.input << " from " << sources[i];
            } else {
                EXPECT_EQ(results[i], expected[i]) << row.input << " from " << sources[i];
            }
        }
    }
}

// The sources part in two places. A repeated `device` is an error when the fields come from text,
// but parsing into a value has already dropped the earlier one, so the value and the pulled kind
// read. A surplus array element is refused by all four, in different words.
TEST(JsonRead, DotAcrossSources) {
    const char* trailing = "trailing characters";
    const char* too_few = "invalid length 1, expected struct Dot with 2 elements";
    // Numbers outside u64 fail in two ways. -1 is still an integer and so an invalid value;
    // 18446744073709551616 is 2^64, one past the largest u64, and arrives as floating point, so it
    // is an invalid type, like 1.5.
    check_rows<Dot>({
        {R"({"seq":5,"device":"d1"})", ok, ok, ok, ok},
        {R"(["d1",5])", ok, ok, ok, ok},
        {R"({"device":"d1","seq":5,"note":[1,{"x":null}]})", ok, ok, ok, ok},
        {R"({"device":"d1","device":"d2","seq":1})", "duplicate field `device`", ok,
         "duplicate field `device`", ok},
        {R"({})", "missing field `device`", "missing field `device`", "missing field `device`",
         "missing field `device`"},
        {R"({"device":"d1"})", "missing field `seq`", "missing field `seq`", "missing field `seq`",
         "missing field `seq`"},
        {R"(["d1"])", too_few, too_few, too_few, too_few},
        {R"(["d1",5,6])", trailing, "invalid length 3, expected fewer elements in array",
         "invalid length 3, expected 2 elements in sequence",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"device":5,"seq":1})", "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string",
         "invalid type: integer `5`, expected a string"},
        {R"({"device":"d1","seq":-1})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {R"({"device":"d1","seq":1.5})", "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"device":"d1","seq":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64",
         "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        {R"(null)", "invalid type: null, expected struct Dot",
         "invalid type: null, expected struct Dot", "invalid type: null, expected struct Dot",
         "invalid type: null, expected struct Dot"},
    });
}

// A position is a bare list of digits. The empty list reads, a digit may be an object or an array
// such as [1,"d2"], and a lone digit object does not count as a list of one.
TEST(JsonRead, PositionAcrossSources) {
    // 2^32 is one past the largest u32 but still an integer to the reader, so it fails on range
    // and not on type.
    const char* wide = "invalid value: integer `4294967296`, expected u32";
    const char* map = "invalid type: map, expected a sequence";
    check_rows<Position>({
        {R"([])", ok, ok, ok, ok},
        {R"([{"digit":65536,"device":"d1"},[1,"d2"]])", ok, ok, ok, ok},
        {R"([{"digit":4294967296,"device":"d1"}])", wide, wide, wide, wide},
        {R"({"digit":1,"device":"d1"})", map, map, map, map},
    });
}

// The field decides how the value is read, yet the first row puts `value` ahead of `field`, so a
// reader cannot count on knowing the type when the value arrives. The object form may leave the
// value of `pinned` out, while the array form needs both elements.
TEST(JsonRead, ShowSettingAcrossSources) {
    // An integer in place of the field name is refused by the text and value sources. Collected
    // fields take it as an index: counted from 0 in the order of the names in `volume`, 5 falls on
    // `pinned`, while 8 is past the last of the eight.
    const char* identifier5 = "invalid type: integer `5`, expected variant identifier";
    const char* identifier8 = "invalid type: integer `8`, expected variant identifier";
    // Reported for a `next_episode_mode` object with no key or with two. Read straight from text,
    // the same inputs, and the integer 1, give a bare "expected value".
    const char* single_key = "invalid value: map, expected map with a single key";
    const char* string_or_map = "invalid type: integer `1`, expected string or map";
    const char* queue = "unknown variant `Queue`, expected `queue` or `same_podcast`";
    const char* volume =
        "unknown variant `volume`, expected one of `playback_speed`, `skip_intro_seconds`, "
        "`skip_outro_seconds`, `next_episode_mode`, `follow`, `pinned`, `sort_oldest_first`, "
        "`episode_limit`";
    const char* short_array = "invalid length 1, expected adjacently tagged enum ShowSetting";
    const char* number = "invalid type: integer `5`, expected adjacently tagged enum ShowSetting";
    const char* no_field = "missing field `field`";
    check_rows<ShowSetting>({
        {R"({"value":1.5,"field":"playback_speed"})", ok, ok, ok, ok},
        {R"({"field":"playback_speed","value":2})", ok, ok, ok, ok},
        {R"({"field":"pinned"})", ok, ok, ok, ok},
        {R"(["pinned",true])", ok, ok, ok, ok},
        {R"({"field":{"pinned":null},"value":true})", ok, ok, ok, ok},
        {R"([5,true])", identifier5, identifier5, ok, ok},
        {R"([8,true])", identifier8, identifier8,
         "invalid value: integer `8`, expected variant index 0 <= i < 8",
         "invalid value: integer `8`, expected variant index 0 <= i < 8"},
        {R"({"field":"next_episode_mode","value":{"queue":null}})", ok, ok, ok, ok},
        {R"({"field":"next_episode_mode","value":"Queue"})", queue, queue, queue, queue},
        {R"({"field":"next_episode_mode","value":{}})", "expected value", single_key, single_key,
         single_key},
        {R"({"field":"next_episode_mode","value":{"queue":null,"same_podcast":null}})",
         "expected value", single_key, single_key, single_key},
        {R"({"field":"next_episode_mode","value":1})", "expected value", string_or_map,
         string_or_map, string_or_map},
        {R"({"field":"volume","value":1})", volume, volume, volume, volume},
        {R"({"field":"pinned","value":true,"field":"follow"})", "duplicate field `field`", ok,
         "duplicate field `field`", ok},
        {R"(["pinned"])", short_array, short_array, short_array, short_array},
        {R"(5)", number, number, number, number},
        {R"({"value":true})", no_field, no_field, no_field, no_field},
    });
}

// check_rows shows agreement between sources; these cases pin the record itself. The field sets
// the form of a number: 2 is a speed and is written back as 2.0, while -1 for `skip_intro_seconds`
// is held against u32.
TEST(JsonRead, ReadsSettingValuesByTheirKind) {
    EXPECT_EQ(from_text<ShowSetting>(R"({"field":"playback_speed","value":2})"),
              R"(ok {"field":"playback_speed","value":2.0})");
    EXPECT_EQ(from_text<ShowSetting>(R"({"field":"pinned"})"),
              R"(ok {"field":"pinned","value":null})");
    EXPECT_EQ(from_text<ShowSetting>(R"({"field":"skip_intro_seconds","value":-1})"),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(from_text<ShowSetting>(R"({"field":"follow","value":"yes"})"),
              "invalid type: string \"yes\", expected a boolean");
}

TEST(JsonRead, TextRoundTripsThroughEscapes) {
    const std::string input =
        R"({"device":"tab\t quote\" caf\u00e9 \ud83c\udfa7 slash\/","seq":1})";
    EXPECT_EQ(from_text<Dot>(input),
              "ok {\"device\":\"tab\\t quote\\\" caf\xC3\xA9 \xF0\x9F\x8E\xA7 slash/\",\"seq\":1}");
}

TEST(JsonRead, ErrorsInTextCarryLineAndColumn) {
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {"{\n  \"device\": \"d1\",\n  \"seq\": true\n}",
         "invalid type: boolean `true`, expected u64 at line 3 column 13"},
        {"{\n  \"device\": \"d1\",\n  \"seq\": 5,\n}", "trailing comma at line 4 column 1"},
        {R"({"device":"d1","device":"d2","seq":1})",
         "duplicate field `device` at line 1 column 24"},
        {R"({"device":"d1"})", "missing field `seq` at line 1 column 15"},
        {R"(["d1",5,6])", "trailing characters at line 1 column 9"},
        {R"({"device":"d\x"})", "invalid escape at line 1 column 14"},
        {"{\"device\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a "
         "string at line 2 column 0"},
        {R"({"device" "d1"})", "expected `:` at line 1 column 11"},
        {R"({"device":"d1" "seq":1})", "expected `,` or `}` at line 1 column 16"},
        {R"({"device":"d1","seq":01})", "invalid number at line 1 column 23"},
        {"{\"device\":\"\xFF\"}", "invalid unicode code point at line 1 column 12"},
        {R"({"device":"d1","seq":1)", "EOF while parsing an object at line 1 column 22"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        TextReader reader(c.input);
        Dot dot;
        // finish() is not called, so each case, the surplus element among them, has to fail inside
        // read_json.
        Status status = read_json(reader, dot);
        ASSERT_FALSE(status) << c.input;
        EXPECT_EQ(status.error().message(), c.message) << c.input;
    }
}

// The fields of a kind are collected before they are read, as `type` may come last. When the wrong
// `device` is found the reader already stands at the end of the kind, so that place is reported
// and not the place of the 5.
TEST(JsonRead, ErrorsAmongStoredKindFieldsPointAtTheEndOfTheKind) {
    const std::string text = op_around(kind_around<Dot>(), R"({"device":5,"seq":1})");
    auto op = read_op_json(text);
    ASSERT_FALSE(op);
    const std::size_t kind_end = text.size() - 1;  // the kind's closing brace, 1-based
    EXPECT_EQ(
        op.error().message(),
        fmt::format("invalid type: integer `5`, expected a string at line 1 column {}", kind_end));
}

// Names match whole and by case: `subscribed` is not taken for `subscribe`. In the array form the
// tag comes first and is not counted, so ["unsubscribe","s","t"] has length 2, and an empty array
// has no tag. An integer is not taken as an index here.
TEST(JsonRead, KindTagErrors) {
    struct Case {
        std::string kind;
        std::string message;
    };
    const char* names =
        "one of `subscribe`, `unsubscribe`, `set_show_setting`, `set_setting`, `set_saved`, "
        "`set_current`, `set_played`, `checkpoint`, `queue_add`, `queue_move`, `queue_remove`";
    const Case cases[] = {
        {R"({"type":"Subscribe","show":"s"})",
         fmt::format("unknown variant `Subscribe`, expected {}", names)},
        {R"({"type":"subscribed","show":"s"})",
         fmt::format("unknown variant `subscribed`, expected {}", names)},
        {R"({"show":"s"})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"({"type":"unsubscribe","type":"unsubscribe","show":"s"})", "duplicate field `type`"},
        {R"({"type":5,"show":"s"})", "invalid type: integer `5`, expected variant identifier"},
        {R"("unsubscribe")",
         "invalid type: string \"unsubscribe\", expected internally tagged enum OpKind"},
        {R"({"type":"unsubscribe","show":"s","show":"t"})", "duplicate field `show`"},
        {R"(["unsubscribe","s","t"])", "invalid length 2, expected 1 element in sequence"},
        {R"(["checkpoint",["s","p"],"x"])",
         "invalid length 2, expected struct variant OpKind::Checkpoint with 6 elements"},
    };
    for (const auto& c : cases) {
        auto op = read_op_json(
            std::string(
                R"({"schema_version":1,"id":"u","device":"d","seq":1,"context":{},"wall_time_ms":0,"kind":)") +
            c.kind + "}");
        ASSERT_FALSE(op) << c.kind;
        EXPECT_EQ(without_place(op.error().message()), c.message) << c.kind;
    }
}

// A duplicate is reported when it is met, so the first case names `seq` although `id` and `device`
// are absent too. The second case lacks both `device` and `kind` and names the earlier one.
TEST(JsonRead, EnvelopeErrors) {
    struct Case {
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        {R"({"schema_version":1,"seq":1,"seq":2})", "duplicate field `seq`"},
        {R"({"schema_version":1,"id":"u","seq":1,"context":{},"wall_time_ms":0})",
         "missing field `device`"},
        {R"([1,"u","d",1,{},0])", "invalid length 6, expected struct Op with 7 elements"},
        {R"("op")", "invalid type: string \"op\", expected struct Op"},
    };
    for (const auto& c : cases) {
        auto op = read_op_json(c.input);
        ASSERT_FALSE(op) << c.input;
        EXPECT_EQ(without_place(op.error().message()), c.message) << c.input;
    }
}

// `levels` arrays nested in one another.
std::string nested(int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
}

// The allowance is 127 levels, counted over the whole text and not per record. Each part takes the
// deepest nesting that reads and then adds one level, which must fail.
TEST(JsonRead, NestingStopsAtTheAllowanceInEverySource) {
    const std::string limit = "recursion limit exceeded";

    EXPECT_TRUE(parse_json(nested(127)));
    auto too_deep = parse_json(nested(128));
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message(), limit + " at line 1 column 128");

    // A state: its own object is the first level, the skipped member holds the rest.
    const auto state_with_note = [](int levels) {
        // The other members are complete, so depth alone decides: 1 + 126 = 127 levels read.
        return R"({"note":)" + nested(levels) +
               R"(,"version":{},"shows":{},"episodes":[],"queue":{"entries":[],"removed":[]},"settings":{}})";
    };
    EXPECT_TRUE(read_state_json(state_with_note(126)));
    auto deep_state = read_state_json(state_with_note(127));
    ASSERT_FALSE(deep_state);
    EXPECT_EQ(without_place(deep_state.error().message()), limit);

    // An operation kind: the envelope and the kind are two levels.
    const auto op_with_note = [](int levels) {
        return std::string(
                   R"({"schema_version":1,"id":"u","device":"d","seq":1,"context":{},"wall_time_ms":0,"kind":{"type":"unsubscribe","show":"s","note":)") +
               nested(levels) + "}}";
    };
    // 2 + 125 = 127 levels. The unknown `note` is skipped, but its nesting counts as well.
    EXPECT_TRUE(read_op_json(op_with_note(125)));
    auto deep_op = read_op_json(op_with_note(126));
    ASSERT_FALSE(deep_op);
    EXPECT_EQ(without_place(deep_op.error().message()), limit);

    // A server answer is parsed whole first, under the same allowance; the answer and its "ops"
    // array take two more levels.
    auto answer = parse_json(R"({"ops":[)" + op_with_note(123) + "]}");
    ASSERT_TRUE(answer);
    // 2 levels for the answer, 2 for the operation and 123 for the note make 127. The size shows
    // that the operation was read and not skipped.
    EXPECT_EQ(read_op_value(answer->at("ops").get_ref<const Value::array_t&>()).ops.size(), 1u);
    auto deep_answer = parse_json(R"({"ops":[)" + op_with_note(124) + "]}");
    ASSERT_FALSE(deep_answer);
    EXPECT_EQ(without_place(deep_answer.error().message()), limit);
}

// The later value wins but takes the earlier key's place, so `a` is still written ahead of `b`.
TEST(JsonRead, ParsedAnswersKeepTheLaterOfRepeatedKeys) {
    auto value = parse_json(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(value);
    EXPECT_EQ(json_value_text(*value), R"({"a":3,"b":2})");

    // Objects large enough for the hash index behave the same.
    std::string big = "{";
    for (int i = 0; i < 40; ++i)
        big += fmt::format("\"k{}\":{},", i, i);
    big += R"("k3":"later"})";
    auto large = parse_json(big);
    ASSERT_TRUE(large);
    // 41 members were written and 40 remain, with `k3` turned from a number into a string.
    EXPECT_EQ(large->size(), 40u);
    EXPECT_EQ(large->at("k3"), "later");
}

}  // namespace
}  // namespace quillora::sync::json
