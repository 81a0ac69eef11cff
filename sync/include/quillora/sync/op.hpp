#pragma once

// Operations: one replicated change each, an envelope (who made it, what it had seen) around one
// of eleven kinds of change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillora/sync/ids.hpp"
#include "quillora/sync/position.hpp"

namespace quillora::sync {

// What plays after an episode ends.
enum class NextEpisodeMode : std::uint8_t { Queue, SamePodcast };

std::string_view next_episode_mode_name(NextEpisodeMode mode);

// The replicated per-show settings, numbered in this order.
enum class ShowSettingField : std::uint8_t {
    PlaybackSpeed,
    SkipIntroSeconds,
    SkipOutroSeconds,
    NextEpisodeMode,
    Follow,
    Pinned,
    SortOldestFirst,
    EpisodeLimit,
};
inline constexpr std::size_t show_setting_field_count = 8;

// "playback_speed", "skip_intro_seconds", ...
std::string_view show_setting_name(ShowSettingField field);

// One per-show setting with its optional value; no value clears the show's own value, so that the
// show follows the library-wide setting.
struct ShowSetting {
    struct PlaybackSpeed {
        std::optional<double> value;
        bool operator==(const PlaybackSpeed&) const = default;
    };
    struct SkipIntroSeconds {
        std::optional<std::uint32_t> value;
        bool operator==(const SkipIntroSeconds&) const = default;
    };
    struct SkipOutroSeconds {
        std::optional<std::uint32_t> value;
        bool operator==(const SkipOutroSeconds&) const = default;
    };
    struct NextEpisode {
        std::optional<NextEpisodeMode> value;
        bool operator==(const NextEpisode&) const = default;
    };
    struct Follow {
        std::optional<bool> value;
        bool operator==(const Follow&) const = default;
    };
    struct Pinned {
        std::optional<bool> value;
        bool operator==(const Pinned&) const = default;
    };
    struct SortOldestFirst {
        std::optional<bool> value;
        bool operator==(const SortOldestFirst&) const = default;
    };
    struct EpisodeLimit {
        std::optional<std::uint32_t> value;
        bool operator==(const EpisodeLimit&) const = default;
    };

    // The alternatives follow the numbering of ShowSettingField.
    std::variant<PlaybackSpeed, SkipIntroSeconds, SkipOutroSeconds, NextEpisode, Follow, Pinned,
                 SortOldestFirst, EpisodeLimit>
        kind;

    // The setting of `field` holding no value.
    static ShowSetting cleared(ShowSettingField field);

    ShowSettingField field() const { return static_cast<ShowSettingField>(kind.index()); }
    std::string_view name() const { return show_setting_name(field()); }
    bool has_value() const;
    // True when the value, if any, lies in the setting's range.
    bool is_valid() const;

    bool operator==(const ShowSetting&) const = default;
};

// The eleven kinds of replicated change.
struct OpKind {
    struct Subscribe {
        ShowKey show;
        std::string title;  // the show's title when it was subscribed
        bool operator==(const Subscribe&) const = default;
    };
    struct Unsubscribe {
        ShowKey show;
        bool operator==(const Unsubscribe&) const = default;
    };
    struct SetShowSetting {
        ShowKey show;
        ShowSetting setting;
        bool operator==(const SetShowSetting&) const = default;
    };
    struct SetSetting {
        std::string key;
        std::optional<std::string> value;  // none: the setting is cleared
        bool operator==(const SetSetting&) const = default;
    };
    struct SetSaved {
        EpisodeKey episode;
        bool saved = false;
        bool operator==(const SetSaved&) const = default;
    };
    struct SetCurrent {
        EpisodeKey episode;
        bool current = false;  // false: archived
        bool operator==(const SetCurrent&) const = default;
    };
    struct SetPlayed {
        EpisodeKey episode;
        bool played = false;
        bool operator==(const SetPlayed&) const = default;
    };
    struct Checkpoint {
        EpisodeKey episode;
        std::string session;            // the listening session chosen by the author
        std::optional<Dot> generation;  // the episode's generation as the author saw it
        bool start = false;             // opens a new listening session
        std::uint64_t position_ms = 0;
        double speed = 1.0;
        bool operator==(const Checkpoint&) const = default;
    };
    struct QueueAdd {
        EpisodeKey episode;
        Position position;  // the new entry is named by the operation's dot
        bool operator==(const QueueAdd&) const = default;
    };
    struct QueueMove {
        Dot entry;  // the dot of the entry's queue_add
        Position position;
        bool operator==(const QueueMove&) const = default;
    };
    struct QueueRemove {
        Dot entry;
        bool operator==(const QueueRemove&) const = default;
    };

    std::variant<Subscribe, Unsubscribe, SetShowSetting, SetSetting, SetSaved, SetCurrent,
                 SetPlayed, Checkpoint, QueueAdd, QueueMove, QueueRemove>
        change;

    // "subscribe", "unsubscribe", ... (the JSON "type" of the kind).
    std::string_view type_name() const;
    // True when the kind's contents meet the rules the merge requires of them.
    bool is_valid() const;

    bool operator==(const OpKind&) const = default;
};

// One replicated change with its envelope.
struct Op {
    static constexpr std::uint32_t current_schema_version = 1;

    std::uint32_t schema_version = current_schema_version;
    std::string id;  // random UUID version 4, carried but never read by the merge
    std::string device;
    std::uint64_t seq = 0;
    VersionVector context;  // what the author had applied; its own counter is seq - 1
    std::uint64_t wall_time_ms = 0;
    OpKind kind;

    Dot dot() const { return Dot{device, seq}; }
    // Rank is the total of the context plus one (wrapping like the total).
    Stamp stamp() const { return Stamp{context.total() + 1, device, seq}; }

    bool operator==(const Op&) const = default;
};

// True when the text is empty or holds only Unicode White_Space characters.
bool is_blank_text(std::string_view text);

}  // namespace quillora::sync
