/*
 * Reads JSON one step at a time from two kinds of source through matching calls: TextReader moves
 * pos_ through raw text, while ValueReader moves current_ over a tree already parsed by nlohmann,
 * with frames_ as its stack of open containers. A container is opened by begin_array or
 * begin_object, whose result says whether an element waits; array_next or object_next then says
 * after each element whether another follows, and key() comes before each member's value. The free
 * functions word the errors, so that both readers describe a mismatch alike, and
 * TextReader::error_at adds the line and column. Integers keep their exact value where 64 bits
 * hold them, and other numbers become doubles.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "quillora/base/ascii.hpp"
#include "quillora/base/json_plain_text.hpp"
#include "quillora/base/json_reader.hpp"
#include "quillora/base/json_writer.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::base::json {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a number text that does not fit a double is too large (rather than too small):
// the power of ten of its first significant digit is positive.
bool overflows(std::string_view number) {
    // The text must be a number whose syntax is already checked, hence not empty; the sign plays
    // no part in the size.
    std::size_t i = number.front() == '-' ? 1 : 0;
    long magnitude = 0;
    while (i < number.size() && number[i] == '0')
        ++i;
    std::size_t integer_digits = 0;
    while (i < number.size() && is_digit(number[i]))
        ++i, ++integer_digits;
    if (integer_digits > 0) {
        // With an integer part the count of its digits is the power: "123e400" gives 3, and 400 >
        // -3 means too large.
        magnitude = static_cast<long>(integer_digits);
    } else if (i < number.size() && number[i] == '.') {
        ++i;
        // Each zero after the point lowers the power by one: "0.001e-400" gives -2, and -400 > 2
        // is false, so it is too small.
        while (i < number.size() && number[i] == '0')
            ++i, --magnitude;
    }
    // The remaining fraction digits do not move the first significant one, so they are passed over
    // to reach the exponent.
    while (i < number.size() && number[i] != 'e' && number[i] != 'E')
        ++i;
    if (i < number.size()) {
        long exponent = 0;
        const char* first = number.data() + i + 1;
        // std::from_chars takes a leading minus but not a plus, so the plus is stepped over here.
        if (*first == '+') ++first;
        const auto [end, error] = std::from_chars(first, number.data() + number.size(), exponent);
        // The exponent does not even fit a long, so its sign alone decides.
        if (error != std::errc()) return number[i + 1] != '-';
        // magnitude + exponent > 0, without a sum that can overflow: the magnitude is bounded by
        // the length of the text, the exponent is not.
        return exponent > -magnitude;
    }
    return magnitude > 0;
}

// The number a parsed value holds; a non-negative integer counts as unsigned however it was made.
Number number_of(const Value& value) {
    // The unsigned branches set only u and rely on Unsigned being the kind a new Number starts
    // with.
    Number number;
    if (value.is_number_float()) {
        number.kind = Number::Kind::Float;
        number.f = value.get<double>();
    } else if (value.is_number_unsigned()) {
        // Tested before the signed read below, since a value above INT64_MAX would not survive the
        // conversion to std::int64_t.
        number.u = value.get<std::uint64_t>();
    } else if (const auto integer = value.get<std::int64_t>(); integer >= 0) {
        number.u = static_cast<std::uint64_t>(integer);
    } else {
        number.kind = Number::Kind::Signed;
        number.i = integer;
    }
    return number;
}

}  // namespace

std::string Number::describe() const {
    switch (kind) {
        case Kind::Unsigned:
            return fmt::format("integer `{}`", u);
        case Kind::Signed:
            return fmt::format("integer `{}`", i);
        case Kind::Float:
            break;
    }
    return fmt::format("floating point `{}`", format_f64(f));
}

std::string describe_text(std::string_view text) {
    std::string description = "string ";
    write_string(description, text);
    return description;
}

// Words the choices for an error by their number: two give "`a` or `b`", three give "one of `a`,
// `b`, `c`", and an empty list gets a phrase of its own.
std::string one_of(std::span<const std::string_view> names) {
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return fmt::format("`{}`", names[0]);
    if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string text = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", names[i]);
    }
    return text;
}

std::string missing_field(std::string_view name) {
    return fmt::format("missing field `{}`", name);
}
std::string duplicate_field(std::string_view name) {
    return fmt::format("duplicate field `{}`", name);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(names));
}
std::string elements_in_sequence(std::size_t count) {
    return count == 1 ? "1 element in sequence" : fmt::format("{} elements in sequence", count);
}

// ---- TextReader -------------------------------------------------------------------------------

Error TextReader::error_at(std::size_t index, std::string_view message) const {
    // While fields_ is set, every error is placed at fields_offset_, whatever index the caller
    // passes.
    if (fields_) index = fields_offset_;
    // syntax() passes pos_ + 1, which at the end of the text is one past it; the clamp keeps the
    // line count below within bounds.
    index = std::min(index, text_.size());
    const std::string_view before = text_.substr(0, index);
    const std::size_t line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    std::size_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i)
        line += text_[i] == '\n';
    return Error(fmt::format("{} at line {} column {}", message, line, index - line_start));
}

// For faults noticed once the text in question is consumed: pos_ is already past it, so the column
// is that of the last byte read.
Error TextReader::error(std::string_view message) const {
    return error_at(pos_, message);
}

// For a fault in the byte at pos_ itself, not yet consumed: the added one makes the column,
// counted from 1, point at that byte.
Error TextReader::syntax(std::string_view message) const {
    return error_at(pos_ + 1, message);
}

// Consumes the word byte by byte and stops on the first mismatch, so that the error points there.
// What follows the word is not looked at: "nullx" passes here and is left to the caller's next
// step.
Status TextReader::parse_word(std::string_view word) {
    for (char expected : word) {
        if (at_end()) return syntax("EOF while parsing a value");
        if (text_[pos_] != expected) return syntax("expected ident");
        ++pos_;
    }
    return {};
}

// The first letter settles the choice: "tru" is a syntax error from parse_word, while a value
// starting with any other letter, digit or sign goes to invalid_type to be named in the error.
Result<bool> TextReader::read_bool(std::string_view expected) {
    skip_white_space();
    if (!at_end() && text_[pos_] == 't') {
        QUILLORA_CHECK(parse_word("true"));
        return true;
    }
    if (!at_end() && text_[pos_] == 'f') {
        QUILLORA_CHECK(parse_word("false"));
        return false;
    }
    return invalid_type(expected);
}

// False means that no null stands here, and only white space has been consumed, so the caller can
// go on to read the value. Once an n is seen there is no way back: "nul" is an error, not false.
Result<bool> TextReader::take_null() {
    skip_white_space();
    if (at_end() || text_[pos_] != 'n') return false;
    QUILLORA_CHECK(parse_word("null"));
    return true;
}

// Expects pos_ after the opening quote. A string without escapes is returned as a view into text_
// with no copy; the first backslash hands over to parse_escaped_string, whose result lives in
// scratch_.
Result<std::string_view> TextReader::parse_string_rest(std::size_t start) {
    while (pos_ < text_.size()) {
        pos_ += plain_prefix(text_.substr(pos_));
        if (at_end()) break;
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return text_.substr(start, pos_ - 1 - start);
        }
        // pos_ stays on the backslash, so the other function's loop handles this escape as its
        // first one.
        if (c == '\\') return parse_escaped_string(start, pos_);
        if (c < 0x20)
            return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        const std::size_t length = valid_utf8_length(text_, pos_);
        if (length == 0) return syntax("invalid unicode code point");
        pos_ += length;
    }
    return syntax("EOF while parsing a string");
}

// Builds the decoded string in scratch_, starting with the plain part already scanned. The
// returned view is valid only until scratch_ is next changed, which the next string with an escape
// does, so a caller that needs the text longer must copy it.
Result<std::string_view> TextReader::parse_escaped_string(std::size_t start,
                                                          std::size_t plain_end) {
    scratch_.assign(text_.substr(start, plain_end - start));
    const auto hex_escape = [&]() -> Result<std::uint32_t> {
        // pos_ stands after "\u".
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return syntax("EOF while parsing a string");
            const int digit = hex_digit_value(text_[pos_]);
            // pos_ is still on the bad digit, which is where syntax() points.
            if (digit < 0) return syntax("invalid escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++pos_;
        }
        return value;
    };
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return std::string_view(scratch_);
        }
        if (c < 0x20)
            return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        // A multi-byte character is checked and copied whole, so scratch_ receives no broken UTF-8
        // from the text.
        if (c >= 0x80) {
            const std::size_t length = valid_utf8_length(text_, pos_);
            if (length == 0) return syntax("invalid unicode code point");
            scratch_.append(text_.substr(pos_, length));
            pos_ += length;
            continue;
        }
        if (c != '\\') {
            scratch_ += static_cast<char>(c);
            ++pos_;
            continue;
        }
        if (++pos_ >= text_.size()) return syntax("EOF while parsing a string");
        const char escape = text_[pos_++];
        switch (escape) {
            case '"':
                scratch_ += '"';
                break;
            case '\\':
                scratch_ += '\\';
                break;
            case '/':
                scratch_ += '/';
                break;
            case 'b':
                scratch_ += '\b';
                break;
            case 'f':
                scratch_ += '\f';
                break;
            case 'n':
                scratch_ += '\n';
                break;
            case 'r':
                scratch_ += '\r';
                break;
            case 't':
                scratch_ += '\t';
                break;
            case 'u': {
                QUILLORA_TRY(std::uint32_t unit, hex_escape());
                // A unit from DC00 to DFFF can only be the second half of a pair, so it is refused
                // in first place.
                if (unit >= 0xDC00 && unit <= 0xDFFF) {
                    return error("lone leading surrogate in hex escape");
                }
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    // hex_escape leaves pos_ at most at the end of the text, so substr cannot
                    // throw; a text that ends here yields a shorter view and fails the comparison.
                    if (text_.substr(pos_, 2) != "\\u") {
                        return error("unexpected end of hex escape");
                    }
                    pos_ += 2;
                    QUILLORA_TRY(std::uint32_t low, hex_escape());
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return error("lone leading surrogate in hex escape");
                    }
                    // Joins the halves, ten bits from each: D83D and DE00 give 0x10000 + 0xF400 +
                    // 0x200 = 0x1F600. Encoding the halves separately would produce invalid UTF-8.
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(scratch_, unit);
                break;
            }
            default:
                // The escape letter was consumed above; stepping back makes syntax() point at it.
                --pos_;
                return syntax("invalid escape");
        }
    }
    return syntax("EOF while parsing a string");
}

// Needs pos_ on a minus or a digit, as the first byte is read without a check for the end. One
// pass checks the grammar and sums up the integer part; the text is parsed a second time, as a
// double, only when the number has a fraction or exponent or does not fit 64 bits.
Result<Number> TextReader::parse_any_number() {
    const std::size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (at_end()) return syntax("EOF while parsing a value");
    if (!is_digit(text_[pos_])) return syntax("invalid number");

    std::uint64_t magnitude = 0;
    bool fits = true;
    if (text_[pos_] == '0') {
        ++pos_;
        // JSON allows no leading zeros: "0", "0.5" and "0e1" pass, "01" does not.
        if (!at_end() && is_digit(text_[pos_])) return syntax("invalid number");
    } else {
        while (!at_end() && is_digit(text_[pos_])) {
            const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
            // Tests before multiplying, so that magnitude cannot wrap. For 18446744073709551615
            // the last step compares 1844674407370955161 with (UINT64_MAX - 5) / 10, which is
            // equal, so it fits; a last digit of 6 lowers the limit by one and fails. The loop
            // still runs on to consume the remaining digits.
            if (magnitude > (UINT64_MAX - digit) / 10) fits = false;
            if (fits) magnitude = magnitude * 10 + digit;
            ++pos_;
        }
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
        integral = false;
        ++pos_;
        if (at_end()) return syntax("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return syntax("invalid number");
        while (!at_end() && is_digit(text_[pos_]))
            ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        integral = false;
        ++pos_;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end()) return syntax("EOF while parsing a value");
        if (!is_digit(text_[pos_])) return syntax("invalid number");
        while (!at_end() && is_digit(text_[pos_]))
            ++pos_;
    }

    Number number;
    if (integral && fits) {
        if (!negative) {
            number.u = magnitude;
            return number;
        }
        // The negative range reaches one further than the positive. For -9223372036854775808 the
        // unsigned subtraction wraps to 2^63, which the cast turns into INT64_MIN; negating a
        // signed value could overflow. Anything lower falls through to a double.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            number.kind = Number::Kind::Signed;
            number.i = static_cast<std::int64_t>(0 - magnitude);
            return number;
        }
    }
    const std::string_view digits = text_.substr(start, pos_ - start);
    number.kind = Number::Kind::Float;
    const auto [end, status] =
        std::from_chars(digits.data(), digits.data() + digits.size(), number.f);
    // std::from_chars reports too large and too small with the same code and leaves number.f
    // unset, so overflows() tells them apart. Too large is an error; too small becomes a zero that
    // keeps its sign, so "-1e-400" reads as -0.0.
    if (status == std::errc::result_out_of_range) {
        if (overflows(digits)) return error("number out of range");
        number.f = negative ? -0.0 : 0.0;
    }
    return number;
}

// Consumes one whole value by parsing it and dropping the result, so malformed text inside a
// skipped value is still an error. Nested containers are handled by recursion.
Status TextReader::skip_value() {
    QUILLORA_TRY(Token token, peek());
    switch (token) {
        case Token::Null:
            return parse_word("null");
        case Token::True:
            return parse_word("true");
        case Token::False:
            return parse_word("false");
        case Token::Number: {
            QUILLORA_CHECK(parse_number());
            return {};
        }
        case Token::String: {
            QUILLORA_CHECK(parse_string());
            return {};
        }
        case Token::Array: {
            QUILLORA_TRY(bool more, begin_array());
            // The next call comes only after an element has been consumed; an empty array gives
            // false at once and must not be followed by array_next().
            while (more) {
                QUILLORA_CHECK(skip_value());
                QUILLORA_TRY(more, array_next());
            }
            return {};
        }
        case Token::Object: {
            QUILLORA_TRY(bool more, begin_object());
            while (more) {
                QUILLORA_CHECK(key());
                QUILLORA_CHECK(skip_value());
                QUILLORA_TRY(more, object_next());
            }
            return {};
        }
    }
    return {};
}

// To be called when `read` elements were taken and another one waits. With fields_ set, it
// consumes the rest to learn the full length: after 2 elements of [1,2,3,4] the message is
// "invalid length 4, expected 2 elements in sequence". An error met on the way is returned
// instead.
Error TextReader::too_long(std::size_t read) {
    if (!fields_) return syntax("trailing characters");
    std::size_t length = read;
    for (bool more = true; more;) {
        if (auto skipped = skip_value(); !skipped) return std::move(skipped).error();
        ++length;
        auto next = array_next();
        if (!next) return std::move(next).error();
        more = *next;
    }
    return error(invalid_length(length, elements_in_sequence(read)));
}

// Parses a scalar in order to quote it in the message, so a malformed one yields its own syntax
// error rather than a type mismatch. Arrays and objects are named by kind alone, without reading
// their contents.
Error TextReader::invalid_type(std::string_view expected) {
    auto token = peek();
    if (!token) return std::move(token).error();
    std::string found;
    switch (*token) {
        case Token::Null:
        case Token::True:
        case Token::False: {
            const std::string_view word = *token == Token::Null   ? "null"
                                          : *token == Token::True ? "true"
                                                                  : "false";
            if (auto parsed = parse_word(word); !parsed) return std::move(parsed).error();
            found = *token == Token::Null ? "null" : fmt::format("boolean `{}`", word);
            break;
        }
        case Token::Number: {
            auto number = parse_number();
            if (!number) return std::move(number).error();
            found = number->describe();
            break;
        }
        case Token::String: {
            auto text = parse_string();
            if (!text) return std::move(text).error();
            found = describe_text(*text);
            break;
        }
        case Token::Array:
            found = "sequence";
            break;
        case Token::Object:
            found = "map";
            break;
    }
    // The json:: prefix is needed, because this member hides the free function of the same name.
    return error(json::invalid_type(found, expected));
}

// Called after the outermost value, this allows nothing but white space up to the end of the text.
Status TextReader::finish() {
    skip_white_space();
    if (!at_end()) return syntax("trailing characters");
    return {};
}

// ---- ValueReader ------------------------------------------------------------------------------

Result<bool> ValueReader::take_null() {
    return current_->is_null();
}

Result<Token> ValueReader::peek() const {
    switch (current_->type()) {
        case Value::value_t::boolean:
            return current_->get<bool>() ? Token::True : Token::False;
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
        case Value::value_t::number_float:
            return Token::Number;
        case Value::value_t::string:
            return Token::String;
        case Value::value_t::array:
            return Token::Array;
        case Value::value_t::object:
            return Token::Object;
        default:
            return Token::Null;
    }
}

Result<std::string_view> ValueReader::read_text(std::string_view expected) {
    if (!current_->is_string()) return invalid_type(expected);
    // Refers to the string inside the tree, so it is valid as long as the tree is alive and
    // unchanged.
    return std::string_view(current_->get_ref<const std::string&>());
}

Result<bool> ValueReader::read_bool(std::string_view expected) {
    if (!current_->is_boolean()) return invalid_type(expected);
    return current_->get<bool>();
}

Result<Number> ValueReader::read_number(std::string_view expected) {
    if (!current_->is_number()) return invalid_type(expected);
    return number_of(*current_);
}

// Takes one level from the allowance, which the end of the container gives back. Starting from 3,
// two nested containers open and the third is refused.
Status ValueReader::enter() {
    if (--depth_ == 0) return error("recursion limit exceeded");
    return {};
}

Result<bool> ValueReader::begin_array() {
    QUILLORA_CHECK(enter());
    const auto& array = current_->get_ref<const Value::array_t&>();
    if (array.empty()) {
        // An empty container is over at once: its level is returned here and no frame is pushed,
        // so array_next() would act on the enclosing container's frame.
        ++depth_;
        return false;
    }
    frames_.push_back(Frame{current_, 0});
    current_ = &array.front();
    return true;
}

Result<bool> ValueReader::array_next() {
    Frame& frame = frames_.back();
    const auto& array = frame.container->get_ref<const Value::array_t&>();
    if (++frame.index < array.size()) {
        current_ = &array[frame.index];
        return true;
    }
    // current_ stays on the last element; the enclosing container's next step works from its own
    // frame and sets it anew.
    frames_.pop_back();
    ++depth_;
    return false;
}

// Unlike begin_array, this leaves current_ on the object itself; key() must be called before the
// first member's value is read.
Result<bool> ValueReader::begin_object() {
    QUILLORA_CHECK(enter());
    if (current_->get_ref<const Value::object_t&>().empty()) {
        ++depth_;
        return false;
    }
    frames_.push_back(Frame{current_, 0});
    return true;
}

// Moves current_ to the member's value as well as returning the name, so it is required even when
// the name is not wanted. It does not advance the index, which is left to object_next().
Result<std::string_view> ValueReader::key() {
    const Frame& frame = frames_.back();
    // Adding an offset to begin() needs a random-access iterator, so Value must keep its objects
    // in a vector-like container; a std::map would not compile here.
    const auto& member = *(frame.container->get_ref<const Value::object_t&>().begin() +
                           static_cast<std::ptrdiff_t>(frame.index));
    current_ = &member.second;
    return std::string_view(member.first);
}

Result<bool> ValueReader::object_next() {
    Frame& frame = frames_.back();
    if (++frame.index < frame.container->get_ref<const Value::object_t&>().size()) return true;
    frames_.pop_back();
    ++depth_;
    return false;
}

// The tree is already parsed, so the walk only enforces the nesting limit, just as reading the
// value would. It uses its own stack instead of recursion and leaves depth_ and current_
// untouched.
Status ValueReader::skip_value() {
    // Each container still to look into, with the allowance left where it stands.
    std::vector<std::pair<const Value*, int>> pending{{current_, depth_}};
    while (!pending.empty()) {
        // Copied rather than bound by reference, since pop_back() destroys the entry.
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) continue;
        // The same test as in enter(), also made before looking for elements: with an allowance of
        // 2, [[]] fails at its inner array although that is empty.
        if (depth - 1 == 0) return error("recursion limit exceeded");
        for (const Value& element : *value)
            pending.emplace_back(&element, depth - 1);
    }
    return {};
}

// Needs the container's frame still open, which holds while an unread element waits. The tree
// knows its size, so nothing has to be skipped to count.
Error ValueReader::too_long(std::size_t read) {
    const std::size_t length = frames_.back().container->size();
    if (fields_) return error(invalid_length(length, elements_in_sequence(read)));
    return error(invalid_length(length, "fewer elements in array"));
}

std::string ValueReader::describe_current() const {
    switch (current_->type()) {
        case Value::value_t::boolean:
            return fmt::format("boolean `{}`", current_->get<bool>() ? "true" : "false");
        case Value::value_t::number_unsigned:
        case Value::value_t::number_integer:
        case Value::value_t::number_float:
            return number_of(*current_).describe();
        case Value::value_t::string:
            return describe_text(current_->get_ref<const std::string&>());
        case Value::value_t::array:
            return "sequence";
        case Value::value_t::object:
            return "map";
        default:
            return "null";
    }
}

Error ValueReader::invalid_type(std::string_view expected) {
    return error(json::invalid_type(describe_current(), expected));
}

}  // namespace quillora::base::json
