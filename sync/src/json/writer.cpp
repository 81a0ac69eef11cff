#include <array>
#include <charconv>
#include <cmath>

#include "quillora/sync/json_plain_text.hpp"
#include "quillora/sync/json_writer.hpp"

namespace quillora::sync::json {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence starting `text`, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

void write_escape(std::string& out, unsigned char c) {
    static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
    }
}

}  // namespace

void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t plain_from = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        i += plain_prefix(text.substr(i));
        if (i == text.size()) break;
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            if (const std::size_t length = utf8_sequence_length(text.substr(i))) {
                i += length;
                continue;
            }
        }
        out.append(text, plain_from, i - plain_from);
        if (c >= 0x80) {
            out += replacement_character;
        } else {
            write_escape(out, c);
        }
        plain_from = ++i;
    }
    out.append(text, plain_from, text.size() - plain_from);
    out += '"';
}

void write_u64(std::string& out, std::uint64_t value) {
    std::array<char, 20> digits;
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
    out.append(digits.data(), end);
}

std::string format_f64(double value) {
    // The shortest digits that read back as the value, then laid out as decimal or exponent.
    std::array<char, 32> buffer;
    const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                   std::chars_format::scientific)
                         .ptr;
    std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));

    std::string text;
    if (scientific.front() == '-') {
        text += '-';
        scientific.remove_prefix(1);
    }
    const std::size_t e_at = scientific.find('e');
    std::string digits(scientific.substr(0, e_at));
    if (digits.size() > 1) digits.erase(1, 1);  // the decimal point after the first digit
    int exponent = 0;
    std::from_chars(scientific.data() + e_at + (scientific[e_at + 1] == '+' ? 2 : 1),
                    scientific.data() + scientific.size(), exponent);

    const int length = static_cast<int>(digits.size());
    const int point = exponent + 1;  // digits before the decimal point
    if (point >= length && point <= 16) {
        text += digits;
        text.append(static_cast<std::size_t>(point - length), '0');
        text += ".0";
    } else if (point > 0 && point <= 16) {
        text += std::string_view(digits).substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += std::string_view(digits).substr(static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else {
        text += digits.front();
        if (length > 1) {
            text += '.';
            text += std::string_view(digits).substr(1);
        }
        text += 'e';
        text += std::to_string(point - 1);
    }
    return text;
}

void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        write_null(out);
        return;
    }
    out += format_f64(value);
}

void write_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void write_null(std::string& out) {
    out += "null";
}

void write_json(std::string& out, const Dot& dot) {
    out += "{\"device\":";
    write_string(out, dot.device);
    out += ",\"seq\":";
    write_u64(out, dot.seq);
    out += '}';
}

void write_json(std::string& out, const EpisodeKey& episode) {
    out += "{\"show\":";
    write_string(out, episode.show);
    out += ",\"publisher_id\":";
    write_string(out, episode.publisher_id);
    out += '}';
}

void write_json(std::string& out, const SessionKey& session) {
    out += "{\"device\":";
    write_string(out, session.device);
    out += ",\"session\":";
    write_string(out, session.session);
    out += '}';
}

void write_json(std::string& out, const Stamp& stamp) {
    out += "{\"rank\":";
    write_u64(out, stamp.rank);
    out += ",\"device\":";
    write_string(out, stamp.device);
    out += ",\"seq\":";
    write_u64(out, stamp.seq);
    out += '}';
}

void write_json(std::string& out, const Component& component) {
    out += "{\"digit\":";
    write_u64(out, component.digit);
    out += ",\"device\":";
    write_string(out, component.device);
    out += '}';
}

void write_json(std::string& out, const Position& position) {
    out += '[';
    for (std::size_t i = 0; i < position.components.size(); ++i) {
        if (i > 0) out += ',';
        write_json(out, position.components[i]);
    }
    out += ']';
}

void write_json(std::string& out, const VersionVector& vector) {
    out += '{';
    bool first = true;
    for (const auto& [device, counter] : vector.entries()) {
        if (!first) out += ',';
        first = false;
        write_string(out, device);
        out += ':';
        write_u64(out, counter);
    }
    out += '}';
}

void write_json(std::string& out, const std::string& text) {
    write_string(out, text);
}

void write_json(std::string& out, NextEpisodeMode mode) {
    write_string(out, next_episode_mode_name(mode));
}

void write_json(std::string& out, const ShowSetting& setting) {
    out += "{\"field\":";
    write_string(out, setting.name());
    out += ",\"value\":";
    std::visit(
        [&](const auto& kind) {
            using Value = typename decltype(kind.value)::value_type;
            if (!kind.value) {
                write_null(out);
            } else if constexpr (std::is_same_v<Value, double>) {
                write_f64(out, *kind.value);
            } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
                write_u64(out, *kind.value);
            } else {
                write_json(out, *kind.value);
            }
        },
        setting.kind);
    out += '}';
}

void write_json(std::string& out, const SavedValue& saved) {
    out += "{\"saved\":";
    write_bool(out, saved.saved);
    out += ",\"wall_time_ms\":";
    write_u64(out, saved.wall_time_ms);
    out += '}';
}

}  // namespace quillora::sync::json
