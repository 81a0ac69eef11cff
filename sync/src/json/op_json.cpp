/*
 * Turns an operation into JSON text or an in-memory value and back, with one set of templated read
 * functions serving both the text and the value reader. Reading goes from read_op through the
 * envelope to read_kind, which first gathers the kind's fields as marks, because the tag may come
 * after them, and then lets read_kind_body read them for the chosen variant. The writers
 * write_kind and kind_to_value mirror each other key for key. A new or renamed field therefore has
 * to change in both writers and in the names arrays used for reading.
 */
#include "quillora/sync/op_json.hpp"

#include "quillora/sync/json_value.hpp"
#include "quillora/sync/json_writer.hpp"

namespace quillora::sync {

namespace {

using base::json::read_bool;
using base::json::read_string;
using base::json::read_u64;
using base::json::RecordInfo;
using base::json::Token;
using json::read_json;
using json::Status;

// The index of a name here is the variant number that read_kind_body switches on, so the order
// must match its cases: unsubscribe is 1, checkpoint is 7, and queue_remove, at 10, falls to the
// default.
constexpr std::string_view kind_names[] = {
    "subscribe",  "unsubscribe", "set_show_setting", "set_setting", "set_saved",    "set_current",
    "set_played", "checkpoint",  "queue_add",        "queue_move",  "queue_remove",
};

// ---- writing ----------------------------------------------------------------------------------

void write_kind(std::string& out, const OpKind& kind) {
    using base::json::write_string;
    using json::write_json;
    // The tag is written first, so every field after it can start with its own comma without
    // checking whether something came before.
    out += "{\"type\":";
    write_string(out, kind.type_name());
    const auto episode = [&](const EpisodeKey& key) {
        out += ",\"episode\":";
        write_json(out, key);
    };
    // The branch is picked at compile time from the type the variant holds. The last else stands
    // for QueueRemove; another alternative with an entry member would also compile into it and
    // lose its other fields, so give each new kind a branch of its own.
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, OpKind::Subscribe>) {
                out += ",\"show\":";
                write_string(out, k.show);
                out += ",\"title\":";
                write_string(out, k.title);
            } else if constexpr (std::is_same_v<K, OpKind::Unsubscribe>) {
                out += ",\"show\":";
                write_string(out, k.show);
            } else if constexpr (std::is_same_v<K, OpKind::SetShowSetting>) {
                out += ",\"show\":";
                write_string(out, k.show);
                out += ",\"setting\":";
                write_json(out, k.setting);
            } else if constexpr (std::is_same_v<K, OpKind::SetSetting>) {
                out += ",\"key\":";
                write_string(out, k.key);
                out += ",\"value\":";
                write_json(out, k.value);
            } else if constexpr (std::is_same_v<K, OpKind::SetSaved>) {
                episode(k.episode);
                out += ",\"saved\":";
                base::json::write_bool(out, k.saved);
            } else if constexpr (std::is_same_v<K, OpKind::SetCurrent>) {
                episode(k.episode);
                out += ",\"current\":";
                base::json::write_bool(out, k.current);
            } else if constexpr (std::is_same_v<K, OpKind::SetPlayed>) {
                episode(k.episode);
                out += ",\"played\":";
                base::json::write_bool(out, k.played);
            } else if constexpr (std::is_same_v<K, OpKind::Checkpoint>) {
                episode(k.episode);
                out += ",\"session\":";
                write_string(out, k.session);
                out += ",\"generation\":";
                // A checkpoint may name no generation; the key is written even then.
                write_json(out, k.generation);
                out += ",\"start\":";
                base::json::write_bool(out, k.start);
                out += ",\"position_ms\":";
                base::json::write_u64(out, k.position_ms);
                out += ",\"speed\":";
                base::json::write_f64(out, k.speed);
            } else if constexpr (std::is_same_v<K, OpKind::QueueAdd>) {
                episode(k.episode);
                out += ",\"position\":";
                write_json(out, k.position);
            } else if constexpr (std::is_same_v<K, OpKind::QueueMove>) {
                out += ",\"entry\":";
                write_json(out, k.entry);
                out += ",\"position\":";
                write_json(out, k.position);
            } else {
                out += ",\"entry\":";
                write_json(out, k.entry);
            }
        },
        kind.change);
    out += '}';
}

// ---- reading ----------------------------------------------------------------------------------

// The fields of an operation kind, gathered before the kind is known: members of its object, or
// the elements after the tag of its array.
template <typename R>
struct KindFields {
    // Each entry pairs a copied key with the mark of its value, so the value can be read later,
    // once the kind is known.
    std::vector<base::json::Member<R>> members;
    std::vector<typename R::Mark> elements;
    // Tells read_body which of the two lists was filled; the other stays empty.
    bool array_form = false;
};

// Calls read_field with the index of a field in info's names, whichever form the kind came in. The
// callbacks in read_kind_body depend on that numbering, so reordering a names array means
// reordering its callback too. In the array form the elements carry no names and are matched by
// place.
template <typename R, typename F>
Status read_body(R& reader, const KindFields<R>& fields, const RecordInfo& info, F&& read_field) {
    if (fields.array_form) {
        return base::json::read_record_elements<R>(reader, info, fields.elements, read_field);
    }
    return base::json::read_record_members<R>(reader, info, fields.members, read_field);
}

template <typename R>
Status read_episode_flag(R& reader, const KindFields<R>& fields, const RecordInfo& info,
                         EpisodeKey& episode, bool& value) {
    // Index 0 is the episode and 1 the flag, so each names array passed in must put the episode
    // first.
    return read_body(reader, fields, info, [&](std::size_t i, R& r) {
        return i == 0 ? read_json(r, episode) : read_bool(r, value);
    });
}

// The three flag kinds differ just in the name of their second field, which is why they can share
// read_episode_flag.
constexpr std::string_view saved_names[] = {"episode", "saved"};
constexpr std::string_view current_names[] = {"episode", "current"};
constexpr std::string_view played_names[] = {"episode", "played"};
constexpr RecordInfo saved_info{"struct variant OpKind::SetSaved",
                                "struct variant OpKind::SetSaved with 2 elements", saved_names};
constexpr RecordInfo current_info{"struct variant OpKind::SetCurrent",
                                  "struct variant OpKind::SetCurrent with 2 elements",
                                  current_names};
constexpr RecordInfo played_info{"struct variant OpKind::SetPlayed",
                                 "struct variant OpKind::SetPlayed with 2 elements", played_names};

// Reads the body of the kind numbered `variant` from its gathered fields.
template <typename R>
Status read_kind_body(R& reader, std::size_t variant, const KindFields<R>& fields, OpKind& kind) {
    // Each case first makes its alternative the active one with emplace and then fills it through
    // the reference k, which stays valid because nothing replaces the alternative while the fields
    // are read. A failed read can leave kind partly filled; read_op_from_value then returns the
    // error and drops its local operation.
    switch (variant) {
        case 0: {
            static constexpr std::string_view names[] = {"show", "title"};
            static constexpr RecordInfo info{"struct variant OpKind::Subscribe",
                                             "struct variant OpKind::Subscribe with 2 elements",
                                             names};
            auto& k = kind.change.emplace<OpKind::Subscribe>();
            return read_body(reader, fields, info, [&](std::size_t i, R& r) {
                // Both fields are strings, so the index just selects the target.
                return read_string(r, i == 0 ? k.show : k.title);
            });
        }
        case 1: {
            static constexpr std::string_view names[] = {"show"};
            static constexpr RecordInfo info{"struct variant OpKind::Unsubscribe",
                                             "struct variant OpKind::Unsubscribe with 1 element",
                                             names};
            auto& k = kind.change.emplace<OpKind::Unsubscribe>();
            return read_body(reader, fields, info,
                             [&](std::size_t, R& r) { return read_string(r, k.show); });
        }
        case 2: {
            static constexpr std::string_view names[] = {"show", "setting"};
            static constexpr RecordInfo info{
                "struct variant OpKind::SetShowSetting",
                "struct variant OpKind::SetShowSetting with 2 elements", names};
            auto& k = kind.change.emplace<OpKind::SetShowSetting>();
            return read_body(reader, fields, info, [&](std::size_t i, R& r) {
                return i == 0 ? read_string(r, k.show) : read_json(r, k.setting);
            });
        }
        case 3: {
            static constexpr std::string_view names[] = {"key", "value"};
            // Bit 1 of the mask 0b10 matches the index of "value", the one field of this kind read
            // as an optional.
            static constexpr RecordInfo info{"struct variant OpKind::SetSetting",
                                             "struct variant OpKind::SetSetting with 2 elements",
                                             names, 0b10};
            auto& k = kind.change.emplace<OpKind::SetSetting>();
            return read_body(reader, fields, info, [&](std::size_t i, R& r) -> Status {
                if (i == 0) return read_string(r, k.key);
                // An unset value stays distinct from an empty string: the optional is empty in the
                // first case and holds a string of length 0 in the second.
                return base::json::read_optional(r, k.value, read_string<R>);
            });
        }
        case 4: {
            auto& k = kind.change.emplace<OpKind::SetSaved>();
            return read_episode_flag(reader, fields, saved_info, k.episode, k.saved);
        }
        case 5: {
            auto& k = kind.change.emplace<OpKind::SetCurrent>();
            return read_episode_flag(reader, fields, current_info, k.episode, k.current);
        }
        case 6: {
            auto& k = kind.change.emplace<OpKind::SetPlayed>();
            return read_episode_flag(reader, fields, played_info, k.episode, k.played);
        }
        case 7: {
            static constexpr std::string_view names[] = {"episode", "session",     "generation",
                                                         "start",   "position_ms", "speed"};
            // Here the mask is 0b100, bit 2, for "generation", again the one field read as an
            // optional. Inserting a name before it would shift its index, and both the mask and
            // the switch below would have to move with it.
            static constexpr RecordInfo info{"struct variant OpKind::Checkpoint",
                                             "struct variant OpKind::Checkpoint with 6 elements",
                                             names, 0b100};
            auto& k = kind.change.emplace<OpKind::Checkpoint>();
            return read_body(reader, fields, info, [&](std::size_t i, R& r) -> Status {
                // The cases follow the names above: "start" is index 3, and "speed", the last at
                // 5, is the default.
                switch (i) {
                    case 0:
                        return read_json(r, k.episode);
                    case 1:
                        return read_string(r, k.session);
                    case 2:
                        // The lambda is needed because read_json is overloaded and its bare name
                        // would not say which version to use; here it settles on the one for a
                        // Dot.
                        return base::json::read_optional(
                            r, k.generation, [](R& in, Dot& dot) { return read_json(in, dot); });
                    case 3:
                        return read_bool(r, k.start);
                    case 4:
                        return read_u64(r, k.position_ms);
                    default:
                        return base::json::read_f64(r, k.speed);
                }
            });
        }
        case 8: {
            static constexpr std::string_view names[] = {"episode", "position"};
            static constexpr RecordInfo info{"struct variant OpKind::QueueAdd",
                                             "struct variant OpKind::QueueAdd with 2 elements",
                                             names};
            auto& k = kind.change.emplace<OpKind::QueueAdd>();
            return read_body(reader, fields, info, [&](std::size_t i, R& r) {
                return i == 0 ? read_json(r, k.episode) : read_json(r, k.position);
            });
        }
        case 9: {
            static constexpr std::string_view names[] = {"entry", "position"};
            static constexpr RecordInfo info{"struct variant OpKind::QueueMove",
                                             "struct variant OpKind::QueueMove with 2 elements",
                                             names};
            auto& k = kind.change.emplace<OpKind::QueueMove>();
            return read_body(reader, fields, info, [&](std::size_t i, R& r) {
                return i == 0 ? read_json(r, k.entry) : read_json(r, k.position);
            });
        }
        // Takes number 10, the last index of kind_names. A kind appended to that table without a
        // case of its own would be read as a QueueRemove.
        default: {
            static constexpr std::string_view names[] = {"entry"};
            static constexpr RecordInfo info{"struct variant OpKind::QueueRemove",
                                             "struct variant OpKind::QueueRemove with 1 element",
                                             names};
            auto& k = kind.change.emplace<OpKind::QueueRemove>();
            return read_body(reader, fields, info,
                             [&](std::size_t, R& r) { return read_json(r, k.entry); });
        }
    }
}

// Gathers the kind's fields, reads its "type" tag, then reads the fields under the rules of
// collected fields. The reader ends after the kind.
template <typename R>
Status read_kind(R& reader, OpKind& kind) {
    // The first token chooses the form without being consumed: {"type":"unsubscribe","show":"x"}
    // and ["unsubscribe","x"] both give an Unsubscribe of show x.
    QUILLORA_TRY(Token token, reader.peek());
    KindFields<R> fields;
    // Empty until the tag has been read, which is how a second tag and a missing one are both
    // noticed.
    std::optional<std::size_t> variant;
    if (token == Token::Object) {
        QUILLORA_TRY(bool more, reader.begin_object());
        // The tag may stand anywhere in the object. For {"show":"x","type":"unsubscribe"} the loop
        // stores the mark of "x", skips it, then sets variant to 1; the string itself is read
        // after the loop.
        while (more) {
            QUILLORA_TRY(std::string_view key, reader.key());
            if (key == "type") {
                if (variant) return reader.error(base::json::duplicate_field("type"));
                QUILLORA_TRY(variant, base::json::read_variant_identifier(reader, kind_names));
            } else {
                // The mark has to be taken before skip_value, while the reader still stands at the
                // value. The key is copied so that it does not depend on the reader, which moves
                // on.
                fields.members.push_back(base::json::Member<R>{std::string(key), reader.mark()});
                QUILLORA_CHECK(reader.skip_value());
            }
            QUILLORA_TRY(more, reader.object_next());
        }
        if (!variant) return reader.error(base::json::missing_field("type"));
    } else if (token == Token::Array) {
        fields.array_form = true;
        QUILLORA_TRY(bool more, reader.begin_array());
        // An array has to open with the tag, so an empty one is reported as lacking it.
        if (!more) return reader.error(base::json::missing_field("type"));
        QUILLORA_TRY(variant, base::json::read_variant_identifier(reader, kind_names));
        QUILLORA_TRY(more, reader.array_next());
        // What follows the tag is stored unread and in order; the number of elements is not
        // checked in this loop.
        while (more) {
            fields.elements.push_back(reader.mark());
            QUILLORA_CHECK(reader.skip_value());
            QUILLORA_TRY(more, reader.array_next());
        }
    } else {
        // A token other than an object or an array ends here, having been peeked at but not
        // consumed.
        return reader.invalid_type("internally tagged enum OpKind");
    }

    // These rules are meant for the body alone. The same reader goes on with the envelope, so they
    // are switched off again before returning.
    reader.use_fields_rules(true);
    // Marks the place just past the kind. Reading the body jumps to stored marks, and without the
    // seek back read_op would go on from wherever the last field left the reader, which would
    // break an envelope where another key follows "kind".
    const auto end = reader.mark();
    // The status is held rather than returned at once, so that the rules and the place are
    // restored after a failed read as well.
    Status body = read_kind_body(reader, *variant, fields, kind);
    reader.use_fields_rules(false);
    reader.seek(end);
    return body;
}

template <typename R>
Status read_op(R& reader, Op& op) {
    static constexpr std::string_view names[] = {"schema_version", "id",           "device", "seq",
                                                 "context",        "wall_time_ms", "kind"};
    // The order of the names fixes the case numbers below; "kind", at 6, is the default and hands
    // over to read_kind.
    static constexpr RecordInfo info{"struct Op", "struct Op with 7 elements", names};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        switch (i) {
            case 0:
                return base::json::read_u32(r, op.schema_version);
            case 1:
                return read_string(r, op.id);
            case 2:
                return read_string(r, op.device);
            case 3:
                return read_u64(r, op.seq);
            case 4:
                return read_json(r, op.context);
            case 5:
                return read_u64(r, op.wall_time_ms);
            default:
                return read_kind(r, op.kind);
        }
    });
}

// ---- values -----------------------------------------------------------------------------------

base::json::Value kind_to_value(const OpKind& kind) {
    using json::to_json_value;
    // Keys are assigned in the same order as in write_kind, tag first, in keeping with the promise
    // in op_json.hpp that both forms give the same text.
    base::json::Value value = base::json::Value::object();
    value["type"] = std::string(kind.type_name());
    std::visit(
        [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, OpKind::Subscribe>) {
                value["show"] = k.show;
                value["title"] = k.title;
            } else if constexpr (std::is_same_v<K, OpKind::Unsubscribe>) {
                value["show"] = k.show;
            } else if constexpr (std::is_same_v<K, OpKind::SetShowSetting>) {
                value["show"] = k.show;
                value["setting"] = to_json_value(k.setting);
            } else if constexpr (std::is_same_v<K, OpKind::SetSetting>) {
                value["key"] = k.key;
                // An unset value becomes an explicit null; the key is not left out, so this kind
                // has the same keys either way.
                value["value"] = k.value ? base::json::Value(*k.value) : base::json::Value(nullptr);
            } else if constexpr (std::is_same_v<K, OpKind::SetSaved>) {
                value["episode"] = to_json_value(k.episode);
                value["saved"] = k.saved;
            } else if constexpr (std::is_same_v<K, OpKind::SetCurrent>) {
                value["episode"] = to_json_value(k.episode);
                value["current"] = k.current;
            } else if constexpr (std::is_same_v<K, OpKind::SetPlayed>) {
                value["episode"] = to_json_value(k.episode);
                value["played"] = k.played;
            } else if constexpr (std::is_same_v<K, OpKind::Checkpoint>) {
                value["episode"] = to_json_value(k.episode);
                value["session"] = k.session;
                // As with a setting's value, a checkpoint that names no generation gets null
                // rather than a missing key.
                value["generation"] =
                    k.generation ? to_json_value(*k.generation) : base::json::Value(nullptr);
                value["start"] = k.start;
                value["position_ms"] = k.position_ms;
                value["speed"] = k.speed;  // written as null when not finite
            } else if constexpr (std::is_same_v<K, OpKind::QueueAdd>) {
                value["episode"] = to_json_value(k.episode);
                value["position"] = to_json_value(k.position);
            } else if constexpr (std::is_same_v<K, OpKind::QueueMove>) {
                value["entry"] = to_json_value(k.entry);
                value["position"] = to_json_value(k.position);
            } else {
                value["entry"] = to_json_value(k.entry);
            }
        },
        kind.change);
    return value;
}

}  // namespace

// Appends without clearing out, so a caller can build a larger text around operations. The commas
// are part of the literals, and the key order follows the names array in read_op.
void write_op_json(const Op& op, std::string& out) {
    out += "{\"schema_version\":";
    base::json::write_u64(out, op.schema_version);
    out += ",\"id\":";
    base::json::write_string(out, op.id);
    out += ",\"device\":";
    base::json::write_string(out, op.device);
    out += ",\"seq\":";
    base::json::write_u64(out, op.seq);
    out += ",\"context\":";
    json::write_json(out, op.context);
    out += ",\"wall_time_ms\":";
    base::json::write_u64(out, op.wall_time_ms);
    out += ",\"kind\":";
    write_kind(out, op.kind);
    out += '}';
}

std::string op_to_json(const Op& op) {
    std::string text;
    // A starting size that spares short operations repeated growth; a longer text still grows the
    // string.
    text.reserve(128);
    write_op_json(op, text);
    return text;
}

base::Result<Op> read_op_json(std::string_view text) {
    // Handing read_op over as a function leaves the handling of the text as a whole, such as what
    // may follow the operation, to read_whole_text.
    return base::json::read_whole_text<Op>(text, read_op<base::json::TextReader>);
}

base::Result<Op> read_op_from_value(const base::json::Value& element) {
    base::json::ValueReader reader(element);
    // Filled locally, so that a caller gets either a whole operation or the error, never a
    // half-read one.
    Op op;
    QUILLORA_CHECK(read_op(reader, op));
    return op;
}

PulledOps read_op_value(std::span<const base::json::Value> elements) {
    PulledOps pulled;
    for (const auto& element : elements) {
        // The error itself is dropped and just counted. With three elements of which the second
        // fails, ops holds the first and third and skipped is 1, so an index into ops need not
        // match one into elements.
        if (auto op = read_op_from_value(element)) {
            pulled.ops.push_back(std::move(*op));
        } else {
            ++pulled.skipped;
        }
    }
    return pulled;
}

base::json::Value op_to_value(const Op& op) {
    base::json::Value value = base::json::Value::object();
    // Widened from 32 bits so that it is stored as the same unsigned type as seq and wall_time_ms.
    value["schema_version"] = static_cast<std::uint64_t>(op.schema_version);
    value["id"] = op.id;
    value["device"] = op.device;
    value["seq"] = op.seq;
    value["context"] = json::to_json_value(op.context);
    value["wall_time_ms"] = op.wall_time_ms;
    value["kind"] = kind_to_value(op.kind);
    return value;
}

}  // namespace quillora::sync
