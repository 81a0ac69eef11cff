/*
 * Gives operations and show settings their fixed names and decides whether their values are
 * acceptable. OpKind::is_valid visits the held operation and combines small shared checks for
 * text, episodes, positions and speeds, handing show settings on to ShowSetting::is_valid. Names
 * are looked up by enum value or variant index, so the tables must keep the order of those types.
 * Nothing here changes state.
 */
#include "quillora/sync/op.hpp"

#include <array>
#include <cmath>

namespace quillora::sync {

namespace {

// Indexed by ShowSettingField. The order must also match the table in json/reader.cpp, whose
// indexes are cast to the same enum.
constexpr std::array<std::string_view, show_setting_field_count> setting_names = {
    "playback_speed", "skip_intro_seconds", "skip_outro_seconds", "next_episode_mode", "follow",
    "pinned",         "sort_oldest_first",  "episode_limit",
};

// Indexed by the position of the alternative in the variant behind OpKind::change, so a new
// operation needs its name at the same place.
constexpr std::array<std::string_view, 11> type_names = {
    "subscribe",  "unsubscribe", "set_show_setting", "set_setting", "set_saved",    "set_current",
    "set_played", "checkpoint",  "queue_add",        "queue_move",  "queue_remove",
};

constexpr std::uint32_t longest_skip_seconds = 600;
constexpr std::uint32_t smallest_episode_limit = 1;
constexpr std::uint32_t largest_episode_limit = 50;

bool speed_in_range(double speed) {
    // Both ends count: 0.5 and 3.0 pass, while 3.01 and NaN do not.
    return std::isfinite(speed) && speed >= 0.5 && speed <= 3.0;
}

// A queue place is usable when it is not empty and its last digit is not 0.
bool usable_position(const Position& position) {
    // The empty test guards back(), which needs at least one component. Digits 0, 4 pass, but 4, 0
    // do not.
    return !position.empty() && position.components.back().digit != 0;
}

bool valid_episode(const EpisodeKey& episode) {
    return !is_blank_text(episode.show) && !episode.publisher_id.empty();
}

// Length of the White_Space character at the start of `text`, or 0 when there is none.
std::size_t white_space_length(std::string_view text) {
    // Bytes are compared as unsigned, since a plain char may be signed and 0xC2 would then be
    // negative. The text must not be empty, as byte 0 is read at once.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if ((first >= 0x09 && first <= 0x0D) || first == 0x20) return 1;
    if (text.size() >= 2 && first == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0)) return 2;
    if (text.size() < 3) return 0;
    const unsigned char second = byte(1), third = byte(2);
    if (first == 0xE1 && second == 0x9A && third == 0x80) return 3;  // U+1680
    if (first == 0xE3 && second == 0x80 && third == 0x80) return 3;  // U+3000
    if (first == 0xE2 && second == 0x80) {
        // U+2000..U+200A, U+2028, U+2029, U+202F
        if (third <= 0x8A || third == 0xA8 || third == 0xA9 || third == 0xAF) return 3;
    }
    if (first == 0xE2 && second == 0x81 && third == 0x9F) return 3;  // U+205F
    return 0;
}

}  // namespace

std::string_view next_episode_mode_name(NextEpisodeMode mode) {
    return mode == NextEpisodeMode::Queue ? "queue" : "same_podcast";
}

std::string_view show_setting_name(ShowSettingField field) {
    return setting_names[static_cast<std::size_t>(field)];
}

ShowSetting ShowSetting::cleared(ShowSettingField field) {
    // The result still says which field it is for: the matching alternative is chosen, with its
    // value left empty.
    switch (field) {
        case ShowSettingField::PlaybackSpeed:
            return {PlaybackSpeed{}};
        case ShowSettingField::SkipIntroSeconds:
            return {SkipIntroSeconds{}};
        case ShowSettingField::SkipOutroSeconds:
            return {SkipOutroSeconds{}};
        case ShowSettingField::NextEpisodeMode:
            return {NextEpisode{}};
        case ShowSettingField::Follow:
            return {Follow{}};
        case ShowSettingField::Pinned:
            return {Pinned{}};
        case ShowSettingField::SortOldestFirst:
            return {SortOldestFirst{}};
        case ShowSettingField::EpisodeLimit:
            return {EpisodeLimit{}};
    }
    // Reached only for a number that is no listed enumerator, so that every path returns a
    // setting.
    return {PlaybackSpeed{}};
}

bool ShowSetting::has_value() const {
    return std::visit([](const auto& setting) { return setting.value.has_value(); }, kind);
}

bool ShowSetting::is_valid() const {
    // An empty value passes in each branch, as clearing a setting is a valid change. Limits are
    // inclusive: a skip of 600 passes and 601 fails; an episode limit must lie within 1 to 50.
    // Kinds without a branch have no limits.
    if (const auto* speed = std::get_if<PlaybackSpeed>(&kind)) {
        return !speed->value || speed_in_range(*speed->value);
    }
    if (const auto* intro = std::get_if<SkipIntroSeconds>(&kind)) {
        return !intro->value || *intro->value <= longest_skip_seconds;
    }
    if (const auto* outro = std::get_if<SkipOutroSeconds>(&kind)) {
        return !outro->value || *outro->value <= longest_skip_seconds;
    }
    if (const auto* limit = std::get_if<EpisodeLimit>(&kind)) {
        return !limit->value ||
               (*limit->value >= smallest_episode_limit && *limit->value <= largest_episode_limit);
    }
    return true;
}

std::string_view OpKind::type_name() const {
    // For example, index 7 gives "checkpoint".
    return type_names[change.index()];
}

bool OpKind::is_valid() const {
    // Each operation has its own overload and there is no catch-all, so a new alternative does not
    // compile until it is given a rule.
    struct Validity {
        bool operator()(const Subscribe& k) const {
            return !is_blank_text(k.show) && !is_blank_text(k.title);
        }
        bool operator()(const Unsubscribe& k) const { return !is_blank_text(k.show); }
        bool operator()(const SetShowSetting& k) const {
            return !is_blank_text(k.show) && k.setting.is_valid();
        }
        bool operator()(const SetSetting& k) const { return !k.key.empty(); }
        bool operator()(const SetSaved& k) const { return valid_episode(k.episode); }
        bool operator()(const SetCurrent& k) const { return valid_episode(k.episode); }
        bool operator()(const SetPlayed& k) const { return valid_episode(k.episode); }
        bool operator()(const Checkpoint& k) const {
            // A checkpoint's speed obeys the same range as the playback speed setting, but here it
            // is required.
            return valid_episode(k.episode) && !k.session.empty() && speed_in_range(k.speed);
        }
        bool operator()(const QueueAdd& k) const {
            return valid_episode(k.episode) && usable_position(k.position);
        }
        bool operator()(const QueueMove& k) const { return usable_position(k.position); }
        bool operator()(const QueueRemove&) const { return true; }
    };
    return std::visit(Validity{}, change);
}

bool is_blank_text(std::string_view text) {
    // Every round removes one whole white space character, so the loop ends. A space, U+00A0 and
    // "x" lose 1 and then 2 bytes before "x" returns false. Empty text counts as blank.
    while (!text.empty()) {
        const std::size_t length = white_space_length(text);
        if (length == 0) return false;
        text.remove_prefix(length);
    }
    return true;
}

}  // namespace quillora::sync
