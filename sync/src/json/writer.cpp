/*
 * Appends sync records to a string as compact JSON, with one write_json overload per type. Larger
 * types call the overloads of their parts, as a Position does for its Components. A call adds
 * exactly one complete value and leaves the text before it alone, so commas between values are up
 * to the caller.
 */
#include "quillora/sync/json_writer.hpp"

namespace quillora::sync::json {

using base::json::write_bool;
using base::json::write_f64;
using base::json::write_null;
using base::json::write_string;
using base::json::write_u64;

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
    // A position is a bare array of components in order, and an empty one gives [].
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
    // Devices become the member names, as in {"a":3,"b":7}, so the pair form is not needed here.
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

// The field name is written even for a cleared setting, as in
// {"field":"episode_limit","value":null}, so a reader can still tell which setting was cleared.
void write_json(std::string& out, const ShowSetting& setting) {
    out += "{\"field\":";
    write_string(out, setting.name());
    out += ",\"value\":";
    std::visit(
        [&](const auto& kind) {
            using Value = typename decltype(kind.value)::value_type;
            // This test has to come first, because the branches below dereference the optional.
            if (!kind.value) {
                write_null(out);
            } else if constexpr (std::is_same_v<Value, double>) {
                write_f64(out, *kind.value);
            } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
                write_u64(out, *kind.value);
            } else {
                // The remaining value types, NextEpisodeMode among them, pick their own write_json
                // overload; the mode is written as its name.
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
