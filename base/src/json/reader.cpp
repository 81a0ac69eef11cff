#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "quillora/base/ascii.hpp"
#include "quillora/base/json_reader.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::base::json {
namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A string as a found value: `string "text"`, with quotation marks, backslashes and control
// characters escaped.
std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string describe_float(double value) {
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return "floating point `" + text + "`";
}

}  // namespace

Error TextReader::error_at(std::size_t offset, std::string_view message) const {
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return Error::format("{} at line {} column {}", message, line, column);
}

Error TextReader::error(std::string_view message) const {
    return error_at(pos_, message);
}

Error TextReader::peek_error(std::string_view message) const {
    return error_at(std::min(pos_ + 1, text_.size()), message);
}

std::optional<char> TextReader::peek_non_space() {
    while (pos_ < text_.size() && is_json_space(text_[pos_]))
        ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
}

Result<Kind> TextReader::peek_kind() {
    const std::optional<char> c = peek_non_space();
    if (!c) return peek_error("EOF while parsing a value");
    switch (*c) {
        case '{':
            return Kind::Object;
        case '[':
            return Kind::Array;
        case '"':
            return Kind::String;
        case 't':
        case 'f':
            return Kind::Bool;
        case 'n':
            return Kind::Null;
        default:
            if (*c == '-' || is_ascii_digit(*c)) return Kind::Number;
            return peek_error("expected value");
    }
}

Status TextReader::enter(char opening) {
    QUILLORA_TRY(const Kind kind, peek_kind());
    const bool object = opening == '{';
    if (kind != (object ? Kind::Object : Kind::Array)) {
        return invalid_type(object ? "a map" : "a sequence");
    }
    if (--depth_ == 0) return peek_error("recursion limit exceeded");
    ++pos_;
    levels_.push_back({object, true, true});
    return Ok{};
}

void TextReader::leave() {
    if (levels_.back().counted) ++depth_;
    levels_.pop_back();
}

Status TextReader::begin_object() {
    return enter('{');
}

Status TextReader::begin_array() {
    return enter('[');
}

Result<std::optional<std::string>> TextReader::next_key() {
    std::optional<char> c = peek_non_space();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c == '}') {
        ++pos_;
        leave();
        return std::optional<std::string>();
    }
    if (!levels_.back().first) {
        if (*c != ',') return peek_error("expected `,` or `}`");
        ++pos_;
        c = peek_non_space();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c == '}') return peek_error("trailing comma");
    }
    levels_.back().first = false;
    if (*c != '"') return peek_error("key must be a string");
    ++pos_;
    QUILLORA_TRY(std::string key, parse_string());
    c = peek_non_space();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c != ':') return peek_error("expected `:`");
    ++pos_;
    return std::optional<std::string>(std::move(key));
}

Result<bool> TextReader::next_element() {
    std::optional<char> c = peek_non_space();
    if (!c) return peek_error("EOF while parsing a list");
    if (*c == ']') {
        ++pos_;
        leave();
        return false;
    }
    if (!levels_.back().first) {
        if (*c != ',') return peek_error("expected `,` or `]`");
        ++pos_;
        c = peek_non_space();
        if (!c) return peek_error("EOF while parsing a value");
        if (*c == ']') return peek_error("trailing comma");
    }
    levels_.back().first = false;
    return true;
}

Status TextReader::end_fixed_array() {
    const std::optional<char> c = peek_non_space();
    if (!c) return peek_error("EOF while parsing a list");
    if (*c == ']') {
        ++pos_;
        leave();
        return Ok{};
    }
    if (*c == ',') {
        ++pos_;
        if (peek_non_space() == ']') return peek_error("trailing comma");
    }
    return peek_error("trailing characters");
}

Result<std::string> TextReader::read_string(std::string_view expected) {
    QUILLORA_TRY(const Kind kind, peek_kind());
    if (kind != Kind::String) return invalid_type(expected);
    ++pos_;
    return parse_string();
}

Result<std::optional<std::string>> TextReader::read_optional_string(std::string_view expected) {
    QUILLORA_TRY(const Kind kind, peek_kind());
    if (kind == Kind::Null) {
        ++pos_;
        QUILLORA_CHECK(parse_literal("ull"));
        return std::optional<std::string>();
    }
    QUILLORA_TRY(std::string text, read_string(expected));
    return std::optional<std::string>(std::move(text));
}

// Skipped values are not read as records, so their containers spend no depth; they are tracked
// on the heap, so deep nesting cannot exhaust the stack.
Status TextReader::skip_value() {
    const std::size_t outer = levels_.size();
    while (true) {
        QUILLORA_TRY(const Kind kind, peek_kind());
        const char c = text_[pos_++];
        switch (kind) {
            case Kind::Object:
            case Kind::Array:
                levels_.push_back({kind == Kind::Object, true, false});
                break;
            case Kind::String:
                QUILLORA_CHECK(parse_string());
                break;
            case Kind::Number:
                --pos_;
                QUILLORA_CHECK(parse_number());
                break;
            case Kind::Bool:
                QUILLORA_CHECK(parse_literal(c == 't' ? "rue" : "alse"));
                break;
            case Kind::Null:
                QUILLORA_CHECK(parse_literal("ull"));
                break;
        }
        // Close the containers that are complete, until another value is due.
        while (levels_.size() > outer) {
            bool another = false;
            if (levels_.back().object) {
                QUILLORA_TRY(const auto key, next_key());
                another = key.has_value();
            } else {
                QUILLORA_TRY(another, next_element());
            }
            if (another) break;
        }
        if (levels_.size() == outer) return Ok{};
    }
}

Status TextReader::parse_literal(std::string_view rest) {
    for (const char expected : rest) {
        if (pos_ == text_.size()) return error("EOF while parsing a value");
        if (text_[pos_++] != expected) return error("expected ident");
    }
    return Ok{};
}

// Called after the opening quotation mark.
Result<std::string> TextReader::parse_string() {
    std::string out;
    while (true) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++pos_;
        }
        out.append(text_.substr(run, pos_ - run));
        if (pos_ == text_.size()) return error("EOF while parsing a string");
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        if (c < 0x20) {
            ++pos_;
            return error("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            const DecodedChar decoded = decode_utf8(text_, pos_);
            if (decoded.value == 0xFFFD && decoded.length == 1) {
                ++pos_;
                return error("invalid unicode code point");
            }
            out.append(text_.substr(pos_, decoded.length));
            pos_ += decoded.length;
            continue;
        }
        ++pos_;
        QUILLORA_CHECK(parse_escape(out));
    }
}

// Called after the backslash.
Status TextReader::parse_escape(std::string& out) {
    if (pos_ == text_.size()) return error("EOF while parsing a string");
    const char c = text_[pos_++];
    switch (c) {
        case '"':
            out += '"';
            return Ok{};
        case '\\':
            out += '\\';
            return Ok{};
        case '/':
            out += '/';
            return Ok{};
        case 'b':
            out += '\b';
            return Ok{};
        case 'f':
            out += '\f';
            return Ok{};
        case 'n':
            out += '\n';
            return Ok{};
        case 'r':
            out += '\r';
            return Ok{};
        case 't':
            out += '\t';
            return Ok{};
        case 'u':
            break;
        default:
            return error("invalid escape");
    }
    QUILLORA_TRY(char32_t unit, parse_hex4());
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error("lone leading surrogate in hex escape");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (text_.substr(pos_, 2) != "\\u") {
            if (pos_ == text_.size()) return error("EOF while parsing a string");
            return error("unexpected end of hex escape");
        }
        pos_ += 2;
        QUILLORA_TRY(const char32_t low, parse_hex4());
        if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return Ok{};
}

Result<char32_t> TextReader::parse_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ == text_.size()) return error("EOF while parsing a string");
        const int digit = hex_digit_value(text_[pos_++]);
        if (digit < 0) return error("invalid escape");
        value = (value << 4) | static_cast<char32_t>(digit);
    }
    return value;
}

// Consumes a number by the grammar of RFC 8259.
Status TextReader::parse_number() {
    auto digits = [&] {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_ascii_digit(text_[pos_]))
            ++pos_;
        return pos_ - start;
    };
    // The part after a sign, a point or an exponent must hold a digit.
    auto need_digit = [&]() -> Status {
        if (pos_ == text_.size()) return error("EOF while parsing a value");
        if (!is_ascii_digit(text_[pos_])) return peek_error("invalid number");
        return Ok{};
    };
    if (text_[pos_] == '-') ++pos_;
    QUILLORA_CHECK(need_digit());
    if (text_[pos_] == '0') {
        ++pos_;
        if (pos_ < text_.size() && is_ascii_digit(text_[pos_])) return peek_error("invalid number");
    } else {
        digits();
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        QUILLORA_CHECK(need_digit());
        digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        QUILLORA_CHECK(need_digit());
        digits();
    }
    return Ok{};
}

Result<std::string> TextReader::describe_number() {
    const std::size_t start = pos_;
    QUILLORA_CHECK(parse_number());
    const std::string text(text_.substr(start, pos_ - start));
    const bool integer = text.find_first_of(".eE") == std::string::npos;
    if (integer) {
        char* end = nullptr;
        errno = 0;
        if (text[0] == '-') {
            const long long value = std::strtoll(text.c_str(), &end, 10);
            if (errno == 0) return fmt::format("integer `{}`", value);
        } else {
            const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
            if (errno == 0) return fmt::format("integer `{}`", value);
        }
    }
    const double value = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(value)) return error("number out of range");
    return describe_float(value);
}

Status TextReader::finish() {
    if (peek_non_space()) return peek_error("trailing characters");
    return Ok{};
}

Error TextReader::invalid_type(std::string_view expected) {
    const std::optional<char> c = peek_non_space();
    std::string found;
    if (!c) return peek_error("EOF while parsing a value");
    switch (*c) {
        case '{':
            found = "map";
            break;
        case '[':
            found = "sequence";
            break;
        case 'n': {
            ++pos_;
            if (auto status = parse_literal("ull"); !status) return std::move(status).error();
            found = "null";
            break;
        }
        case 't':
        case 'f': {
            const bool value = *c == 't';
            ++pos_;
            if (auto status = parse_literal(value ? "rue" : "alse"); !status)
                return std::move(status).error();
            found = value ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '"': {
            ++pos_;
            auto text = parse_string();
            if (!text) return std::move(text).error();
            found = describe_string(*text);
            break;
        }
        default: {
            if (*c != '-' && !is_ascii_digit(*c)) return peek_error("expected value");
            auto number = describe_number();
            if (!number) return std::move(number).error();
            found = std::move(*number);
        }
    }
    return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Status read_record(TextReader& reader, std::string_view record, std::span<const Field> fields,
                   const std::function<Status(std::size_t)>& read_field) {
    QUILLORA_TRY(const Kind kind, reader.peek_kind());
    if (kind == Kind::Array) {
        QUILLORA_CHECK(reader.begin_array());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            QUILLORA_TRY(const bool present, reader.next_element());
            if (!present) {
                return reader.error(
                    fmt::format("invalid length {}, expected struct {} with {} element{}", i,
                                record, fields.size(), fields.size() == 1 ? "" : "s"));
            }
            QUILLORA_CHECK(read_field(i));
        }
        return reader.end_fixed_array();
    }
    if (kind != Kind::Object) return reader.invalid_type(fmt::format("struct {}", record));

    QUILLORA_CHECK(reader.begin_object());
    std::vector<bool> seen(fields.size(), false);
    while (true) {
        QUILLORA_TRY(const std::optional<std::string> key, reader.next_key());
        if (!key) break;
        std::size_t i = 0;
        while (i < fields.size() && fields[i].name != *key)
            ++i;
        if (i == fields.size()) {
            QUILLORA_CHECK(reader.skip_value());
            continue;
        }
        if (seen[i]) return reader.error(fmt::format("duplicate field `{}`", *key));
        seen[i] = true;
        QUILLORA_CHECK(read_field(i));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (!seen[i] && fields[i].required) {
            return reader.error(fmt::format("missing field `{}`", fields[i].name));
        }
    }
    return Ok{};
}

Status read_list(TextReader& reader, const std::function<Status()>& read_element) {
    QUILLORA_CHECK(reader.begin_array());
    while (true) {
        QUILLORA_TRY(const bool more, reader.next_element());
        if (!more) return Ok{};
        QUILLORA_CHECK(read_element());
    }
}

}  // namespace quillora::base::json
