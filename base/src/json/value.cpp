/*
 * Converts between JSON text and a tree of Value objects. When parsing, parse_into looks at the
 * next token and calls itself for array elements and parse_object for objects; each level fills a
 * slot that its parent has already placed in the tree, so nothing is assembled separately and
 * copied in. A reader error ends the parse at once and travels back up through the calls. Writing
 * walks the tree in a loop with its own stack and hands leaves to write_scalar.
 */
#include <charconv>
#include <unordered_map>

#include "quillora/base/json_value.hpp"
#include "quillora/base/json_writer.hpp"

namespace quillora::base::json {

namespace {

// Objects with more members than this find a repeated key through a hash index.
constexpr std::size_t small_object = 16;

// Declared ahead because parse_object and parse_into call each other.
Status parse_into(TextReader& reader, Value& out, DuplicateKeys duplicates);

Status parse_object(TextReader& reader, Value& out, DuplicateKeys duplicates) {
    out = Value::object();
    auto& members = out.get_ref<Value::object_t&>();
    // Stays empty while the object is small, so short objects are scanned without any hashing.
    std::unordered_map<std::string, std::size_t> index;
    QUILLORA_TRY(bool more, reader.begin_object());
    while (more) {
        QUILLORA_TRY(std::string_view key_view, reader.key());
        std::string key(key_view);

        // A result equal to members.size() means the key is new; a smaller one is the position of
        // the earlier member.
        std::size_t found = members.size();
        if (members.size() <= small_object) {
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (members.begin()[i].first == key) found = i;
            }
        } else {
            // Filled once, when the 18th key arrives and 17 members are stored. From then on it
            // must gain an entry for each new member, or later repeats would be missed.
            if (index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    index.emplace(members.begin()[i].first, i);
            }
            if (auto it = index.find(key); it != index.end()) found = it->second;
        }
        if (found < members.size()) {
            if (duplicates == DuplicateKeys::Refused) return reader.error(duplicate_field(key));
            // A repeated key keeps its first place and takes the later value.
            QUILLORA_CHECK(parse_into(reader, members.begin()[found].second, duplicates));
        } else {
            // This must come before the key is moved away below. The current size is the position
            // the new member is about to take.
            if (!index.empty()) index.emplace(key, members.size());
            members.emplace_back(std::move(key), Value());
            // The member is added first and then filled in place. Nested values grow only their
            // own containers, so this reference stays good during the call.
            QUILLORA_CHECK(parse_into(reader, members.back().second, duplicates));
        }
        QUILLORA_TRY(more, reader.object_next());
    }
    return {};
}

// Nesting is bounded by the reader's allowance, so the recursion is too.
Status parse_into(TextReader& reader, Value& out, DuplicateKeys duplicates) {
    // Peeking leaves the token in the reader; the call made in the chosen case consumes it.
    QUILLORA_TRY(Token token, reader.peek());
    switch (token) {
        case Token::Null: {
            QUILLORA_CHECK(reader.take_null());
            out = nullptr;
            return {};
        }
        case Token::True:
        case Token::False: {
            QUILLORA_TRY(bool value, reader.read_bool("a boolean"));
            out = value;
            return {};
        }
        case Token::Number: {
            QUILLORA_TRY(Number number, reader.read_number("a number"));
            // Integers keep their own kinds, so a large one is not rounded by passing through a
            // double.
            if (number.kind == Number::Kind::Unsigned) {
                out = number.u;
            } else if (number.kind == Number::Kind::Signed) {
                out = number.i;
            } else {
                out = number.f;
            }
            return {};
        }
        case Token::String: {
            QUILLORA_TRY(std::string_view text, reader.read_text("a string"));
            out = std::string(text);
            return {};
        }
        case Token::Array: {
            out = Value::array();
            auto& elements = out.get_ref<Value::array_t&>();
            QUILLORA_TRY(bool more, reader.begin_array());
            while (more) {
                QUILLORA_CHECK(parse_into(reader, elements.emplace_back(), duplicates));
                QUILLORA_TRY(more, reader.array_next());
            }
            return {};
        }
        case Token::Object:
            return parse_object(reader, out, duplicates);
    }
    return {};
}

void write_scalar(std::string& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::boolean:
            write_bool(out, value.get<bool>());
            return;
        case Value::value_t::number_unsigned:
            write_u64(out, value.get<std::uint64_t>());
            return;
        case Value::value_t::number_integer: {
            // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the
            // conversion cannot run out of room.
            char digits[24];
            const auto end =
                std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
            out.append(digits, end);
            return;
        }
        case Value::value_t::number_float:
            write_f64(out, value.get<double>());
            return;
        case Value::value_t::string:
            write_string(out, value.get_ref<const std::string&>());
            return;
        default:
            write_null(out);  // null, and binary or discarded values, which JSON cannot hold
    }
}

}  // namespace

// The rule for repeated keys is passed down unchanged to objects at every depth.
Result<Value> parse_json(std::string_view text, DuplicateKeys duplicates) {
    return read_whole_text<Value>(
        text, [&](TextReader& reader, Value& out) { return parse_into(reader, out, duplicates); });
}

// Appends to whatever out already holds. The tree must not change during the call, because the
// stack keeps pointers into it.
void write_json_value(std::string& out, const Value& value) {
    // An explicit stack: a value built in memory may nest without bound.
    struct Frame {
        const Value* container;
        // Index of the child to write next: 0 means no comma is due yet, and the container's size
        // means it is time to close it.
        std::size_t next;
    };
    std::vector<Frame> stack;
    const Value* current = &value;
    while (true) {
        if (current->is_array() || current->is_object()) {
            out += current->is_array() ? '[' : '{';
            stack.push_back(Frame{current, 0});
        } else {
            write_scalar(out, *current);
        }
        current = nullptr;
        // Closes finished containers until one has a child left. In [[1],2], after the 1 the inner
        // array closes, then the outer one writes a comma and picks 2. If the stack runs empty,
        // current stays null and the writing is done.
        while (!stack.empty() && !current) {
            Frame& frame = stack.back();
            if (frame.next == frame.container->size()) {
                out += frame.container->is_array() ? ']' : '}';
                stack.pop_back();
                continue;
            }
            if (frame.next > 0) out += ',';
            if (frame.container->is_array()) {
                current = &frame.container->get_ref<const Value::array_t&>()[frame.next];
            } else {
                const auto& member =
                    frame.container->get_ref<const Value::object_t&>().begin()[frame.next];
                write_string(out, member.first);
                out += ':';
                current = &member.second;
            }
            // Advance now: pushing the child's frame on the next pass may move the stack's storage
            // and leave this reference dangling.
            ++frame.next;
        }
        if (!current) return;
    }
}

std::string json_value_text(const Value& value) {
    std::string text;
    write_json_value(text, value);
    return text;
}

}  // namespace quillora::base::json
