#pragma once

// One sync pass of a library, split along its only slow part: Store::prepare_sync reads what the
// pass needs into a SyncPlan, SyncPlan::execute talks to the server without touching the
// database, and Store::apply_sync writes the outcome back (Store::sync_once runs the three).
// These are the records that travel between the steps, and the read-only sync summary of a
// library.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::core {

// The sync summary of a library, as the views, the sync worker and pairing read it.
struct SyncStatus {
    std::optional<std::string> device_id;
    std::optional<std::string> server_url;
    std::optional<std::string> library_id;
    std::optional<std::string> library_name;
    // The last failure ("{kind}: {message}"); none after a successful pass.
    std::optional<std::string> last_error;
    std::uint64_t cursor = 0;
    // Operations waiting in the outbox.
    std::uint64_t pending = 0;
    // The token store holds a device token for the library. The token itself is never part of
    // the status.
    bool signed_in = false;

    bool operator==(const SyncStatus&) const = default;
};

namespace sync_client {
// What a sign-in yields.
struct DeviceCredentials {
    std::string device_id;
    std::string token;
    std::optional<std::string> library_id;
    std::optional<std::string> library_name;

    bool operator==(const DeviceCredentials&) const = default;
};
}  // namespace sync_client

// Limits of one pass.
namespace sync_pass {
// Outbox operations read per pass; later ones wait for the next pass.
inline constexpr std::size_t max_operations = 400;
inline constexpr std::size_t max_batch_operations = 100;
// Estimated JSON bytes of one push; a single larger operation travels alone.
inline constexpr std::size_t max_batch_bytes = 524'288;
// Operations asked for per pulled page.
inline constexpr std::uint64_t page_limit = 100;
// Pages pulled per pass: a server far ahead is caught up over several passes, and a server that
// never stops saying "more" cannot hold a pass forever.
inline constexpr std::size_t max_pages = 500;
// Snapshots fetched per pass because the server asked for one.
inline constexpr int max_snapshot_requests = 3;
// Listening positions or episodes looked at per step of the structural backfill, each step a
// transaction of its own.
inline constexpr std::size_t structural_backfill_step_rows = 2'000;
}  // namespace sync_pass

struct SyncOutcome;

// What a pass sends and from where it pulls, read from the library before any request.
struct SyncPlan {
    std::string server_url;
    std::string token;
    // The outbox operations to send, in outbox order, cut into pushes.
    std::vector<std::vector<sync::Op>> batches;
    // The stored cursor from which to pull.
    std::uint64_t cursor = 0;
    // The library has never synced: the server's snapshot is fetched first.
    bool needs_snapshot = false;
    // The time limits of the exchange's requests.
    sync_client::SyncTimeouts timeouts;

    // Talks to the server: snapshot, push, pull. Never fails: what went wrong ends the exchange
    // and is recorded in the outcome with what was gathered until then.
    SyncOutcome execute() &&;
};

// One pulled page: its operations and the cursor after it.
struct PulledPage {
    std::vector<sync::Op> ops;
    std::uint64_t next = 0;
};

struct SyncOutcome {
    // The last snapshot fetched in this pass.
    std::optional<sync::Snapshot> snapshot;
    std::string server_url;
    std::string token;
    // The "acked_seq" of each batch sent, in order.
    std::vector<std::uint64_t> acknowledged;
    std::vector<PulledPage> pages;
    // The failure that ended the exchange, for every kind but SignedOut.
    std::optional<sync_client::SyncError> error;
    // The message of a SignedOut failure that ended the exchange.
    std::optional<std::string> signed_out;
    // The server holds operations of this device that this library does not know (it was put
    // back from an older copy): pushing stopped, `snapshot` is the server's state fetched then,
    // and `pages` were pulled to tell which outbox operations the server holds.
    bool sequence_reused = false;
    // The pull read the log to its end: its last page said no more.
    bool pulled_to_end = false;
};

struct SyncReport {
    // Shows subscribed through sync with no local subscription; filled only by a pass that ended
    // without error.
    std::vector<outbox::ShowToFetch> shows_to_fetch;
    // The failure recorded in this pass, with its retry delay.
    std::optional<sync_client::SyncError> error;
    // Outbox operations removed because the server acknowledged them.
    std::uint64_t acknowledged = 0;
    // Operations received in pulled pages.
    std::uint64_t pulled = 0;
    // Sums over the pulled pages of what merging them did.
    std::uint64_t applied = 0;
    std::uint64_t pending = 0;
    std::uint64_t skipped = 0;
    // Played episodes remain that are not recorded as operations yet (or that could not be told).
    bool played_backfill_pending = false;
    // The library was found put back from an older copy and took the server's state: how many of
    // its changes were recorded again on top of it, to be sent.
    std::optional<std::uint64_t> recorded_again;

    bool operator==(const SyncReport&) const = default;
};

// The pushes of `ops` in outbox order: a batch is closed before an operation that would make it
// hold more than max_batch_operations or go past max_batch_bytes of estimated JSON.
std::vector<std::vector<sync::Op>> sync_batches(std::vector<sync::Op> ops);

// The wait before the next automatic pass after a failure, given how many passes failed in a row
// before it: 5 s doubled for each, at most six times, capped at 300 s.
std::uint64_t sync_retry_delay_seconds(std::uint64_t earlier_failures);

}  // namespace quillora::core
