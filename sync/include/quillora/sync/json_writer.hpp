#pragma once

// The compact JSON text of the sync model: no white space, every key of a record in declaration
// order, absent values as null. Texts escape only the quotation mark, the backslash and control
// characters; numbers are plain digits, and an f64 takes its shortest form that reads back as the
// same number, always with a fractional part or an exponent.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/sync/ids.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/position.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::sync::json {

// Appends the text between quotation marks. Bytes that are not valid UTF-8 are written as
// U+FFFD, so that the output is always valid JSON for every peer.
void write_string(std::string& out, std::string_view text);
void write_u64(std::string& out, std::uint64_t value);
// A NaN or an infinity is written as null.
void write_f64(std::string& out, double value);
void write_bool(std::string& out, bool value);
void write_null(std::string& out);

// The shortest decimal form of a finite value: "1.0", "1.25", "0.0001", "1e16", "1.5e-7".
std::string format_f64(double value);

// Text writers of the records the model stores and exchanges.
void write_json(std::string& out, const Dot& dot);
void write_json(std::string& out, const EpisodeKey& episode);
void write_json(std::string& out, const SessionKey& session);
void write_json(std::string& out, const Stamp& stamp);
void write_json(std::string& out, const Component& component);
void write_json(std::string& out, const Position& position);
void write_json(std::string& out, const VersionVector& vector);
void write_json(std::string& out, NextEpisodeMode mode);
void write_json(std::string& out, const ShowSetting& setting);
void write_json(std::string& out, const SavedValue& saved);

void write_json(std::string& out, const std::string& text);

// Exactly bool: a text literal must not turn into true through a pointer conversion.
template <std::same_as<bool> Bool>
void write_json(std::string& out, Bool value) {
    write_bool(out, value);
}

template <typename T>
void write_json(std::string& out, const std::optional<T>& value);

// A register as {"stamp":…,"value":…}.
template <typename T>
void write_json(std::string& out, const Lww<T>& reg) {
    out += "{\"stamp\":";
    write_json(out, reg.stamp);
    out += ",\"value\":";
    write_json(out, reg.value);
    out += '}';
}

// An absent value as null.
template <typename T>
void write_json(std::string& out, const std::optional<T>& value) {
    if (value) {
        write_json(out, *value);
    } else {
        write_null(out);
    }
}

}  // namespace quillora::sync::json
