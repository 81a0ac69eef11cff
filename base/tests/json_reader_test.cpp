/*
 * Checks that JSON is read into records by templates written once over the reader type, and that
 * bad input is refused with an exact message. Text cases go through a helper that reads one small
 * record, asks the reader to finish and turns the outcome into a string, where an empty string
 * means success. Other helpers run the same templates over values built in memory, whose errors
 * have no position. The last tests cover the depth limit shared by reading, skipping and parsing,
 * and numbers at the edges of their ranges.
 */
#include "quillora/base/json_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quillora/base/json_value.hpp"

namespace quillora::base::json {
namespace {

// A record with two required texts and an optional one, as a test subject.
struct Pair {
    std::string left;
    std::string right;
    // Ends up empty both when the member is absent and when it is null.
    std::optional<std::string> note;
};

// The callback gets a field's index in kFields and reads the value in place, so the order of the
// names, the bit mask and the tests on `i` must agree.
template <typename R>
Status read_pair(R& reader, Pair& pair) {
    static constexpr std::string_view kFields[] = {"left", "right", "note"};
    // Bit 2 of the mask stands for index 2, `note`, which may be left out. Bits 0 and 1 are clear,
    // so a missing `left` or `right` is an error.
    static constexpr RecordInfo kInfo{"struct Pair", "struct Pair with 3 elements", kFields, 0b100};
    return read_record(reader, kInfo, [&](std::size_t i, R& r) -> Status {
        if (i == 2) return read_optional(r, pair.note, read_string<R>);
        return read_string(r, i == 0 ? pair.left : pair.right);
    });
}

// Reads one Pair as the whole text; the error's text, or "" with `out` filled.
std::string read_text(std::string_view text, Pair* out = nullptr) {
    TextReader reader(text);
    Pair pair;
    Status status = read_pair(reader, pair);
    // Only a record read without error goes on to finish(), so an earlier error is kept. This step
    // refuses text left after the record.
    if (status) status = reader.finish();
    if (!status) return status.error().to_string();
    if (out) *out = pair;
    return "";
}

TEST(JsonReader, ReadsARecordAsAnObjectOrAnArray) {
    // Members may come in either order, unknown ones are skipped with all they contain, and a null
    // `note` counts as none, so each text gives the same record.
    const std::string_view accepted[] = {
        R"({"left":"a","right":"b"})",
        R"( { "right" : "b" , "left" : "a" } )",
        "{\"left\":\"a\",\r\n\t\"right\":\"b\"}",
        R"({"left":"a","other":[1,{"x":null,"y":[true,false,-1.5e3]}],"right":"b","note":null})",
        R"(["a","b",null])",
        R"({"left":"\u0061","right":"\u0062"})",
    };
    for (const std::string_view text : accepted) {
        Pair pair;
        EXPECT_EQ(read_text(text, &pair), "") << text;
        EXPECT_EQ(pair.left, "a");
        EXPECT_EQ(pair.right, "b");
        EXPECT_EQ(pair.note, std::nullopt);
    }
    Pair pair;
    ASSERT_EQ(read_text(R"(["l","r","n"])", &pair), "");
    EXPECT_EQ(pair.note, "n");
}

TEST(JsonReader, DecodesEscapes) {
    Pair pair;
    // The surrogate pair joins into one character: 0x10000 + 0x34 * 0x400 + 0x11E = 0x1D11E.
    ASSERT_EQ(read_text(R"({"left":"\"\\\/\b\f\n\r\t","right":"\u00e9\ud834\udd1e\u0000"})", &pair),
              "");
    EXPECT_EQ(pair.left, "\"\\/\b\f\n\r\t");
    // The NUL is added as a char because a literal passed as a C string would end before it.
    EXPECT_EQ(pair.right, std::string("\u00e9\U0001D11E") + '\0');
}

TEST(JsonReader, RefusesRecordsWithFixedTexts) {
    // Columns count from 1. A scalar of the wrong type is reported at its last character, so `-7`
    // in columns 9 and 10 gives 10, while a sequence is reported just before its bracket, at
    // column 8. The number 1.5e1 is described by its value, `15.0`, not by its spelling.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"left":"a","left":"b","right":"c"})", "duplicate field `left` at line 1 column 19"},
        {R"({"right":"b"})", "missing field `left` at line 1 column 13"},
        {R"({"left":"a"})", "missing field `right` at line 1 column 12"},
        {R"(["a"])", "invalid length 1, expected struct Pair with 3 elements at line 1 column 5"},
        {R"(["a","b",null,"d"])", "trailing characters at line 1 column 15"},
        {R"(["a","b",null,])", "trailing comma at line 1 column 15"},
        {R"({"left":5,"right":"b"})",
         "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"left":-7})", "invalid type: integer `-7`, expected a string at line 1 column 10"},
        {R"({"left":1.5e1})",
         "invalid type: floating point `15.0`, expected a string at line 1 column 13"},
        {R"({"left":null})", "invalid type: null, expected a string at line 1 column 12"},
        {R"({"left":true})", "invalid type: boolean `true`, expected a string at line 1 column 12"},
        {R"({"left":[]})", "invalid type: sequence, expected a string at line 1 column 8"},
        {R"("x\ty")", "invalid type: string \"x\\ty\", expected struct Pair at line 1 column 6"},
        {"null", "invalid type: null, expected struct Pair at line 1 column 4"},
        {"{\n  \"left\": 5\n}", "invalid type: integer `5`, expected a string at line 2 column 11"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(read_text(text), message) << text;
}

TEST(JsonReader, RefusesTextThatIsNotStrictJson) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {R"({"left":"a","right":"b"} x)", "trailing characters at line 1 column 26"},
        {R"({"left":"a","right":"b",})", "trailing comma at line 1 column 25"},
        {R"({"left":"a" "right":"b"})", "expected `,` or `}` at line 1 column 13"},
        {R"({"left" "a"})", "expected `:` at line 1 column 9"},
        {R"({left:"a"})", "key must be a string at line 1 column 2"},
        {R"({"left":'a'})", "expected value at line 1 column 9"},
        {R"({"left":"a)", "EOF while parsing a string at line 1 column 10"},
        {R"({"left":"a")", "EOF while parsing an object at line 1 column 11"},
        {"{\"left\":\"a\nb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {R"({"left":"\q"})", "invalid escape at line 1 column 11"},
        {R"({"left":"\u12"})", "invalid escape at line 1 column 14"},
        {R"({"left":"\udd1e"})", "lone leading surrogate in hex escape at line 1 column 15"},
        {R"({"left":"\ud834x"})", "unexpected end of hex escape at line 1 column 15"},
        {"{\"left\":\"\xFF\"}", "invalid unicode code point at line 1 column 10"},
        {R"({"x":01})", "invalid number at line 1 column 7"},
        {R"({"x":-})", "invalid number at line 1 column 7"},
        {R"({"x":1.})", "invalid number at line 1 column 8"},
        {R"({"x":tru})", "expected ident at line 1 column 9"},
        {R"({"x":[1 2]})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1,]})", "trailing comma at line 1 column 9"},
        {R"({"x":{"a":1,}})", "trailing comma at line 1 column 13"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    };
    for (const auto& [text, message] : cases)
        EXPECT_EQ(read_text(text), message) << text;
}

// `levels` arrays nested in one another.
std::string nested(int levels) {
    return std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']');
}

// A list of lists, read as records are.
template <typename R>
Status read_nested(R& reader) {
    // Nothing here bounds the recursion: it ends at an empty array or when the reader refuses
    // another level.
    return read_sequence(reader, [](R& r) { return read_nested(r); });
}

// `levels` arrays nested in one another, built in memory without a parser's limit.
Value nested_value(int levels) {
    // The innermost array is already one level, so the loop wraps it levels - 1 times.
    Value value = Value::array();
    for (int i = 1; i < levels; ++i)
        value = Value::array({std::move(value)});
    return value;
}

std::string read_value(const Value& value) {
    ValueReader reader(value);
    const Status status = read_nested(reader);
    return status ? "" : status.error().to_string();
}

std::string read_pair_value(const Value& value) {
    ValueReader reader(value);
    Pair pair;
    const Status status = read_pair(reader, pair);
    return status ? "" : status.error().to_string();
}

TEST(JsonReader, EveryContainerSpendsDepthWhetherReadOrSkipped) {
    const std::string limit = "recursion limit exceeded";

    // 127 open containers are allowed; the 128th opening bracket is refused where it stands, hence
    // column 128 below.
    const std::string deepest_text = nested(127);
    TextReader deepest(deepest_text);
    EXPECT_TRUE(read_nested(deepest));
    const std::string too_deep_text = nested(128);
    TextReader too_deep(too_deep_text);
    const Status refused = read_nested(too_deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), limit + " at line 1 column 128");

    // An unknown member is skipped under the same allowance: the record itself is one level.
    const auto with_unknown = [](int levels) {
        // The text before the nested arrays is 19 characters long, so bracket n sits at column 19
        // + n.
        return R"({"left":"a","deep":)" + nested(levels) + R"(,"right":"b"})";
    };
    // The record and 126 arrays make 127 levels. With 127 arrays the last is level 128, at column
    // 19 + 127 = 146. A count of 100000 fails at the same column, since reading stops at the
    // limit.
    EXPECT_EQ(read_text(with_unknown(126)), "");
    EXPECT_EQ(read_text(with_unknown(127)), limit + " at line 1 column 146");
    EXPECT_EQ(read_text(with_unknown(100000)), limit + " at line 1 column 146");

    // A parsed value: the parser refuses what the text reader refuses.
    EXPECT_TRUE(parse_json(nested(127)));
    auto parsed = parse_json(nested(128));
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().to_string(), limit + " at line 1 column 128");
    EXPECT_FALSE(parse_json(with_unknown(127)));

    // A value built in memory can be deeper than any parsed one; reading it, directly or by
    // skipping, stops at the same depth.
    EXPECT_EQ(read_value(nested_value(127)), "");
    EXPECT_EQ(read_value(nested_value(128)), limit);
    EXPECT_EQ(read_value(nested_value(129)), limit);
    const auto value_with_unknown = [](int levels) {
        Value record = Value::object();
        record["left"] = "a";
        record["deep"] = nested_value(levels);
        record["right"] = "b";
        return record;
    };
    // The record takes one level here as well, so the boundary is the same as for text.
    EXPECT_EQ(read_pair_value(value_with_unknown(126)), "");
    EXPECT_EQ(read_pair_value(value_with_unknown(127)), limit);
}

TEST(JsonReader, NumbersOutOfRangeAreRefusedOrReadAsZero) {
    struct Case {
        std::string_view text;
        std::string_view outcome;  // the number read, or the error
    };
    // Overflow is an error at the number's last character, while a number too small becomes zero
    // and keeps its sign. In `0.01e-9223372036854775808` the two decimal places would push the
    // exponent below the smallest 64-bit integer. 18446744073709551616 is 2^64, one past the
    // largest unsigned 64-bit integer, so it is read as a rounded double.
    const Case cases[] = {
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e-400", "0.0"},
        {"-1e-400", "-0.0"},
        // Exponents at the ends of a 64-bit integer, and beyond it.
        {"1e9223372036854775807", "number out of range at line 1 column 21"},
        {"0.01e-9223372036854775808", "0.0"},
        {"10e-9223372036854775808", "0.0"},
        {"0.01e9223372036854775807", "number out of range at line 1 column 24"},
        {"1e99999999999999999999", "number out of range at line 1 column 22"},
        {"1e-99999999999999999999", "0.0"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e18"},
    };
    for (const Case& c : cases) {
        TextReader reader(c.text);
        auto number = reader.read_number("a number");
        const std::string outcome = number ? number->describe() : number.error().to_string();
        // Errors are told apart by their first word. Other outcomes are wrapped as describe()
        // words them, which also checks that the number was read as floating point.
        const std::string expected = c.outcome.starts_with("number")
                                         ? std::string(c.outcome)
                                         : "floating point `" + std::string(c.outcome) + "`";
        EXPECT_EQ(outcome, expected) << c.text;
    }
}

}  // namespace
}  // namespace quillora::base::json
