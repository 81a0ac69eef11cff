// How a media command becomes a player command.

#include "quillora/player/media_command.hpp"

#include <type_traits>

#include "quillora/player/now_playing.hpp"
#include "quillora/player/player.hpp"

namespace quillora::player::media_controls {

namespace {

// A player command's outcome as a handled command.
Result<bool> handled(const Status& sent) {
    if (!sent) return sent.error();
    return true;
}

}  // namespace

// The result has three outcomes: true when the command was carried out or already held, false when
// it was not applied here and no player command was sent, and an error when the player refused.
// All decisions rest on one snapshot taken at the start.
Result<bool> apply_basic(const MediaCommand& command, Player& player, bool queue_policy) {
    const Playback playback = player.snapshot();
    const bool loaded = playback.episode_id.has_value();
    using C = MediaCommand;
    return std::visit(
        [&](const auto& change) -> Result<bool> {
            using T = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<T, C::Play> || std::is_same_v<T, C::Pause> ||
                          std::is_same_v<T, C::Toggle>) {
                if (!loaded || playback.finished) return false;
                const bool wants_playing = std::is_same_v<T, C::Play>;
                // The player offers a toggle, so Play and Pause must first check that it would go
                // the right way. Pause while paused compares true with false, which differ, so
                // nothing is sent; Play while paused compares true with true and toggles.
                if (!std::is_same_v<T, C::Toggle> && playback.paused != wants_playing) {
                    return true;  // already as asked
                }
                return handled(player.toggle_pause());
            } else if constexpr (std::is_same_v<T, C::Stop>) {
                return false;
            } else if constexpr (std::is_same_v<T, C::Next>) {
                if (queue_policy) return false;
                return handled(player.seek_by(kNextSkipSeconds));
            } else if constexpr (std::is_same_v<T, C::Previous>) {
                if (queue_policy) return false;
                return handled(player.seek_by(kPreviousSkipSeconds));
            } else if constexpr (std::is_same_v<T, C::SeekBy>) {
                return handled(player.seek_by(static_cast<double>(change.offset_us) / 1e6));
            } else if constexpr (std::is_same_v<T, C::SetPosition>) {
                // A negative position becomes 0 before the unsigned cast, which would otherwise
                // turn it into a huge one. The division drops part milliseconds: 1,500,999 µs
                // seeks to 1,500 ms.
                const std::int64_t position_us = change.position_us < 0 ? 0 : change.position_us;
                return handled(player.seek_to(static_cast<std::uint64_t>(position_us / 1000)));
            } else {
                static_assert(std::is_same_v<T, C::SetSpeed>);
                return handled(player.set_speed(clamp_rate(change.speed)));
            }
        },
        command.change);
}

}  // namespace quillora::player::media_controls
