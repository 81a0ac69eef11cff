#pragma once

// The library's side of sync at its lowest layer: the keys of the `sync_meta` bookkeeping table
// and the making of this device's next operation. The Store methods that read and write the
// bookkeeping, the stored merged state and the outbox are declared in store.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::core {

// Keys of `sync_meta`, one row each.
namespace sync_meta {
// This device's identity in the server library; without it sync is off.
inline constexpr std::string_view device_id = "device_id";
inline constexpr std::string_view server_url = "server_url";
inline constexpr std::string_view library_id = "library_id";
inline constexpr std::string_view library_name = "library_name";
// Position in the server's operation stream up to which operations were pulled.
inline constexpr std::string_view cursor = "cursor";
// The merged replicated state as compact JSON, without this device's outbox operations above its
// own counter for the device, which are applied over it when it is read.
inline constexpr std::string_view state = "state";
// A random text written anew with every write of "state", so that a reader sees whether the row
// changed without reading it.
inline constexpr std::string_view state_generation = "state_generation";
// How the current "state" row was written: "{generation} {generation folded from, or -}
// {counter} {counter before} {last merged row held} {bytes}" (core/src/outbox/state_store.cpp).
inline constexpr std::string_view state_fold = "state_fold";
inline constexpr std::string_view sync_fail_count = "sync_fail_count";
inline constexpr std::string_view sync_last_error = "sync_last_error";
// Highest episodes rowid whose played flag the played backfill has covered.
inline constexpr std::string_view played_rowid = "played_rowid";
inline constexpr std::string_view show_settings_backfill = "show_settings_backfill_v1";
inline constexpr std::string_view structural_backfill = "structural_backfill";
// Where the structural backfill stands between its steps: "checkpoints {rowid} {updated_at}" or
// "current {rowid}" (core/src/outbox/structural_backfill.cpp); no row before its first step and
// after its last.
inline constexpr std::string_view structural_backfill_step = "structural_backfill_step";
// Total of the state's version vector right after this device last saved a checkpoint.
inline constexpr std::string_view local_playback_selection_rank = "local_playback_selection_rank";
// "{device}:{seq}": the last outbox operation handed to a sync pass for sending. Operations up to
// it may be on their way to the server and are never rewritten in place.
inline constexpr std::string_view outbox_handed = "outbox_handed";
// How many operations wait in sync_pending, kept beside the table so that a page need not count
// them; counted again when absent.
inline constexpr std::string_view pending_count = "pending_count";
// "1" when waiting operations were dropped for passing their bound: the next pass loads a snapshot
// first. A snapshot loaded deletes it.
inline constexpr std::string_view snapshot_wanted = "snapshot_wanted";
}  // namespace sync_meta

// Milliseconds since the Unix epoch by the real-time clock; 0 when the clock reads earlier.
std::uint64_t wall_time_ms();

// This device's next operation on `state`: a new UUID, sequence number one above the state's
// counter for `device`, the state's version vector as context and the current wall time. Changes
// nothing.
sync::Op new_operation(const sync::State& state, std::string_view device, sync::OpKind kind);

// What merging one pulled page did.
struct RemoteApplyCounts {
    // Operations newly merged into the state by the call, formerly pending ones included;
    // operations found merged already are not counted.
    std::uint64_t applied = 0;
    // Operations left waiting in `sync_pending` for an operation they depend on.
    std::uint64_t pending = 0;
    // Pulled operations ignored on arrival: merged already, or waiting already.
    std::uint64_t skipped = 0;

    bool operator==(const RemoteApplyCounts&) const = default;
};

namespace outbox {
// A show the merged state holds as subscribed that this library lacks.
struct ShowToFetch {
    sync::ShowKey show;  // its normalised feed address, which is fetched as the feed address
    std::string title;   // the title of its last subscribe

    bool operator==(const ShowToFetch&) const = default;
};
}  // namespace outbox

class Store;

// The replicated place for a queue entry put right after `anchor` (none: at the front), with
// `moving` (the entry being moved, if any) left out of the queue. Fails with "queue anchor is not
// in the sync queue" when the anchor is not a live entry once `moving` is left out.
base::Result<sync::Position> sync_queue_position(const sync::State& state,
                                                 const std::optional<sync::Dot>& anchor,
                                                 const std::optional<sync::Dot>& moving,
                                                 std::string_view device);

// Records the move of the replicated entry `entry` to just after `anchor` (none: to the front),
// inside the caller's transaction. Records nothing while sync is off.
base::Status record_queue_move(Store& store, const sync::Dot& entry,
                               const std::optional<sync::Dot>& anchor);

}  // namespace quillora::core
