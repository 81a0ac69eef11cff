#pragma once

// The strict JSON reader (RFC 8259) of every record the system reads from JSON.
//
// A record is read from one of three sources, whose rules differ in a few places:
// - JSON text (stored files and rows), read straight from the text by TextReader: a key repeated
//   within a record is refused, an array longer than its record is refused as "trailing
//   characters", and every error carries its line and column;
// - a parsed JSON value (answers of servers, parsed whole by parse_json), walked by ValueReader:
//   parsing has already kept only the later of two equal keys, and an array that is too long is
//   refused as an "invalid length";
// - collected fields (Source::Fields): a variant tagged by a key inside the object of its fields
//   has its other members gathered first and then read as the fields of the named variant; either
//   reader can do this over members it has marked.
// Both readers spend one of a nesting allowance of 128 on every array or object in the input,
// whether it is read or skipped, and refuse deeper input with "recursion limit exceeded". So a
// text that one reader accepts, every other reader and parse_json accept as deep.
//
// Records accept an object (keys in any order, unknown keys skipped, the first missing required
// key refused) or the array of their field values in declaration order. The error texts follow
// one set of templates ("missing field `{}`", "invalid type: {}, expected {}", ...).

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/json_plain_text.hpp"
#include "quillora/base/result.hpp"

namespace quillora::base::json {

// A parsed JSON value (parse_json); its objects keep their keys in insertion order. Only declared
// here: the readers refer to values, and the files that build or inspect values include
// quillora/base/json_value.hpp, which brings in the whole of nlohmann/json.
using Value = nlohmann::ordered_json;

inline constexpr int nesting_allowance = 128;

enum class Source : std::uint8_t { Text, Value, Fields };

// The kind of the next value.
enum class Token : std::uint8_t { Null, False, True, Number, String, Array, Object };

// A JSON number as read: non-negative integers that fit 64 bits, negative ones that fit, or
// anything else as a double.
struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    // "integer `5`", "integer `-1`", "floating point `1.5`".
    std::string describe() const;
};

// Parts of the messages shared by the readers.
std::string describe_text(std::string_view text);  // string "…"
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "1 element in sequence", "2 elements in sequence".
std::string elements_in_sequence(std::size_t count);

// Reads JSON text in place, without building a value first.
class TextReader {
  public:
    // The place of a value, to come back to it.
    struct Mark {
        std::size_t offset = 0;
        int depth = 0;
    };

    explicit TextReader(std::string_view text) : text_(text) {}

    Source source() const { return fields_ ? Source::Fields : Source::Text; }

    Result<Token> peek() {
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing a value");
        switch (text_[pos_]) {
            case 'n':
                return Token::Null;
            case 't':
                return Token::True;
            case 'f':
                return Token::False;
            case '"':
                return Token::String;
            case '[':
                return Token::Array;
            case '{':
                return Token::Object;
            default:
                if (text_[pos_] == '-' || is_digit(text_[pos_])) return Token::Number;
                return syntax("expected value");
        }
    }

    // Scalars: each consumes a value of its kind or fails with an invalid-type error naming
    // `expected`. A text is valid until the next text is read.
    Result<std::string_view> read_text(std::string_view expected) {
        skip_white_space();
        if (at_end() || text_[pos_] != '"') return invalid_type(expected);
        return parse_string();
    }
    Result<bool> read_bool(std::string_view expected);
    Result<Number> read_number(std::string_view expected) {
        skip_white_space();
        if (at_end() || (text_[pos_] != '-' && !is_digit(text_[pos_]))) {
            return invalid_type(expected);
        }
        return parse_number();
    }
    // True, with the null consumed, when the next value is null.
    Result<bool> take_null();

    // Arrays: begin_array consumes "[" and tells whether an element follows; array_next, called
    // after each element, tells whether another one follows.
    Result<bool> begin_array() {
        QUILLORA_CHECK(enter());
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing a list");
        if (text_[pos_] != ']') return true;
        return leave();
    }
    Result<bool> array_next() {
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing a list");
        if (text_[pos_] == ',') {
            ++pos_;
            skip_white_space();
            if (!at_end() && text_[pos_] == ']') return syntax("trailing comma");
            return true;
        }
        if (text_[pos_] == ']') return leave();
        return syntax("expected `,` or `]`");
    }

    // Objects: begin_object consumes "{" and tells whether a member follows; key reads a member's
    // key and its colon; object_next tells whether another member follows.
    Result<bool> begin_object() {
        QUILLORA_CHECK(enter());
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing an object");
        if (text_[pos_] != '}') return true;
        return leave();
    }
    Result<std::string_view> key() {
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing a value");
        if (text_[pos_] != '"') return syntax("key must be a string");
        QUILLORA_TRY(std::string_view key, parse_string());
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing an object");
        if (text_[pos_] != ':') return syntax("expected `:`");
        ++pos_;
        return key;
    }
    Result<bool> object_next() {
        skip_white_space();
        if (at_end()) return syntax("EOF while parsing an object");
        if (text_[pos_] == ',') {
            ++pos_;
            skip_white_space();
            if (!at_end() && text_[pos_] == '}') return syntax("trailing comma");
            return true;
        }
        if (text_[pos_] == '}') return leave();
        return syntax("expected `,` or `}`");
    }

    Status skip_value();

    // An array held more than `read` elements; the reader stands at the next one.
    Error too_long(std::size_t read);
    // The next value is not what `expected` names.
    Error invalid_type(std::string_view expected);
    // An error found in what was just read, at its place.
    Error error(std::string_view message) const;
    // Only white space may follow the value read.
    Status finish();

    Mark mark() {
        skip_white_space();
        return Mark{pos_, depth_};
    }
    void seek(Mark mark) {
        pos_ = mark.offset;
        depth_ = mark.depth;
    }
    // Switches to or from the rules of collected fields; while on, errors point at the place
    // where the fields were collected (the end of the tagged variant).
    void use_fields_rules(bool on) {
        fields_ = on;
        fields_offset_ = pos_;
    }

  private:
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool at_end() const { return pos_ >= text_.size(); }
    void skip_white_space() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return;
            ++pos_;
        }
    }
    Status enter() {
        if (--depth_ == 0) return syntax("recursion limit exceeded");
        ++pos_;
        return {};
    }
    bool leave() {
        ++pos_;
        ++depth_;
        return false;
    }

    // Reads the text at the quotation mark. Most texts hold neither escapes nor non-ASCII
    // characters and end at the first quotation mark met.
    Result<std::string_view> parse_string() {
        const std::size_t start = pos_ + 1;
        const std::size_t end = start + plain_prefix(text_.substr(start));
        if (end < text_.size() && text_[end] == '"') {
            pos_ = end + 1;
            return text_.substr(start, end - start);
        }
        pos_ = end;
        return parse_string_rest(start);
    }
    // Reads on from pos_, which stands at the first byte that needs attention.
    Result<std::string_view> parse_string_rest(std::size_t start);
    Result<std::string_view> parse_escaped_string(std::size_t start, std::size_t plain_end);

    // Reads the number at pos_. Most numbers are small unsigned integers.
    Result<Number> parse_number() {
        constexpr int safe_digits = 19;  // any 19 digits fit 64 bits
        std::size_t i = pos_;
        std::uint64_t value = 0;
        int digits = 0;
        while (i < text_.size() && is_digit(text_[i]) && digits < safe_digits) {
            value = value * 10 + static_cast<std::uint64_t>(text_[i] - '0');
            ++i;
            ++digits;
        }
        const bool leading_zero = digits > 1 && text_[pos_] == '0';
        const bool more = i < text_.size() && (is_digit(text_[i]) || text_[i] == '.' ||
                                               text_[i] == 'e' || text_[i] == 'E');
        if (digits == 0 || leading_zero || more) return parse_any_number();
        pos_ = i;
        Number number;
        number.u = value;
        return number;
    }
    Result<Number> parse_any_number();
    Status parse_word(std::string_view word);
    // An error at the next character, such as a syntax error.
    Error syntax(std::string_view message) const;
    Error error_at(std::size_t index, std::string_view message) const;

    std::string_view text_;
    std::size_t pos_ = 0;  // bytes consumed
    int depth_ = nesting_allowance;
    bool fields_ = false;
    std::size_t fields_offset_ = 0;
    std::string scratch_;  // texts with escapes
};

// Walks a parsed value. Objects of a parsed value hold each key once.
class ValueReader {
  public:
    struct Mark {
        const Value* node = nullptr;
        int depth = 0;
    };

    explicit ValueReader(const Value& root) : current_(&root) {}

    Source source() const { return fields_ ? Source::Fields : Source::Value; }

    Result<Token> peek() const;
    Result<std::string_view> read_text(std::string_view expected);
    Result<bool> read_bool(std::string_view expected);
    Result<Number> read_number(std::string_view expected);
    Result<bool> take_null();

    Result<bool> begin_array();
    Result<bool> array_next();
    Result<bool> begin_object();
    Result<std::string_view> key();
    Result<bool> object_next();
    // Spends depth on the containers of the skipped value as reading them would.
    Status skip_value();

    Error too_long(std::size_t read);
    Error invalid_type(std::string_view expected);
    Error error(std::string_view message) const { return Error(std::string(message)); }
    Status finish() { return {}; }

    Mark mark() const { return Mark{current_, depth_}; }
    void seek(Mark mark) {
        current_ = mark.node;
        depth_ = mark.depth;
    }
    void use_fields_rules(bool on) { fields_ = on; }

  private:
    struct Frame {
        const Value* container;
        std::size_t index;
    };

    Status enter();
    std::string describe_current() const;

    const Value* current_;
    std::vector<Frame> frames_;
    int depth_ = nesting_allowance;
    bool fields_ = false;
};

// Reads one value from a whole text with `read(reader, value)`; only white space may follow it.
template <typename T, typename F>
Result<T> read_whole_text(std::string_view text, F&& read) {
    TextReader reader(text);
    T value{};
    QUILLORA_CHECK(read(reader, value));
    QUILLORA_CHECK(reader.finish());
    return value;
}

// How a record is named in errors, and its fields in declaration order.
struct RecordInfo {
    std::string_view name;        // "struct Dot"
    std::string_view array_name;  // "struct Dot with 2 elements"
    std::span<const std::string_view> fields;
    std::uint32_t optional_fields = 0;  // bit i set: field i reads as absent when missing
};

// A member gathered before it is read: its key and where its value stands.
template <typename R>
struct Member {
    std::string key;
    typename R::Mark mark;
};

namespace detail {

// Field names are short: comparing them inline beats a call per candidate.
inline bool same_name(std::string_view name, std::string_view key) {
    if (name.size() != key.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != key[i]) return false;
    }
    return true;
}

inline std::size_t field_index(const RecordInfo& info, std::string_view key) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (same_name(info.fields[i], key)) return i;
    }
    return info.fields.size();
}

template <typename R>
Status check_missing(R& reader, const RecordInfo& info, std::uint32_t seen) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        const std::uint32_t bit = 1U << i;
        if (!(seen & bit) && !(info.optional_fields & bit)) {
            return reader.error(missing_field(info.fields[i]));
        }
    }
    return {};
}

// One field met in object form: refused when met before, skipped when unknown.
template <typename R, typename F>
Status record_member(R& reader, const RecordInfo& info, std::string_view key, std::uint32_t& seen,
                     F& read_field) {
    const std::size_t index = field_index(info, key);
    if (index == info.fields.size()) return reader.skip_value();
    const std::uint32_t bit = 1U << index;
    if (seen & bit) return reader.error(duplicate_field(info.fields[index]));
    seen |= bit;
    return read_field(index, reader);
}

template <typename R, typename F>
Status record_object(R& reader, const RecordInfo& info, F& read_field) {
    std::uint32_t seen = 0;
    QUILLORA_TRY(bool more, reader.begin_object());
    while (more) {
        QUILLORA_TRY(std::string_view key, reader.key());
        QUILLORA_CHECK(record_member(reader, info, key, seen, read_field));
        QUILLORA_TRY(more, reader.object_next());
    }
    return check_missing(reader, info, seen);
}

template <typename R, typename F>
Status record_array(R& reader, const RecordInfo& info, F& read_field) {
    QUILLORA_TRY(bool more, reader.begin_array());
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (!more) return reader.error(invalid_length(i, info.array_name));
        QUILLORA_CHECK(read_field(i, reader));
        QUILLORA_TRY(more, reader.array_next());
    }
    if (more) return reader.too_long(info.fields.size());
    return {};
}

}  // namespace detail

// Reads a record in object or array form; `read_field(index, reader)` reads one field's value.
template <typename R, typename F>
Status read_record(R& reader, const RecordInfo& info, F&& read_field) {
    QUILLORA_TRY(Token token, reader.peek());
    if (token == Token::Object) return detail::record_object(reader, info, read_field);
    if (token == Token::Array) return detail::record_array(reader, info, read_field);
    return reader.invalid_type(info.name);
}

// Reads a record from members gathered in object form.
template <typename R, typename F>
Status read_record_members(R& reader, const RecordInfo& info, std::span<const Member<R>> members,
                           F&& read_field) {
    std::uint32_t seen = 0;
    for (const auto& member : members) {
        reader.seek(member.mark);
        QUILLORA_CHECK(detail::record_member(reader, info, member.key, seen, read_field));
    }
    return detail::check_missing(reader, info, seen);
}

// Reads a record from elements gathered in array form.
template <typename R, typename F>
Status read_record_elements(R& reader, const RecordInfo& info,
                            std::span<const typename R::Mark> elements, F&& read_field) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
        if (i >= elements.size()) return reader.error(invalid_length(i, info.array_name));
        reader.seek(elements[i]);
        QUILLORA_CHECK(read_field(i, reader));
    }
    if (elements.size() > info.fields.size()) {
        return reader.error(
            invalid_length(elements.size(), elements_in_sequence(info.fields.size())));
    }
    return {};
}

template <typename R>
Status read_string(R& reader, std::string& out) {
    QUILLORA_TRY(std::string_view text, reader.read_text("a string"));
    out.assign(text);
    return {};
}

template <typename R>
Status read_bool(R& reader, bool& out) {
    QUILLORA_TRY(out, reader.read_bool("a boolean"));
    return {};
}

template <typename R>
Status read_u64(R& reader, std::uint64_t& out, std::string_view width = "u64") {
    QUILLORA_TRY(Number number, reader.read_number(width));
    switch (number.kind) {
        case Number::Kind::Unsigned:
            out = number.u;
            return {};
        case Number::Kind::Signed:
            if (number.i == 0) {
                out = 0;
                return {};
            }
            return reader.error(invalid_value(number.describe(), width));
        case Number::Kind::Float:
            break;
    }
    return reader.error(invalid_type(number.describe(), width));
}

template <typename R>
Status read_u32(R& reader, std::uint32_t& out) {
    std::uint64_t wide = 0;
    QUILLORA_CHECK(read_u64(reader, wide, "u32"));
    if (wide > 0xFFFFFFFFULL) {
        return reader.error(invalid_value(Number{Number::Kind::Unsigned, wide}.describe(), "u32"));
    }
    out = static_cast<std::uint32_t>(wide);
    return {};
}

template <typename R>
Status read_f64(R& reader, double& out) {
    QUILLORA_TRY(Number number, reader.read_number("f64"));
    switch (number.kind) {
        case Number::Kind::Unsigned:
            out = static_cast<double>(number.u);
            break;
        case Number::Kind::Signed:
            out = static_cast<double>(number.i);
            break;
        case Number::Kind::Float:
            out = number.f;
            break;
    }
    return {};
}

// Null reads as absent; anything else through `read_value`.
template <typename R, typename T, typename F>
Status read_optional(R& reader, std::optional<T>& out, F&& read_value) {
    QUILLORA_TRY(bool null, reader.take_null());
    if (null) {
        out.reset();
        return {};
    }
    T value{};
    QUILLORA_CHECK(read_value(reader, value));
    out = std::move(value);
    return {};
}

// An object whose members become map entries; `read_entry(key, reader)` reads one value. The key
// is valid until the next text is read.
template <typename R, typename F>
Status read_text_map(R& reader, F&& read_entry) {
    QUILLORA_TRY(Token token, reader.peek());
    if (token != Token::Object) return reader.invalid_type("a map");
    QUILLORA_TRY(bool more, reader.begin_object());
    while (more) {
        QUILLORA_TRY(std::string_view key, reader.key());
        QUILLORA_CHECK(read_entry(key, reader));
        QUILLORA_TRY(more, reader.object_next());
    }
    return {};
}

// An array whose elements `read_element(reader)` reads one by one.
template <typename R, typename F>
Status read_sequence(R& reader, F&& read_element) {
    QUILLORA_TRY(Token token, reader.peek());
    if (token != Token::Array) return reader.invalid_type("a sequence");
    QUILLORA_TRY(bool more, reader.begin_array());
    while (more) {
        QUILLORA_CHECK(read_element(reader));
        QUILLORA_TRY(more, reader.array_next());
    }
    return {};
}

// A two-element array [key, value] of a map keyed by a record.
template <typename R, typename K, typename V>
Status read_pair(R& reader, K&& read_key, V&& read_value) {
    static constexpr std::string_view expected = "a tuple of size 2";
    QUILLORA_TRY(Token token, reader.peek());
    if (token != Token::Array) return reader.invalid_type(expected);
    QUILLORA_TRY(bool more, reader.begin_array());
    if (!more) return reader.error(invalid_length(0, expected));
    QUILLORA_CHECK(read_key(reader));
    QUILLORA_TRY(more, reader.array_next());
    if (!more) return reader.error(invalid_length(1, expected));
    QUILLORA_CHECK(read_value(reader));
    QUILLORA_TRY(more, reader.array_next());
    if (more) return reader.too_long(2);
    return {};
}

// The index of `name` among `names`, or an unknown-variant error.
template <typename R>
Result<std::size_t> variant_named(R& reader, std::string_view name,
                                  std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return i;
    }
    return reader.error(unknown_variant(name, names));
}

// A variant name where a tag or an array's first element names it: a string, or among
// collected fields also the variant's number.
template <typename R>
Result<std::size_t> read_variant_identifier(R& reader, std::span<const std::string_view> names) {
    static constexpr std::string_view expected = "variant identifier";
    QUILLORA_TRY(Token token, reader.peek());
    if (token == Token::String) {
        QUILLORA_TRY(std::string_view name, reader.read_text(expected));
        return variant_named(reader, name, names);
    }
    if (token != Token::Number || reader.source() != Source::Fields) {
        return reader.invalid_type(expected);
    }
    QUILLORA_TRY(Number number, reader.read_number(expected));
    if (number.kind != Number::Kind::Unsigned) {
        return reader.error(invalid_type(number.describe(), expected));
    }
    if (number.u >= names.size()) {
        return reader.error(invalid_value(number.describe(),
                                          fmt::format("variant index 0 <= i < {}", names.size())));
    }
    return static_cast<std::size_t>(number.u);
}

// A variant without a value: its name as a string, or an object whose only key is the name and
// whose value is null ({"queue":null}).
template <typename R>
Result<std::size_t> read_unit_variant(R& reader, std::span<const std::string_view> names) {
    QUILLORA_TRY(Token token, reader.peek());
    if (token == Token::String) {
        QUILLORA_TRY(std::string_view name, reader.read_text("variant identifier"));
        return variant_named(reader, name, names);
    }
    const bool from_text = reader.source() == Source::Text;
    if (token != Token::Object) {
        if (from_text) return reader.error("expected value");
        return reader.invalid_type("string or map");
    }
    static constexpr std::string_view single_key = "map with a single key";
    QUILLORA_TRY(bool more, reader.begin_object());
    if (!more) {
        if (from_text) return reader.error("expected value");
        return reader.error(invalid_value("map", single_key));
    }
    QUILLORA_TRY(std::string_view key, reader.key());
    QUILLORA_TRY(std::size_t index, variant_named(reader, key, names));
    QUILLORA_TRY(bool null, reader.take_null());
    if (!null) return reader.invalid_type("unit");
    QUILLORA_TRY(more, reader.object_next());
    if (more) {
        if (from_text) return reader.error("expected value");
        return reader.error(invalid_value("map", single_key));
    }
    return index;
}

}  // namespace quillora::base::json
