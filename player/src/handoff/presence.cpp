#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "quillora/base/thread.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/player/handoff_presence.hpp"

namespace quillora::player::handoff {

namespace {

// A snapshot position as the wire takes it.
std::int64_t wire_position(std::uint64_t position_ms) {
    return static_cast<std::int64_t>(std::min(position_ms, kMaxPositionMs));
}

bool shows(const Playback& snapshot, const std::optional<std::string>& episode_id) {
    return episode_id && snapshot.episode_id == episode_id;
}

// A not-playing copy of the presence, with the snapshot's position and speed when it shows the
// presence's episode.
Presence stopped_presence(const HandoffFields& fields, const Playback& snapshot) {
    Presence presence = fields.handoff_presence;
    if (shows(snapshot, fields.handoff_presence_episode)) {
        presence.position_ms = wire_position(snapshot.position_ms);
        presence.speed = snapshot.speed;
    }
    presence.playing = false;
    return presence;
}

HandoffRequest report_of(Presence presence) {
    return HandoffRequest{HandoffRequest::Report{std::move(presence)}};
}

}  // namespace

bool take_state_turn(HandoffFields& fields, Instant now) {
    if (fields.handoff_state_in_flight) return false;
    if (fields.handoff_state_requested_at &&
        now - *fields.handoff_state_requested_at < kStateInterval)
        return false;
    fields.handoff_state_requested_at = now;
    fields.handoff_state_in_flight = true;
    return true;
}

void note_state(HandoffFields& fields, const core::sync_client::handoff::State& state) {
    fields.handoff_state_in_flight = false;
    fields.handoff_now_playing = state.now_playing;
}

std::optional<PauseRequest> pause_to_obey(const HandoffFields& fields,
                                          const core::sync_client::handoff::State& state,
                                          const Playback& playback) {
    if (!state.pause_request || !fields.handoff_presence_episode) return std::nullopt;
    const PauseRequest& request = *state.pause_request;
    if (!shows(playback, fields.handoff_presence_episode) || playback.paused || playback.loading ||
        playback.finished) {
        return std::nullopt;
    }
    if (request.episode.id != fields.handoff_presence.episode_id ||
        request.session_id != fields.handoff_presence.session_id) {
        return std::nullopt;
    }
    if (fields.handoff_last_pause && fields.handoff_last_pause->session_id == request.session_id &&
        request.created_at_ms <= fields.handoff_last_pause->created_at_ms) {
        return std::nullopt;
    }
    return request;
}

std::string note_pause_obeyed(HandoffFields& fields, const PauseRequest& request) {
    fields.handoff_last_pause = HandoffLastPause{request.session_id, request.created_at_ms};
    return fmt::format("Paused: now playing on {}",
                       base::collapse_white_space(request.by_device.name));
}

std::string failure_line(const SyncError& error) {
    return fmt::format("Playback handoff: {}", error.message);
}

bool another_device_plays(const HandoffFields& fields) {
    return fields.handoff_now_playing && !fields.handoff_now_playing->device.current &&
           fields.handoff_now_playing->status == "playing";
}

const NowPlaying* handoff_offer(const HandoffFields& fields, bool token_stored) {
    if (!fields.handoff || !token_stored || fields.handoff_pending || !fields.handoff_now_playing)
        return nullptr;
    const NowPlaying& offer = *fields.handoff_now_playing;
    if (offer.device.current || (offer.status != "playing" && offer.status != "recent"))
        return nullptr;
    // The session this device took over stays behind it once it stopped there: continuing it
    // would start from where that device was before this one went on.
    if (fields.handoff_replaced && offer.status != "playing" &&
        fields.handoff_replaced->first == offer.device.id &&
        fields.handoff_replaced->second == offer.session_id) {
        return nullptr;
    }
    // A record whose episode the server cannot name yet (no show and episode in its identity)
    // could not be continued here: it is not offered until a later state names it.
    if (offer.episode.identity.find(feed::identity::separator) == std::string::npos) return nullptr;
    return &offer;
}

std::uint64_t next_request_number(HandoffFields& fields) {
    fields.handoff_pending = ++fields.handoff_request_counter;
    return *fields.handoff_pending;
}

void forget_pending(HandoffFields& fields) {
    ++fields.handoff_request_counter;
    fields.handoff_pending.reset();
}

std::optional<HandoffRequest> continue_here_request(HandoffFields& fields, bool token_stored) {
    const NowPlaying* offer = handoff_offer(fields, token_stored);
    if (!offer) return std::nullopt;
    NowPlaying copy = *offer;
    return HandoffRequest{
        HandoffRequest::ContinueHere{next_request_number(fields), std::move(copy)}};
}

std::optional<HandoffRequest> takeover_request(HandoffFields& fields, std::string episode_id,
                                               const Playback& playback, bool same_library) {
    if (!another_device_plays(fields)) {
        forget_pending(fields);
        return std::nullopt;
    }
    const std::uint64_t position =
        same_library && playback.episode_id == episode_id ? playback.position_ms : 0;
    return HandoffRequest{HandoffRequest::Takeover{next_request_number(fields),
                                                   std::move(episode_id), position, playback.speed,
                                                   same_library}};
}

HandoffRequest stale_start_report(const HandoffStart& start) {
    Presence presence = start.presence;
    presence.playing = false;
    return report_of(std::move(presence));
}

// Whether the presence's last report, sent and taken, said it does not play: its session ended
// with that report (paused here, or by another device's pause request), and another would make
// it "recent" again.
namespace {
bool reported_ended(const HandoffFields& fields) {
    return !fields.handoff_presence.playing && fields.handoff_reported_at &&
           !fields.handoff_report_wanted;
}
}  // namespace

void begin_handover(HandoffFields& fields, const HandoffStart& start, Instant now) {
    if (fields.handoff_presence_episode && !reported_ended(fields) &&
        fields.handoff_presence.session_id != start.presence.session_id) {
        fields.handoff_ended.push_back(
            stopped_presence(fields, fields.handoff_last_snapshot.value_or(Playback{})));
    }
    fields.handoff_pending.reset();
    if (fields.handoff_now_playing && !fields.handoff_now_playing->device.current) {
        fields.handoff_replaced.emplace(fields.handoff_now_playing->device.id,
                                        fields.handoff_now_playing->session_id);
    }
    fields.handoff_now_playing.reset();
    fields.handoff_presence = start.presence;
    fields.handoff_presence_episode = start.episode_id;
    fields.handoff_starting = HandoffStarting{start.episode_id, now};
    fields.handoff_reported_at.reset();
}

HandoffRequest handover_failed(HandoffFields& fields) {
    Presence presence = fields.handoff_presence;
    presence.playing = false;
    fields.handoff_presence_episode.reset();
    fields.handoff_starting.reset();
    return report_of(std::move(presence));
}

PresenceTurn presence_turn(HandoffFields& fields, const Playback& snapshot, Instant now,
                           core::Store* store) {
    PresenceTurn turn;
    const bool running = fields.handoff.has_value();
    const auto send = [&](Presence presence) {
        if (running) turn.reports.push_back(std::move(presence));
    };
    for (Presence& ended : fields.handoff_ended)
        send(std::move(ended));
    fields.handoff_ended.clear();
    if (fields.handoff_pending) return turn;
    if (fields.handoff_starting) {
        const HandoffStarting& starting = *fields.handoff_starting;
        const bool shown = snapshot.episode_id == starting.episode_id;
        if ((shown && snapshot.error) || now - starting.at > kHandoverWindow) {
            Presence ended = fields.handoff_presence;
            if (shown) ended.position_ms = wire_position(snapshot.position_ms);
            ended.playing = false;
            send(std::move(ended));
            fields.handoff_presence_episode.reset();
            fields.handoff_starting.reset();
            turn.changed = true;
            return turn;
        }
        // No reports while it loads or before it plays: the takeover reported it playing, and a
        // not-playing report now would come before the playing ones. A position a sync pass
        // adopted meanwhile (the other device's, of the same episode) does not end it either: the
        // start plays over it.
        if (!shown || snapshot.loading || (snapshot.paused && !snapshot.finished)) return turn;
        fields.handoff_starting.reset();
    }

    // A position adopted from another device is not this device's playback: the session held
    // until then has ended. One that last reported itself not playing (paused, also by another
    // device's pause request) ended with that report: another would make it "recent" again, and
    // offer the other device to continue from where this one stopped before it.
    if (snapshot.adopted) {
        if (fields.handoff_presence_episode && !reported_ended(fields)) {
            Presence ended = fields.handoff_presence;
            ended.playing = false;
            send(std::move(ended));
        }
        fields.handoff_presence_episode.reset();
        fields.handoff_last_snapshot.reset();
        return turn;
    }

    if (snapshot.episode_id && !snapshot.loading) {
        if (fields.handoff_presence_episode &&
            fields.handoff_presence_episode != snapshot.episode_id) {
            Presence ended = fields.handoff_presence;
            ended.playing = false;
            send(std::move(ended));
            fields.handoff_presence_episode.reset();
        }
        if (!fields.handoff_presence_episode && running && store) {
            if (auto ref = store->handoff_episode(*snapshot.episode_id); ref && *ref) {
                fields.handoff_presence =
                    Presence{(*ref)->id, base::new_uuid_v4(), 0, snapshot.speed, false};
                fields.handoff_presence_episode = snapshot.episode_id;
            }
        }
        if (fields.handoff_presence_episode) {
            Presence& presence = fields.handoff_presence;
            const bool playing = !snapshot.paused && !snapshot.finished && !snapshot.error;
            const bool seeked = fields.handoff_last_snapshot &&
                                fields.handoff_last_snapshot->seek_count != snapshot.seek_count;
            presence.position_ms = wire_position(snapshot.position_ms);
            presence.speed = snapshot.speed;
            bool due = seeked || !fields.handoff_reported_at || playing != presence.playing;
            if (due) {
                presence.playing = playing;
            } else if (playing || fields.handoff_report_wanted) {
                due = now - *fields.handoff_reported_at >= kReportInterval;
            }
            if (due) {
                send(presence);
                fields.handoff_reported_at = now;
                fields.handoff_report_wanted = false;
            }
        }
    }
    fields.handoff_last_snapshot = snapshot;
    return turn;
}

std::optional<std::thread> take_now_playing(HandoffFields& fields, const Playback& snapshot,
                                            bool final_report) {
    std::optional<Presence> final_presence;
    if (final_report && fields.handoff_presence_episode && !snapshot.adopted)
        final_presence = stopped_presence(fields, snapshot);
    std::optional<HandoffThread> thread = std::move(fields.handoff);
    const std::uint64_t counter = fields.handoff_request_counter;
    fields = HandoffFields{};
    // Numbers only grow, so that no answer of the stopped thread matches a later request.
    fields.handoff_request_counter = counter;
    if (!thread) return std::nullopt;
    return thread->stop(std::move(final_presence));
}

std::optional<PlaybackReport> playback_report(const HandoffFields& fields,
                                              const Playback& snapshot) {
    if (!fields.handoff || !fields.handoff_presence_episode || snapshot.adopted)
        return std::nullopt;
    return PlaybackReport{fields.handoff->client, stopped_presence(fields, snapshot),
                          *fields.handoff_presence_episode, fields.handoff->posts};
}

std::optional<std::thread> spawn_playback_report(HandoffFields& fields,
                                                 std::optional<Player>& player,
                                                 const Playback& playback) {
    const Playback snapshot = player ? player->snapshot() : playback;
    std::optional<PlaybackReport> report = playback_report(fields, snapshot);
    if (auto stopped = take_now_playing(fields, snapshot, false)) stopped->detach();
    if (!report) return std::nullopt;
    std::optional<Player> taken;
    if (player) {
        taken.emplace(std::move(*player));
        player.reset();
    }
    return base::named_thread("playback-report",
                              [taken = std::move(taken), report = std::move(*report)]() mutable {
                                  playback_report_thread(std::move(taken), std::move(report));
                              });
}

void playback_report_thread(std::optional<Player> player, PlaybackReport report) {
    if (player) {
        const Playback before = player->snapshot();
        if (!before.paused && !before.finished) {
            (void)player->pause();
            const auto paused_at = std::chrono::steady_clock::now();
            while (!player->snapshot().paused &&
                   std::chrono::steady_clock::now() - paused_at < std::chrono::milliseconds(100)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        const Playback last = player->snapshot();
        if (last.episode_id == report.episode_id) {
            report.presence.position_ms = wire_position(last.position_ms);
            report.presence.speed = last.speed;
        }
        player.reset();  // ends the audio engine after it saves the position
    }
    // A playing report the handoff thread is still posting would otherwise reach the server
    // after this one, and the other devices would be told this one plays on.
    if (report.posts) report.posts->wait_until_none();
    (void)report.client.publish_presence(report.presence, false);
}

}  // namespace quillora::player::handoff
