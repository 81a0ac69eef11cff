#pragma once

// The merged replicated state of one library and its merge. The merge depends only on the state
// and the operation, so devices that apply the same operations, each in an order the readiness
// rule allows, reach equal states.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/sync/ids.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/position.hpp"

namespace quillora::sync {

// A last-writer-wins register: the stamp of the write that set it and its value.
template <typename T>
struct Lww {
    Stamp stamp;
    T value{};

    bool operator==(const Lww&) const = default;
};

struct SubscribeRecord {
    Stamp stamp;
    VersionVector context;  // the subscribe operation's context
    std::string title;

    bool operator==(const SubscribeRecord&) const = default;
};

struct ShowState {
    // For each device, the highest seq of its unsubscribes of this show.
    VersionVector unsubscribed;
    // The subscribes nothing has replaced, in ascending stamp order; subscribed while not empty.
    std::vector<SubscribeRecord> subscribes;
    std::map<ShowSettingField, Lww<ShowSetting>> settings;

    bool operator==(const ShowState&) const = default;
};

struct SavedValue {
    bool saved = false;
    std::uint64_t wall_time_ms = 0;

    bool operator==(const SavedValue&) const = default;
};

// The latest checkpoint of one listening session.
struct SessionState {
    Stamp stamp;
    std::uint64_t position_ms = 0;
    double speed = 1.0;
    std::uint64_t wall_time_ms = 0;

    bool operator==(const SessionState&) const = default;
};

struct EpisodeState {
    std::optional<Lww<SavedValue>> saved;
    std::optional<Lww<bool>> current;
    // Its stamp's dot is the episode's generation.
    std::optional<Lww<bool>> played;
    // The listening sessions of the current generation.
    std::map<SessionKey, SessionState> sessions;

    bool operator==(const EpisodeState&) const = default;
};

struct QueueEntryState {
    EpisodeKey episode;
    Lww<Position> position;

    bool operator==(const QueueEntryState&) const = default;
};

struct QueueState {
    std::map<Dot, QueueEntryState> entries;  // live entries by the dot of their queue_add
    std::set<Dot> removed;                   // removed or dropped entries; never pruned

    bool operator==(const QueueState&) const = default;
};

// What a successful apply did. Every outcome counts the operation as applied.
enum class ApplyOutcome : std::uint8_t {
    Invalid,           // the kind failed validity; only the version changed
    ShowUnsubscribed,  // its author had not seen the show's unsubscribe; only the version changed
    StaleGeneration,   // a checkpoint of another generation; only the version changed
    EntryRemoved,      // the named queue entry had been removed; only the version changed
    EntryUnknown,      // the named queue entry was never added here; only the version changed
    Applied,           // the change took effect
    AlreadyApplied,    // applied before; nothing changed
    Superseded,        // the register held an equal or greater stamp; only the version changed
};

std::string_view apply_outcome_name(ApplyOutcome outcome);

struct EnvelopeError {
    enum class Kind : std::uint8_t { UnsupportedSchema, Malformed };

    Kind kind = Kind::Malformed;
    std::uint32_t schema_version = 0;  // the version found, for UnsupportedSchema

    static EnvelopeError unsupported_schema(std::uint32_t version) {
        return {Kind::UnsupportedSchema, version};
    }
    static EnvelopeError malformed() { return {Kind::Malformed, 0}; }

    // "UnsupportedSchema(2)" or "Malformed".
    std::string debug_text() const;

    bool operator==(const EnvelopeError&) const = default;
};

// Why an operation cannot be applied; the state is unchanged after each.
struct ApplyError {
    enum class Kind : std::uint8_t { Envelope, NotReady };

    Kind kind = Kind::NotReady;
    EnvelopeError envelope;  // for Envelope

    static ApplyError not_ready() { return {Kind::NotReady, {}}; }
    static ApplyError of(EnvelopeError error) { return {Kind::Envelope, error}; }

    // "NotReady", "Envelope(Malformed)", "Envelope(UnsupportedSchema(2))".
    std::string debug_text() const;

    bool operator==(const ApplyError&) const = default;
};

// One listening session of an episode, offered for resuming.
struct ResumeChoice {
    std::string device;
    std::string session;
    std::uint64_t position_ms = 0;
    double speed = 1.0;
    std::uint64_t wall_time_ms = 0;

    bool operator==(const ResumeChoice&) const = default;
};

struct PlaybackCheckpoint {
    EpisodeKey episode;
    SessionKey session;
    SessionState state;

    bool operator==(const PlaybackCheckpoint&) const = default;
};

struct QueueEntry {
    Dot entry;
    EpisodeKey episode;
    Position position;

    bool operator==(const QueueEntry&) const = default;
};

struct State {
    VersionVector version;  // the highest seq applied from each device
    std::map<ShowKey, ShowState, std::less<>> shows;
    std::map<EpisodeKey, EpisodeState> episodes;
    // The replicated queue ("queue" in the JSON form; the name queue() is the query below).
    QueueState queue_state;
    std::map<std::string, Lww<std::optional<std::string>>, std::less<>> settings;

    // Merges one operation. On an error nothing has changed.
    base::Result<ApplyOutcome, ApplyError> apply(const Op& op);
    // The merge of one valid kind, after the envelope checks of apply.
    ApplyOutcome apply_kind(const Op& op);

    // Per episode; an episode the state does not hold behaves like one with nothing set.
    std::optional<Dot> generation(const EpisodeKey& episode) const;
    std::optional<bool> current_flag(const EpisodeKey& episode) const;
    bool is_played(const EpisodeKey& episode) const;
    // Every session of the episode, newest (greatest stamp) first.
    std::vector<ResumeChoice> resume_choices(const EpisodeKey& episode) const;
    std::vector<std::pair<ResumeChoice, Stamp>> episode_checkpoints(
        const EpisodeKey& episode) const;
    // Overwrites position, speed and wall time of an existing session, keeping its stamp; false
    // (and no change) when the episode holds no such session.
    bool amend_checkpoint(const EpisodeKey& episode, const SessionKey& session,
                          std::uint64_t position_ms, double speed, std::uint64_t wall_time_ms);

    // Whole state, in the orders of their keys.
    std::vector<std::pair<EpisodeKey, bool>> current_flags() const;
    std::vector<EpisodeKey> played() const;
    std::vector<EpisodeKey> in_progress() const;
    // For every episode with sessions, its session with the greatest stamp.
    std::vector<PlaybackCheckpoint> playback_checkpoints() const;
    // Every subscribed show with the title of its newest subscribe.
    std::vector<std::pair<ShowKey, std::string>> subscriptions() const;
    // Every live entry in queue order (position, then dot).
    std::vector<QueueEntry> queue_entries() const;
    // The queue in queue order with one entry per episode: its entry with the smallest dot.
    std::vector<std::pair<Dot, EpisodeKey>> queue() const;

    bool operator==(const State&) const = default;
};

}  // namespace quillora::sync

template <>
struct fmt::formatter<quillora::sync::ApplyError> : fmt::formatter<std::string> {
    auto format(const quillora::sync::ApplyError& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string>::format(error.debug_text(), ctx);
    }
};
