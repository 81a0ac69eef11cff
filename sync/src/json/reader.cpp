/*
 * Lends out a static table of show setting names; the state reader casts an index into it straight
 * to a ShowSettingField.
 */
#include "quillora/sync/json_reader.hpp"

namespace quillora::sync::json {

namespace {

constexpr std::string_view setting_names[] = {
    "playback_speed", "skip_intro_seconds", "skip_outro_seconds", "next_episode_mode", "follow",
    "pinned",         "sort_oldest_first",  "episode_limit",
};

}  // namespace

std::span<const std::string_view> show_setting_names() {
    return setting_names;
}

}  // namespace quillora::sync::json
