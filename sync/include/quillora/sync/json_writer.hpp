#pragma once

// The compact JSON text of the sync model: no white space, every key of a record in declaration
// order, absent values as null; scalars as the JSON writer of base writes them.

#include <concepts>
#include <optional>
#include <string>

#include "quillora/base/json_writer.hpp"
#include "quillora/sync/ids.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/position.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::sync::json {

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
    base::json::write_bool(out, value);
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
        base::json::write_null(out);
    }
}

}  // namespace quillora::sync::json
