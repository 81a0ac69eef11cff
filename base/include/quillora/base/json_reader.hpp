#pragma once

// A strict pull reader over JSON text (RFC 8259) for records whose reading errors must have fixed
// texts. Records are read straight from the text: no value of the whole document is built. White
// space is space, tab, line feed and carriage return; a comma before a closing bracket is refused
// ("trailing comma"); at most 127 containers may enclose a value ("recursion limit exceeded").
// Every error names its place as "{} at line {} column {}".
//
// A record is accepted as an object (keys in any order, unknown keys skipped, a repeated key
// refused) or as an array of its field values in declaration order; read_record does both.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::base::json {

enum class Kind { Null, Bool, Number, String, Array, Object };

class TextReader {
  public:
    // Containers a value may stand in, plus one.
    static constexpr int kDepthAllowance = 128;

    explicit TextReader(std::string_view text) : text_(text) {}

    // The kind of the next value, after white space; nothing is consumed.
    Result<Kind> peek_kind();

    // Consumes "{" (or "["), entering one level.
    Status begin_object();
    Status begin_array();
    // The next key of the current object with its colon consumed, or nullopt once the closing
    // brace has been consumed.
    Result<std::optional<std::string>> next_key();
    // Whether another element of the current array follows (its comma consumed); false once the
    // closing bracket has been consumed.
    Result<bool> next_element();
    // Closes an array whose expected elements were all read: "trailing characters" when more
    // elements follow.
    Status end_fixed_array();

    // A string value; another kind is "invalid type: {}, expected {expected}".
    Result<std::string> read_string(std::string_view expected = "a string");
    // A string or null.
    Result<std::optional<std::string>> read_optional_string(std::string_view expected = "a string");
    // Reads and drops the next value, whatever it is.
    Status skip_value();
    // Only white space may follow the top-level value.
    Status finish();

    // Consumes the next value and refuses it: "invalid type: {found}, expected {expected}".
    Error invalid_type(std::string_view expected);
    // `message` with the place of the last character consumed.
    Error error(std::string_view message) const;

  private:
    // Called after the opening quotation mark; consumes the closing one.
    Result<std::string> parse_string();
    Status parse_escape(std::string& out);
    Result<char32_t> parse_hex4();
    Status parse_number();
    // Consumes a number and describes it ("integer `5`", "floating point `1.5`").
    Result<std::string> describe_number();
    // The rest of a literal whose first character has been consumed ("ull" of null).
    Status parse_literal(std::string_view rest);
    Status enter(char opening);
    // Closes the innermost container once its closing character has been consumed.
    void leave();
    // Skips white space and returns the next byte without consuming it; nullopt at the end.
    std::optional<char> peek_non_space();
    // `message` with the place of the next character.
    Error peek_error(std::string_view message) const;
    Error error_at(std::size_t offset, std::string_view message) const;

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = kDepthAllowance;
    struct Level {
        bool object;
        // Whether its first member is still to come.
        bool first;
        // Whether entering it spent depth (skipped containers do not).
        bool counted;
    };
    std::vector<Level> levels_;
};

// One field of a record: its key, and whether the object form may leave it out.
struct Field {
    std::string_view name;
    bool required = true;
};

// Reads a record named `record` ("LibraryEntry") in its object or array form. `read_field(i)`
// reads the value of field i at the reader into the caller's record. A field left out of the
// object form must be optional and keeps the caller's default; the array form needs every field.
Status read_record(TextReader& reader, std::string_view record, std::span<const Field> fields,
                   const std::function<Status(std::size_t)>& read_field);

// Reads an array, calling `read_element()` for each element; another kind is refused with
// "a sequence" expected.
Status read_list(TextReader& reader, const std::function<Status()>& read_element);

}  // namespace quillora::base::json
