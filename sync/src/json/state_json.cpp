/*
 * Turns a State into JSON text and back, and reads a Snapshot out of an already parsed JSON value.
 * Writing appends to one string handed down from write_state_json through the helpers. Reading
 * mirrors that shape with templates over the reader type, so the same read_state serves both raw
 * text and parsed values. Maps with text keys become JSON objects, while maps keyed by records
 * become arrays of [key, value] pairs, because a JSON object key has to be a string. A field added
 * on one side needs its counterpart on the other.
 */
#include "quillora/sync/state_json.hpp"

#include <algorithm>
#include <deque>

#include "quillora/sync/json_writer.hpp"

namespace quillora::sync {

namespace {

using base::json::read_record;
using base::json::RecordInfo;
using json::read_json;
using json::Status;

// ---- writing ----------------------------------------------------------------------------------

void write_show(std::string& out, const ShowState& show) {
    out += "{\"unsubscribed\":";
    json::write_json(out, show.unsubscribed);
    out += ",\"subscribes\":[";
    for (std::size_t i = 0; i < show.subscribes.size(); ++i) {
        const auto& record = show.subscribes[i];
        // The comma goes before every element but the first, so an empty list comes out as [] and
        // no trailing comma can appear.
        if (i > 0) out += ',';
        out += "{\"stamp\":";
        json::write_json(out, record.stamp);
        out += ",\"context\":";
        json::write_json(out, record.context);
        out += ",\"title\":";
        base::json::write_string(out, record.title);
        out += '}';
    }
    out += "],\"settings\":{";
    bool first = true;
    for (const auto& [field, reg] : show.settings) {
        if (!first) out += ',';
        first = false;
        // The enum key is stored by its name, not its number; read_show_settings finds the same
        // field again by looking the name up.
        base::json::write_string(out, show_setting_name(field));
        out += ':';
        json::write_json(out, reg);
    }
    out += "}}";
}

void write_session(std::string& out, const SessionState& session) {
    out += "{\"stamp\":";
    json::write_json(out, session.stamp);
    out += ",\"position_ms\":";
    base::json::write_u64(out, session.position_ms);
    out += ",\"speed\":";
    base::json::write_f64(out, session.speed);
    out += ",\"wall_time_ms\":";
    base::json::write_u64(out, session.wall_time_ms);
    out += '}';
}

void write_episode(std::string& out, const EpisodeState& episode) {
    out += "{\"saved\":";
    json::write_json(out, episode.saved);
    out += ",\"current\":";
    json::write_json(out, episode.current);
    out += ",\"played\":";
    json::write_json(out, episode.played);
    out += ",\"sessions\":[";
    bool first = true;
    for (const auto& [key, session] : episode.sessions) {
        // Each pair opens its own bracket, with the separating comma in front of it when it is not
        // the first. Two sessions give [[k1,s1],[k2,s2]], and none give [].
        out += first ? "[" : ",[";
        first = false;
        json::write_json(out, key);
        out += ',';
        write_session(out, session);
        out += ']';
    }
    out += "]}";
}

void write_queue(std::string& out, const QueueState& queue) {
    out += "{\"entries\":[";
    bool first = true;
    // Entries are keyed by a Dot, a record, so they take the pair form that read_pair_list
    // expects; the removed dots below carry no value and form a plain list.
    for (const auto& [dot, entry] : queue.entries) {
        out += first ? "[" : ",[";
        first = false;
        json::write_json(out, dot);
        out += ",{\"episode\":";
        json::write_json(out, entry.episode);
        out += ",\"position\":";
        json::write_json(out, entry.position);
        out += "}]";
    }
    out += "],\"removed\":[";
    first = true;
    for (const auto& dot : queue.removed) {
        if (!first) out += ',';
        first = false;
        json::write_json(out, dot);
    }
    out += "]}";
}

// ---- reading ----------------------------------------------------------------------------------

// A register {"stamp", "value"}; with `value_optional`, a missing value reads as its default.
template <typename R, typename T, typename F>
Status read_register(R& reader, Lww<T>& reg, F&& read_value, bool value_optional = false) {
    static constexpr std::string_view names[] = {"stamp", "value"};
    // Bit i of the mask lets names[i] be absent, so 0b10 covers "value" while "stamp" is still
    // required. The info is built on each call since the mask depends on an argument, whereas the
    // names can be static.
    const RecordInfo info{"struct Lww", "struct Lww with 2 elements", names,
                          value_optional ? 0b10U : 0U};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        // The index passed in is the field's place in names, not its place in the input, so this
        // test and the order of names must change together. The same holds for the other record
        // readers below.
        if (i == 0) return read_json(r, reg.stamp);
        return read_value(r, reg.value);
    });
}

// A register that may be unset: null, or the register.
template <typename R, typename T, typename F>
Status read_nullable_register(R& reader, std::optional<Lww<T>>& reg, F&& read_value) {
    // Only the null case is decided here; a register that is present goes through read_register
    // with its value required, so leaving "value" out is not a way to unset it.
    return base::json::read_optional(
        reader, reg, [&](R& r, Lww<T>& value) { return read_register(r, value, read_value); });
}

// A map keyed by a record: an array of [key, value] pairs in any order, the later of two equal keys
// kept. The pairs are collected, sorted once (stably, so that equal keys keep their input order)
// unless already in order, and the map is built from the sorted run.
template <typename R, typename Map, typename ReadKey, typename ReadValue>
Status read_pair_list(R& reader, Map& map, ReadKey&& read_key, ReadValue&& read_value) {
    using Key = typename Map::key_type;
    using Mapped = typename Map::mapped_type;
    std::deque<std::pair<Key, Mapped>> pairs;  // grows without moving what it holds
    // The pair is appended before it is read, and key and value are filled in place. The target
    // map is not touched until the whole list has been read.
    QUILLORA_CHECK(base::json::read_sequence(reader, [&](R& r) {
        auto& pair = pairs.emplace_back();
        return base::json::read_pair(
            r, [&](R& in) { return read_key(in, pair.first); },
            [&](R& in) { return read_value(in, pair.second); });
    }));
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Equal neighbours count as sorted, so a list in key order skips the sort even when it holds
    // duplicates.
    if (!std::is_sorted(pairs.begin(), pairs.end(), by_key)) {
        std::stable_sort(pairs.begin(), pairs.end(), by_key);
    }
    map.clear();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        // In a sorted run, a key that is not less than its successor is equal to it, so the
        // earlier pair is dropped. With keys A, B, B, C the first B is skipped at i = 1, and the
        // second is kept at i = 2 because B < C.
        const bool later_pair_follows =
            i + 1 < pairs.size() && !(pairs[i].first < pairs[i + 1].first);
        if (later_pair_follows) continue;
        // The keys arrive in strictly rising order, so end() is the right hint and spares a search
        // per insert. Moving out of pairs[i] is fine because later rounds compare only from i + 1
        // onwards.
        map.emplace_hint(map.end(), std::move(pairs[i].first), std::move(pairs[i].second));
    }
    return {};
}

template <typename R>
Status read_subscribe(R& reader, SubscribeRecord& record) {
    static constexpr std::string_view names[] = {"stamp", "context", "title"};
    static constexpr RecordInfo info{"struct SubscribeRecord",
                                     "struct SubscribeRecord with 3 elements", names};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        if (i == 0) return read_json(r, record.stamp);
        if (i == 1) return read_json(r, record.context);
        return base::json::read_string(r, record.title);
    });
}

template <typename R>
Status read_show_settings(R& reader, std::map<ShowSettingField, Lww<ShowSetting>>& settings) {
    // Clearing first makes the result hold just what this object lists, not a merge with earlier
    // contents.
    settings.clear();
    return base::json::read_text_map(reader, [&](std::string_view name, R& r) -> Status {
        // An index into the shared name table doubles as the enum value: "follow" is found at 4
        // and becomes the ShowSettingField with value 4. Reordering the table or the enum alone
        // would file settings under the wrong field.
        QUILLORA_TRY(std::size_t index,
                     base::json::variant_named(r, name, json::show_setting_names()));
        Lww<ShowSetting> reg;
        QUILLORA_CHECK(read_register(
            r, reg, [](R& in, ShowSetting& setting) { return read_json(in, setting); }));
        // When a name occurs twice, the later register replaces the earlier one, in line with the
        // rule for pair lists.
        settings.insert_or_assign(static_cast<ShowSettingField>(index), std::move(reg));
        return {};
    });
}

template <typename R>
Status read_show(R& reader, ShowState& show) {
    static constexpr std::string_view names[] = {"unsubscribed", "subscribes", "settings"};
    static constexpr RecordInfo info{"struct ShowState", "struct ShowState with 3 elements", names};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        // Indexes 0 and 2 return early, which leaves index 1, the subscribes list, for the code
        // below.
        if (i == 0) return read_json(r, show.unsubscribed);
        if (i == 2) return read_show_settings(r, show.settings);
        show.subscribes.clear();
        // Each record is appended empty and then filled through the returned reference, which
        // stays valid because nothing else is appended while it is read. A failing element can
        // leave a half-read record behind, so the show is not to be used after an error.
        return base::json::read_sequence(
            r, [&](R& in) { return read_subscribe(in, show.subscribes.emplace_back()); });
    });
}

template <typename R>
Status read_saved(R& reader, SavedValue& saved) {
    static constexpr std::string_view names[] = {"saved", "wall_time_ms"};
    static constexpr RecordInfo info{"struct SavedValue", "struct SavedValue with 2 elements",
                                     names};
    return read_record(reader, info, [&](std::size_t i, R& r) {
        return i == 0 ? base::json::read_bool(r, saved.saved)
                      : base::json::read_u64(r, saved.wall_time_ms);
    });
}

template <typename R>
Status read_session(R& reader, SessionState& session) {
    static constexpr std::string_view names[] = {"stamp", "position_ms", "speed", "wall_time_ms"};
    static constexpr RecordInfo info{"struct SessionState", "struct SessionState with 4 elements",
                                     names};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        // The cases follow the order of names, and the last field is taken by default so that
        // every path returns a Status.
        switch (i) {
            case 0:
                return read_json(r, session.stamp);
            case 1:
                return base::json::read_u64(r, session.position_ms);
            case 2:
                return base::json::read_f64(r, session.speed);
            default:
                return base::json::read_u64(r, session.wall_time_ms);
        }
    });
}

template <typename R>
Status read_episode(R& reader, EpisodeState& episode) {
    static constexpr std::string_view names[] = {"saved", "current", "played", "sessions"};
    // The mask 0b0111 sets bits 0 to 2, so "saved", "current" and "played" may be left out;
    // "sessions" is bit 3 and is not covered.
    static constexpr RecordInfo info{"struct EpisodeState", "struct EpisodeState with 4 elements",
                                     names, 0b0111};
    const auto read_flag = [](R& r, bool& value) { return base::json::read_bool(r, value); };
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        switch (i) {
            case 0:
                // Saved needs its own value reader because its register holds a record with a wall
                // time, while current and played hold a bare bool and share read_flag.
                return read_nullable_register(r, episode.saved, read_saved<R>);
            case 1:
                return read_nullable_register(r, episode.current, read_flag);
            case 2:
                return read_nullable_register(r, episode.played, read_flag);
            default:
                // Sessions may come in any order and with repeated keys; read_pair_list sorts them
                // and keeps the later of two equal ones.
                return read_pair_list(
                    r, episode.sessions, [](R& in, SessionKey& key) { return read_json(in, key); },
                    read_session<R>);
        }
    });
}

template <typename R>
Status read_queue_entry(R& reader, QueueEntryState& entry) {
    static constexpr std::string_view names[] = {"episode", "position"};
    static constexpr RecordInfo info{"struct QueueEntryState",
                                     "struct QueueEntryState with 2 elements", names};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        if (i == 0) return read_json(r, entry.episode);
        // The position is a register with its own stamp, while the episode is a plain value, so
        // only the position is read through read_register.
        return read_register(r, entry.position,
                             [](R& in, Position& position) { return read_json(in, position); });
    });
}

template <typename R>
Status read_queue(R& reader, QueueState& queue) {
    static constexpr std::string_view names[] = {"entries", "removed"};
    static constexpr RecordInfo info{"struct QueueState", "struct QueueState with 2 elements",
                                     names};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        if (i == 0) {
            return read_pair_list(
                r, queue.entries, [](R& in, Dot& dot) { return read_json(in, dot); },
                read_queue_entry<R>);
        }
        queue.removed.clear();
        return base::json::read_sequence(r, [&](R& in) -> Status {
            Dot dot;
            QUILLORA_CHECK(read_json(in, dot));
            // The end is the matching place for dots that come in the order write_queue wrote
            // them, since it walks the same container from front to back.
            queue.removed.insert(queue.removed.end(), std::move(dot));
            return {};
        });
    });
}

template <typename R>
Status read_library_settings(R& reader, State& state) {
    state.settings.clear();
    return base::json::read_text_map(reader, [&](std::string_view key_view, R& r) -> Status {
        // The key is copied before the value is read, so it does not depend on how long the
        // reader's view lasts, and the map can then take it over by move.
        std::string key(key_view);
        Lww<std::optional<std::string>> reg;
        // The final true makes "value" optional. A register with only a stamp and one whose value
        // is null both end up with an empty optional, while "dark" gives a present string; the
        // stamp is kept in all three cases.
        QUILLORA_CHECK(read_register(
            r, reg,
            [](R& in, std::optional<std::string>& text) {
                return base::json::read_optional(in, text, base::json::read_string<R>);
            },
            true));
        // The end is only a hint: keys in map order go in without a search, others still find
        // their place, and a repeated key overwrites the earlier register.
        state.settings.insert_or_assign(state.settings.end(), std::move(key), std::move(reg));
        return {};
    });
}

template <typename R>
Status read_state(R& reader, State& state) {
    // The text name "queue" fills the member queue_state; the names are the stored format and need
    // not match the members.
    static constexpr std::string_view names[] = {"version", "shows", "episodes", "queue",
                                                 "settings"};
    static constexpr RecordInfo info{"struct State", "struct State with 5 elements", names};
    return read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        switch (i) {
            case 0:
                return read_json(r, state.version);
            case 1:
                state.shows.clear();
                return base::json::read_text_map(
                    r, [&](std::string_view key_view, R& in) -> Status {
                        std::string key(key_view);
                        // A fresh show per key means that a repeated key replaces the earlier show
                        // as a whole, and no settings or subscribes carry over from one to the
                        // next.
                        ShowState show;
                        QUILLORA_CHECK(read_show(in, show));
                        state.shows.insert_or_assign(state.shows.end(), std::move(key),
                                                     std::move(show));
                        return {};
                    });
            case 2:
                // Episodes are keyed by a record and so come as pairs, unlike shows, whose text
                // keys let them be a JSON object.
                return read_pair_list(
                    r, state.episodes, [](R& in, EpisodeKey& key) { return read_json(in, key); },
                    read_episode<R>);
            case 3:
                return read_queue(r, state.queue_state);
            default:
                return read_library_settings(r, state);
        }
    });
}

}  // namespace

std::string write_state_json(const State& state) {
    // A generous guess: memory reserved but never written costs nothing, a regrowth copies all.
    std::string out;
    // The weights are bytes per element. Two shows, ten episodes, three queue entries and five
    // removed dots reserve 4096 + 2048 + 6400 + 960 + 320 = 13824 bytes. A low guess costs a
    // regrowth and does not cut the output short.
    out.reserve(4096 + state.shows.size() * 1024 + state.episodes.size() * 640 +
                state.queue_state.entries.size() * 320 + state.queue_state.removed.size() * 64);
    out += "{\"version\":";
    json::write_json(out, state.version);
    out += ",\"shows\":{";
    bool first = true;
    // Shows and library settings are objects with the key written as an escaped string; the
    // episodes in between use the pair form. This must stay in step with the cases in read_state.
    for (const auto& [key, show] : state.shows) {
        if (!first) out += ',';
        first = false;
        base::json::write_string(out, key);
        out += ':';
        write_show(out, show);
    }
    out += "},\"episodes\":[";
    first = true;
    for (const auto& [key, episode] : state.episodes) {
        out += first ? "[" : ",[";
        first = false;
        json::write_json(out, key);
        out += ',';
        write_episode(out, episode);
        out += ']';
    }
    out += "],\"queue\":";
    write_queue(out, state.queue_state);
    out += ",\"settings\":{";
    first = true;
    for (const auto& [key, reg] : state.settings) {
        if (!first) out += ',';
        first = false;
        base::json::write_string(out, key);
        out += ':';
        json::write_json(out, reg);
    }
    out += "}}";
    return out;
}

base::Result<State> read_state_json(std::string_view text) {
    // Instantiating read_state for TextReader fills the State from the text itself, without
    // building a Value tree first.
    return base::json::read_whole_text<State>(text, read_state<base::json::TextReader>);
}

base::Result<Snapshot> read_snapshot(const base::json::Value& value) {
    static constexpr std::string_view names[] = {"schema_version", "cursor", "state"};
    static constexpr RecordInfo info{"struct Snapshot", "struct Snapshot with 3 elements", names};
    // The snapshot comes as a parsed value, so the same record readers run over a ValueReader
    // here. The state nested inside goes through read_state, just as stored text does.
    base::json::ValueReader reader(value);
    Snapshot snapshot;
    // The check comes before the return, so a snapshot that was only partly filled when reading
    // failed is dropped with this frame and the caller gets the error.
    QUILLORA_CHECK(
        read_record(reader, info, [&](std::size_t i, base::json::ValueReader& r) -> Status {
            if (i == 0) return base::json::read_u32(r, snapshot.schema_version);
            if (i == 1) return base::json::read_u64(r, snapshot.cursor);
            return read_state(r, snapshot.state);
        }));
    return snapshot;
}

}  // namespace quillora::sync
