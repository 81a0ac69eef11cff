// Listening positions of other devices in the merged sync state, as the audio engine asks for
// them. All three questions only read: the state, the outbox and the episode rows.

#include <algorithm>
#include <charconv>
#include <limits>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

SyncedPosition synced_position(std::string device, std::string session, const sync::Stamp& stamp,
                               std::uint64_t position_ms, double speed) {
    // Positions are unsigned in the sync state but signed here. Without the cap, a value above
    // 2^63 - 1 would turn negative in the cast; with it, such a value becomes 2^63 - 1.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return SyncedPosition{std::move(device),
                          std::move(session),
                          stamp.rank,
                          stamp.seq,
                          static_cast<std::int64_t>(std::min(position_ms, kMax)),
                          speed};
}

// An optional "+" and decimal digits that fit 64 bits; none for anything else.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+') ++first;
    if (first == last || *first < '0' || *first > '9') return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    // from_chars stops quietly at the first character that is no digit, so the end is checked as
    // well: "+42" gives 42, while "12a" would otherwise pass as 12. A number of 2^64 or more is
    // reported through `error`.
    if (error != std::errc() || end != last) return std::nullopt;
    return value;
}

}  // namespace

// The highest stamp rank among the episode's checkpoints in the merged state, this device's own
// included. An episode without a sync key, or without checkpoints, gives 0.
Result<std::uint64_t> Store::episode_checkpoint_rank(std::string_view episode_id) {
    QUILLORA_TRY(const auto key, episode_sync_key(episode_id));
    if (!key) return std::uint64_t{0};
    QUILLORA_TRY(const sync::State state, load_sync_state());
    std::uint64_t rank = 0;
    for (const auto& [choice, stamp] : state.episode_checkpoints(*key)) {
        rank = std::max(rank, stamp.rank);
    }
    return rank;
}

// Offers at most one position from another device. The cheap refusals come first, before the
// merged state is loaded; then a rank threshold is settled, the checkpoints are sorted newest
// first, and the first one that passes is returned with its episode. Having nothing to offer is an
// empty result, not an error.
Result<std::optional<PlaybackCandidate>> Store::synced_playback_candidate(
    const CandidateContext& context) {
    using None = std::optional<PlaybackCandidate>;
    if (context.suppressed) return None();
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return None();
    // This device's own position that has not been sent yet is newer than what others know.
    QUILLORA_TRY(const bool unsent,
                 query_flag(connection_,
                            "SELECT EXISTS(SELECT 1 FROM sync_outbox "
                            "WHERE json_extract(op_json, '$.kind.type') = 'checkpoint')"));
    if (unsent) return None();
    // Without a local command there is nothing to wait for; a command exactly kAdoptionQuietMs ago
    // no longer holds the offer back.
    if (context.since_local_command_ms && *context.since_local_command_ms < kAdoptionQuietMs) {
        return None();
    }

    QUILLORA_TRY(const sync::State state, load_sync_state());
    std::vector<sync::PlaybackCheckpoint> candidates = state.playback_checkpoints();

    QUILLORA_TRY(const auto stored_rank, sync_meta_value(sync_meta::local_playback_selection_rank));
    std::optional<std::uint64_t> threshold;
    if (stored_rank) threshold = unsigned_decimal(*stored_rank);
    // With no stored rank, or one that does not parse, the highest rank among this device's own
    // sessions stands in, or 0 when it has none.
    if (!threshold) {
        threshold = 0;
        for (const auto& candidate : candidates) {
            if (candidate.session.device == *device) {
                threshold = std::max(*threshold, candidate.state.stamp.rank);
            }
        }
    }

    // Newest first: rank, then the stamp's device, then its sequence number, all descending.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        const sync::Stamp& x = a.state.stamp;
        const sync::Stamp& y = b.state.stamp;
        if (x.rank != y.rank) return x.rank > y.rank;
        if (x.device != y.device) return x.device > y.device;
        return x.seq > y.seq;
    });
    for (const auto& candidate : candidates) {
        // The rank must be strictly higher: with a threshold of 5, a candidate of rank 5 is passed
        // over and one of rank 6 qualifies.
        if (candidate.session.device == *device || candidate.state.stamp.rank <= *threshold) {
            continue;
        }
        QUILLORA_TRY(const auto episode_id, episode_for_sync_key(candidate.episode));
        // The episode is not found in this library, so the next older candidate gets its chance.
        if (!episode_id) continue;
        SyncedPosition position = synced_position(
            candidate.session.device, candidate.session.session, candidate.state.stamp,
            candidate.state.position_ms, candidate.state.speed);
        // Ends the search instead of continuing: once the newest eligible position has been
        // adopted, an older one from another session must not be offered in its place. An empty
        // last_adopted equals no position.
        if (context.last_adopted == position) return None();
        QUILLORA_TRY(Episode episode, episode_by_id(*episode_id));
        return None(PlaybackCandidate{std::move(episode), std::move(position)});
    }
    return None();
}

// Looks at one episode only and, unlike synced_playback_candidate, applies no quiet time or outbox
// check. The first checkpoint of another device ranked strictly above `rank` is returned, in the
// order episode_checkpoints gives them.
Result<std::optional<SyncedPosition>> Store::remote_checkpoint_outranking(
    std::string_view episode_id, std::uint64_t rank) {
    using None = std::optional<SyncedPosition>;
    QUILLORA_TRY(const auto device, sync_device_id());
    if (!device) return None();
    QUILLORA_TRY(const auto key, episode_sync_key(episode_id));
    if (!key) return None();
    QUILLORA_TRY(const sync::State state, load_sync_state());
    for (auto& [choice, stamp] : state.episode_checkpoints(*key)) {
        if (choice.device == *device || stamp.rank <= rank) continue;
        // Moving out of `choice` is fine because the function returns here and the loop does not
        // go on.
        return None(synced_position(std::move(choice.device), std::move(choice.session), stamp,
                                    choice.position_ms, choice.speed));
    }
    return None();
}

}  // namespace quillora::core
