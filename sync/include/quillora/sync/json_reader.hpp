/*
 * Fills the caller's sync records from any reader type that offers the base JSON reader's calls.
 * Plain records hand base a list of field names and a callback that reads one field by its index,
 * while sequences, maps and settings steer the reader themselves. The first failure ends a read
 * and is returned as its status, and the target may by then be partly written. A show setting is
 * the involved case, since the name of the setting decides how its value must be read.
 */
#pragma once

// Readers of the records of the sync model, over the strict JSON reader of base: each reads its
// record from JSON text, a parsed value or an operation kind's collected fields alike.

#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "quillora/base/json_reader.hpp"
#include "quillora/sync/ids.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/position.hpp"

namespace quillora::sync::json {

using base::Error;
using base::Result;
using base::Status;

// Readers of the records shared by operations and the merged state.
template <typename R>
Status read_json(R& reader, Dot& dot) {
    static constexpr std::string_view fields[] = {"device", "seq"};
    static constexpr base::json::RecordInfo info{"struct Dot", "struct Dot with 2 elements",
                                                 fields};
    // The callback's index is the place of the key in `fields`, so the order of that array and the
    // branches here must change together: 0 is the device text, 1 the number.
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        return i == 0 ? base::json::read_string(r, dot.device) : base::json::read_u64(r, dot.seq);
    });
}

template <typename R>
Status read_json(R& reader, EpisodeKey& episode) {
    static constexpr std::string_view fields[] = {"show", "publisher_id"};
    static constexpr base::json::RecordInfo info{"struct EpisodeKey",
                                                 "struct EpisodeKey with 2 elements", fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        // Both fields are text, so the index only picks the destination.
        return base::json::read_string(r, i == 0 ? episode.show : episode.publisher_id);
    });
}

template <typename R>
Status read_json(R& reader, SessionKey& session) {
    static constexpr std::string_view fields[] = {"device", "session"};
    static constexpr base::json::RecordInfo info{"struct SessionKey",
                                                 "struct SessionKey with 2 elements", fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        return base::json::read_string(r, i == 0 ? session.device : session.session);
    });
}

template <typename R>
Status read_json(R& reader, Stamp& stamp) {
    static constexpr std::string_view fields[] = {"rank", "device", "seq"};
    static constexpr base::json::RecordInfo info{"struct Stamp", "struct Stamp with 3 elements",
                                                 fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        // The text sits between the two numbers: index 1 is handled first, which leaves 0 for the
        // rank and 2 for the sequence number.
        if (i == 1) return base::json::read_string(r, stamp.device);
        return base::json::read_u64(r, i == 0 ? stamp.rank : stamp.seq);
    });
}

template <typename R>
Status read_json(R& reader, Component& component) {
    static constexpr std::string_view fields[] = {"digit", "device"};
    static constexpr base::json::RecordInfo info{"struct Component",
                                                 "struct Component with 2 elements", fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        return i == 0 ? base::json::read_u32(r, component.digit)
                      : base::json::read_string(r, component.device);
    });
}

template <typename R>
Status read_json(R& reader, Position& position) {
    // Elements are appended below, so components left from an earlier use of the object would
    // otherwise stay in front of the new ones.
    position.components.clear();
    return base::json::read_sequence(
        reader, [&](R& r) { return read_json(r, position.components.emplace_back()); });
}

// A repeated device keeps its later counter. The devices may come in any order, so they are
// gathered first and sorted once.
template <typename R>
Status read_json(R& reader, VersionVector& vector) {
    std::vector<VersionVector::Entry> entries;
    QUILLORA_CHECK(base::json::read_text_map(reader, [&](std::string_view device, R& r) -> Status {
        // Duplicates are appended too, in the order met: {"b":2,"a":1,"b":5} gathers three
        // entries, and from_entries leaves a at 1 and b at 5.
        auto& entry = entries.emplace_back(std::string(device), 0);
        return base::json::read_u64(r, entry.second);
    }));
    // Assigned only once the whole map has been read, so a failed read leaves the caller's vector
    // as it was.
    vector = VersionVector::from_entries(std::move(entries));
    return {};
}

// Indexed by the numeric value of NextEpisodeMode, since the reader casts the index found here:
// "same_podcast" is 1, SamePodcast. Reordering either side alone would swap modes silently.
inline constexpr std::string_view next_episode_mode_names[] = {"queue", "same_podcast"};

// Must stay declared above `detail`, whose scalar reader calls it unqualified from inside a
// template.
template <typename R>
Status read_json(R& reader, NextEpisodeMode& mode) {
    QUILLORA_TRY(std::size_t index, base::json::read_unit_variant(reader, next_episode_mode_names));
    mode = static_cast<NextEpisodeMode>(index);
    return {};
}

// The names of the show settings, in their numbering.
std::span<const std::string_view> show_setting_names();

namespace detail {

// The value kinds of the show settings.
template <typename R>
Status read_setting_scalar(R& reader, double& value) {
    return base::json::read_f64(reader, value);
}
template <typename R>
Status read_setting_scalar(R& reader, std::uint32_t& value) {
    return base::json::read_u32(reader, value);
}
template <typename R>
Status read_setting_scalar(R& reader, bool& value) {
    return base::json::read_bool(reader, value);
}
template <typename R>
Status read_setting_scalar(R& reader, NextEpisodeMode& value) {
    return read_json(reader, value);
}

// Reads the value of the setting `field` (null: no value) into `setting`.
template <typename R>
Status read_setting_value(R& reader, ShowSettingField field, ShowSetting& setting) {
    // Selects the variant alternative first, because its value type picks the scalar reader:
    // SkipIntroSeconds holds an optional uint32, so its value goes through read_u32. Whatever the
    // setting held before is dropped, even if the read then fails.
    setting = ShowSetting::cleared(field);
    // Works for an alternative only if it has an optional member `value` whose type has a
    // read_setting_scalar overload; a new kind of setting needs both.
    return std::visit(
        [&](auto& kind) -> Status {
            return base::json::read_optional(reader, kind.value, [](R& r, auto& value) {
                return read_setting_scalar(r, value);
            });
        },
        setting.kind);
}

// Accepts the two keys in either order. A value that follows its field is read at once; one that
// precedes it is marked, skipped and read after the object has ended, when its type is known.
template <typename R>
Status show_setting_object(R& reader, ShowSetting& setting) {
    std::optional<ShowSettingField> field;
    bool value_met = false;
    std::optional<typename R::Mark> held_value;  // a value met before the field
    QUILLORA_TRY(bool more, reader.begin_object());
    while (more) {
        QUILLORA_TRY(std::string_view key, reader.key());
        if (key == "field") {
            if (field) return reader.error(base::json::duplicate_field("field"));
            QUILLORA_TRY(std::size_t index,
                         base::json::read_unit_variant(reader, show_setting_names()));
            // Relies on the names being listed in the numbering of ShowSettingField.
            field = static_cast<ShowSettingField>(index);
        } else if (key == "value") {
            if (value_met) return reader.error(base::json::duplicate_field("value"));
            value_met = true;
            if (field) {
                QUILLORA_CHECK(read_setting_value(reader, *field, setting));
            } else {
                // Marked before the skip, so that the mark points at the start of the value.
                held_value = reader.mark();
                QUILLORA_CHECK(reader.skip_value());
            }
        } else {
            // Unknown keys are passed over with their values.
            QUILLORA_CHECK(reader.skip_value());
        }
        QUILLORA_TRY(more, reader.object_next());
    }
    if (!field) return reader.error(base::json::missing_field("field"));
    if (held_value) {
        // For {"value":30,"field":"skip_intro_seconds"} the 30 was skipped; the reader now goes
        // back to it, reads it as a uint32 and returns to `end`. Without that last seek the caller
        // would go on reading from inside the object.
        const auto end = reader.mark();
        reader.seek(*held_value);
        QUILLORA_CHECK(read_setting_value(reader, *field, setting));
        reader.seek(end);
    } else if (!value_met) {
        // An object without "value" gives the same result as one with null.
        setting = ShowSetting::cleared(*field);
    }
    return {};
}

}  // namespace detail

// A show setting: {"field": name, "value": value}, or [name, value].
template <typename R>
Status read_json(R& reader, ShowSetting& setting) {
    static constexpr std::string_view expected = "adjacently tagged enum ShowSetting";
    QUILLORA_TRY(base::json::Token token, reader.peek());
    if (token == base::json::Token::Object) return detail::show_setting_object(reader, setting);
    if (token != base::json::Token::Array) return reader.invalid_type(expected);
    QUILLORA_TRY(bool more, reader.begin_array());
    if (!more) return reader.error(base::json::invalid_length(0, expected));
    // The name comes first in the array form, so the value can be read directly, with no mark.
    // Both elements are required, and null stands for no value.
    QUILLORA_TRY(std::size_t index,
                 base::json::read_variant_identifier(reader, show_setting_names()));
    QUILLORA_TRY(more, reader.array_next());
    if (!more) return reader.error(base::json::invalid_length(1, expected));
    QUILLORA_CHECK(
        detail::read_setting_value(reader, static_cast<ShowSettingField>(index), setting));
    QUILLORA_TRY(more, reader.array_next());
    // A third element is an error, found only after `setting` has been filled.
    if (more) return reader.too_long(2);
    return {};
}

}  // namespace quillora::sync::json
