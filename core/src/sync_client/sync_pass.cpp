// One sync pass of a library: the played backfill, the plan read from the database, the exchange
// with the server, and the outcome written back, with the failure counters that set the retry
// schedule.

#include "quillora/core/sync_client/sync_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>

#include "quillora/base/json_value.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/sync/op_json.hpp"
#include "store/access.hpp"
#include "store/query.hpp"

namespace quillora::core {

namespace fs = std::filesystem;
namespace json = base::json;
using sync_client::SyncError;
using sync_client::SyncErrorKind;
using sync_client::TokenStore;

namespace {

constexpr std::string_view kUpsertMeta =
    "INSERT INTO sync_meta (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";
// The played backfill's share of one pass, in transactions of kPlayedBackfillBatch episodes each:
// a person's write waits for one batch at most.
constexpr int kPlayedBackfillBatches = 5;
constexpr std::int64_t kPlayedBackfillBatch = 100;

SyncError sync_failure(SyncErrorKind kind, std::string message) {
    return SyncError{kind, std::move(message), std::nullopt};
}

SyncError server_failure(const base::Error& error) {
    return sync_failure(SyncErrorKind::Server, error.to_string());
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// A signed decimal mark; anything unreadable is 0.
std::int64_t parse_mark(std::string_view text) {
    std::int64_t value = 0;
    if (text.starts_with('+')) text.remove_prefix(1);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

const base::json::Value* member(const base::json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::uint64_t> unsigned_member(const base::json::Value& object,
                                             std::string_view key) {
    const base::json::Value* value = member(object, key);
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

base::json::Value cursor_body(std::uint64_t cursor) {
    base::json::Value body = base::json::Value::object();
    body["cursor"] = cursor;
    return body;
}

sync_client::SyncResult<sync::Snapshot> fetch_snapshot(sync_client::SyncHttpClient& client,
                                                       const std::string& token) {
    QUILLORA_TRY(const base::json::Value reply,
                 sync_client::sync_download(client, "/v1/snapshot", std::optional(token),
                                            sync_client::max_snapshot_reply_bytes));
    auto snapshot = sync::read_snapshot(reply);
    if (!snapshot) {
        // The reader's error may quote any value of the reply.
        return sync_failure(
            SyncErrorKind::Server,
            "invalid snapshot: " + sync_client::server_text(snapshot.error().to_string(), token));
    }
    return std::move(snapshot).value();
}

// One pulled page. Members the server leaves out keep their defaults (no operations, the cursor
// where it was, no more pages), but an answer whose members are there in another shape is refused
// whole: taking what could be read of it would move the cursor past operations never merged, and
// acknowledging that cursor would lose them for good.
sync_client::SyncResult<PulledPage> read_page(const base::json::Value& reply, std::uint64_t cursor,
                                              const std::string& token, bool& more) {
    const auto invalid = [&](std::string reason) {
        return sync_failure(SyncErrorKind::Server,
                            "invalid pull page: " + sync_client::server_text(reason, token));
    };
    if (!reply.is_object()) return invalid("the answer is not a JSON object");
    PulledPage page;
    if (const base::json::Value* ops = member(reply, "ops")) {
        if (!ops->is_array()) return invalid("\"ops\" is not a list");
        std::size_t index = 0;
        for (const base::json::Value& element : *ops) {
            auto op = sync::read_op_from_value(element);
            if (!op) {
                return invalid(
                    fmt::format("operation {} does not read: {}", index, op.error().to_string()));
            }
            page.ops.push_back(std::move(*op));
            ++index;
        }
    }
    page.next = cursor;
    if (const base::json::Value* next = member(reply, "next")) {
        if (!next->is_number_unsigned()) return invalid("\"next\" is not a cursor");
        page.next = next->get<std::uint64_t>();
    }
    more = false;
    if (const base::json::Value* more_value = member(reply, "more")) {
        if (!more_value->is_boolean()) return invalid("\"more\" is not true or false");
        more = more_value->get<bool>();
    }
    return page;
}

// Ends the exchange with `error`: SignedOut apart, since it deletes the token.
void end_exchange(SyncOutcome& outcome, SyncError error) {
    if (error.kind == SyncErrorKind::SignedOut) {
        outcome.signed_out = std::move(error.message);
    } else {
        outcome.error = std::move(error);
    }
}

}  // namespace

std::vector<std::vector<sync::Op>> sync_batches(std::vector<sync::Op> ops) {
    std::vector<std::vector<sync::Op>> batches;
    std::vector<sync::Op> current;
    std::size_t estimate = 2;  // "[]"
    for (sync::Op& op : ops) {
        const std::size_t size = sync::op_to_json(op).size() + 1;
        if (!current.empty() && (current.size() >= sync_pass::max_batch_operations ||
                                 estimate + size > sync_pass::max_batch_bytes)) {
            batches.push_back(std::move(current));
            current.clear();
            estimate = 2;
        }
        current.push_back(std::move(op));
        estimate += size;
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

std::uint64_t sync_retry_delay_seconds(std::uint64_t earlier_failures) {
    const std::uint64_t doublings = std::min<std::uint64_t>(earlier_failures, 6);
    return std::min<std::uint64_t>(5ULL << doublings, 300);
}

// --- Status ------------------------------------------------------------------------------------

Result<SyncStatus> Store::sync_status(const TokenStore& tokens, const fs::path& database) {
    SyncStatus status;
    QUILLORA_TRY(status.device_id, sync_meta_value(sync_meta::device_id));
    QUILLORA_TRY(status.server_url, sync_meta_value(sync_meta::server_url));
    QUILLORA_TRY(status.library_id, sync_meta_value(sync_meta::library_id));
    QUILLORA_TRY(status.library_name, sync_meta_value(sync_meta::library_name));
    QUILLORA_TRY(status.cursor, sync_cursor());
    QUILLORA_TRY(status.pending, pending_operation_count());
    QUILLORA_TRY(const auto token, tokens.get(database));
    status.signed_in = token.has_value();
    QUILLORA_TRY(auto last_error, sync_meta_value(sync_meta::sync_last_error));
    if (last_error && !last_error->empty()) status.last_error = std::move(last_error);
    return status;
}

// --- The plan ------------------------------------------------------------------------------------

base::Result<SyncPlan, SyncError> Store::prepare_sync(const std::optional<std::string>& server,
                                                      const TokenStore& tokens,
                                                      const fs::path& database) {
    const auto device = sync_device_id();
    if (!device || !*device) {
        return sync_failure(SyncErrorKind::NotEnrolled, "no device identity enrolled");
    }

    SyncPlan plan;
    std::optional<std::string> address;
    // An override that is not a valid address is ignored: the stored one is used.
    if (server) {
        if (auto valid = sync_client::validate_server_url(*server)) address = std::move(*valid);
    }
    if (!address) {
        auto stored = sync_meta_value(sync_meta::server_url);
        if (!stored) return server_failure(stored.error());
        if (!*stored) {
            return sync_failure(SyncErrorKind::Server, "no sync server configured; sign in first");
        }
        address = std::move(**stored);
    }
    plan.server_url = std::move(*address);

    auto token = tokens.get(database);
    if (!token || !*token) {
        return sync_failure(SyncErrorKind::SignedOut, "no device token; sign in again");
    }
    plan.token = std::move(**token);

    const Status backfilled = [&]() -> Status {
        QUILLORA_TRY(auto transaction, this->transaction(sqlite::TransactionMode::Immediate));
        QUILLORA_CHECK(backfill_show_settings());
        return transaction.commit();
    }();
    if (!backfilled) return server_failure(backfilled.error());

    if (sync_cursor().value_or(0) == 0) {
        const auto state = load_sync_state();
        plan.needs_snapshot = state && state->version.total() == 0;
    }
    // Pulled operations that waited past their bound were dropped: a snapshot brings what of
    // them the server holds.
    if (sync_meta_value(sync_meta::snapshot_wanted).value_or(std::nullopt)) {
        plan.needs_snapshot = true;
    }

    auto ops = pending_operations(sync_pass::max_operations);
    if (!ops) return server_failure(ops.error());
    plan.batches = sync_batches(std::move(*ops));
    plan.cursor = sync_cursor().value_or(0);
    return plan;
}

// --- The exchange ------------------------------------------------------------------------------

SyncOutcome SyncPlan::execute() && {
    SyncOutcome outcome;
    outcome.server_url = std::move(server_url);
    outcome.token = std::move(token);
    sync_client::SyncHttpClient client =
        sync_client::sync_http_client(outcome.server_url, timeouts);
    const std::optional<std::string> bearer = outcome.token;

    if (needs_snapshot) {
        auto snapshot = fetch_snapshot(client, outcome.token);
        if (!snapshot) {
            end_exchange(outcome, std::move(snapshot).error());
            return outcome;
        }
        const std::uint64_t snapshot_cursor = snapshot->cursor;
        outcome.snapshot = std::move(*snapshot);
        // Only tells the server how far this device has come; the pass goes on either way.
        (void)sync_client::sync_request(client, "POST", "/v1/ack", bearer,
                                        cursor_body(snapshot_cursor));
    }

    std::uint64_t greatest = 0;
    for (const std::vector<sync::Op>& batch : batches) {
        base::json::Value list = base::json::Value::array();
        for (const sync::Op& op : batch)
            list.push_back(sync::op_to_value(op));
        base::json::Value body = base::json::Value::object();
        body["ops"] = std::move(list);
        auto reply = sync_client::sync_request(client, "POST", "/v1/ops", bearer, std::move(body));
        if (!reply && reply.error().kind == SyncErrorKind::SequenceReuse) {
            outcome.sequence_reused = true;
            break;
        }
        if (!reply) {
            SyncError error = std::move(reply).error();
            // The server lacks this device's operations before the batch: they were acknowledged
            // and are no longer here to send again.
            if (error.code == sync_client::SyncServerCode::SequenceGap) {
                error.message = fmt::format(
                    "sync server lacks earlier changes of this device; they cannot be sent "
                    "again: {}",
                    error.message);
            }
            end_exchange(outcome, std::move(error));
            return outcome;
        }
        const std::uint64_t acked = unsigned_member(*reply, "acked_seq").value_or(0);
        // Acknowledged beyond what was sent: the server holds later operations of this device,
        // which deleting the outbox up to there would lose.
        if (acked > batch.back().seq) {
            outcome.sequence_reused = true;
            break;
        }
        outcome.acknowledged.push_back(acked);
        // A server that acknowledges nothing new has stopped taking operations for now: the rest
        // waits for a later pass.
        if (greatest > 0 && acked <= greatest) break;
        greatest = std::max(greatest, acked);
    }

    if (outcome.sequence_reused) {
        auto snapshot = fetch_snapshot(client, outcome.token);
        if (!snapshot) {
            end_exchange(outcome, std::move(snapshot).error());
            return outcome;
        }
        outcome.snapshot = std::move(*snapshot);
    }

    std::uint64_t current = cursor;
    int snapshots_asked = 0;
    for (std::size_t pages = 0; pages < sync_pass::max_pages;) {
        auto reply = sync_client::sync_request(
            client, "GET", fmt::format("/v1/ops?after={}&limit={}", current, sync_pass::page_limit),
            bearer);
        if (!reply) {
            if (reply.error().code != sync_client::SyncServerCode::SnapshotRequired) {
                end_exchange(outcome, std::move(reply).error());
                return outcome;
            }
            if (++snapshots_asked > sync_pass::max_snapshot_requests) {
                end_exchange(outcome,
                             sync_failure(SyncErrorKind::Server,
                                          "sync server keeps asking for a snapshot; try later"));
                return outcome;
            }
            auto snapshot = fetch_snapshot(client, outcome.token);
            if (!snapshot) {
                end_exchange(outcome, std::move(snapshot).error());
                return outcome;
            }
            outcome.snapshot = std::move(*snapshot);
            continue;
        }
        ++pages;
        bool more = false;
        auto read = read_page(*reply, current, outcome.token, more);
        if (!read) {
            end_exchange(outcome, std::move(read).error());
            return outcome;
        }
        PulledPage page = std::move(read).value();
        const bool advanced = page.next > current;
        current = page.next;
        outcome.pages.push_back(std::move(page));
        if (!more) {
            outcome.pulled_to_end = true;
            break;
        }
        // A server that says "more" without moving on would be asked the same page forever.
        if (!advanced) {
            end_exchange(outcome, sync_failure(SyncErrorKind::Server,
                                               fmt::format("sync server pull did not advance "
                                                           "past cursor {}",
                                                           current)));
            return outcome;
        }
    }
    return outcome;
}

// --- Writing the outcome back
// ----------------------------------------------------------------------

Result<SyncError> Store::record_sync_failure(SyncError failure) {
    QUILLORA_TRY(const auto stored, sync_meta_value(sync_meta::sync_fail_count));
    const std::uint64_t earlier = stored ? parse_unsigned(*stored).value_or(0) : 0;
    QUILLORA_CHECK(
        connection_.execute(kUpsertMeta, sync_meta::sync_fail_count, std::to_string(earlier + 1)));
    QUILLORA_CHECK(connection_.execute(
        kUpsertMeta, sync_meta::sync_last_error,
        fmt::format("{}: {}", sync_client::sync_error_kind_name(failure.kind), failure.message)));
    failure.retry_after_seconds = sync_retry_delay_seconds(earlier);
    return failure;
}

namespace {

// Folds the merged state's tail into its row when it has grown past its bound. A failed fold
// loses nothing: the tail stays as it was, and a later step folds it.
void fold_tail(Store& store) {
    (void)store.fold_sync_state_tail();
}

// Records the failure that ends a pass as the report's error.
SyncReport failed(Store& store, SyncReport report, SyncError failure) {
    auto recorded = store.record_sync_failure(failure);
    report.error = recorded ? std::move(*recorded)
                            : sync_failure(failure.kind, "could not record sync failure");
    return report;
}

}  // namespace

SyncReport Store::apply_sync(SyncOutcome outcome, TokenStore& tokens, const fs::path& database,
                             SyncReport report) {
    // Acknowledgements come first, even when the exchange ended signed out: the server holds
    // those operations, and sending them again under a new token would reuse their sequence
    // numbers.
    for (const std::uint64_t acked : outcome.acknowledged) {
        auto removed = mark_operations_acked(acked);
        if (!removed) {
            if (outcome.signed_out) break;
            return failed(*this, std::move(report), server_failure(removed.error()));
        }
        report.acknowledged += *removed;
    }
    fold_tail(*this);

    if (outcome.signed_out) {
        (void)tokens.remove(database);
        return failed(*this, std::move(report),
                      sync_failure(SyncErrorKind::SignedOut, std::move(*outcome.signed_out)));
    }

    // Only the whole log since this library's cursor tells which of its outbox operations the
    // server holds: one the pull did not show would be taken for the server's own and dropped. A
    // pull that broke off, or that does not show what the server holds of this device, leaves the
    // library as it is, and a later pass finds it restored again.
    const auto unread = [&] {
        return failed(*this, std::move(report),
                      sync_failure(SyncErrorKind::Server,
                                   "this library was restored from an older copy; the server's "
                                   "changes since then could not all be read yet"));
    };
    if (outcome.sequence_reused && outcome.snapshot && !outcome.pulled_to_end) {
        if (outcome.error) return failed(*this, std::move(report), std::move(*outcome.error));
        return unread();
    }
    if (outcome.sequence_reused && outcome.snapshot) {
        std::vector<sync::Op> pulled;
        for (PulledPage& page : outcome.pages) {
            report.pulled += page.ops.size();
            std::move(page.ops.begin(), page.ops.end(), std::back_inserter(pulled));
        }
        auto rebased = rebase_outbox(std::move(*outcome.snapshot), pulled);
        if (!rebased) {
            return failed(*this, std::move(report),
                          sync_failure(SyncErrorKind::SequenceReuse,
                                       fmt::format("sync server holds other changes under this "
                                                   "device's numbers: {}",
                                                   rebased.error().to_string())));
        }
        if (!*rebased) return unread();
        report.recorded_again = **rebased;
        if (outcome.error) return failed(*this, std::move(report), std::move(*outcome.error));
        // The pass took the server's state; the changes recorded again go with the next one, which
        // the failure schedules soon.
        return failed(*this, std::move(report),
                      sync_failure(SyncErrorKind::Server,
                                   fmt::format("this library was restored from an older copy; "
                                               "{} of its changes are sent again",
                                               **rebased)));
    }

    if (outcome.snapshot) {
        const Status loaded = load_sync_snapshot(std::move(*outcome.snapshot));
        if (!loaded) {
            return failed(*this, std::move(report),
                          sync_failure(SyncErrorKind::Server,
                                       "snapshot install failed: " +
                                           sync_client::server_text(loaded.error().to_string(),
                                                                    outcome.token)));
        }
    }

    for (const PulledPage& page : outcome.pages) {
        report.pulled += page.ops.size();
        auto counts = apply_remote_operations(page.ops, page.next);
        if (!counts) {
            return failed(*this, std::move(report),
                          sync_failure(SyncErrorKind::Server,
                                       "applying pulled operations failed: " +
                                           sync_client::server_text(counts.error().to_string(),
                                                                    outcome.token)));
        }
        report.applied += counts->applied;
        report.pending += counts->pending;
        report.skipped += counts->skipped;
        fold_tail(*this);
    }

    if (outcome.error) return failed(*this, std::move(report), std::move(*outcome.error));

    sync_client::SyncHttpClient client = sync_client::sync_http_client(outcome.server_url);
    auto acked = sync_client::sync_request(client, "POST", "/v1/ack", std::optional(outcome.token),
                                           cursor_body(sync_cursor().value_or(0)));
    if (!acked && acked.error().kind == SyncErrorKind::SignedOut) {
        (void)tokens.remove(database);
        return failed(*this, std::move(report), std::move(acked).error());
    }
    report.shows_to_fetch = shows_to_fetch().value_or(std::vector<outbox::ShowToFetch>());
    report.played_backfill_pending = played_backfill_pending().value_or(true);
    (void)connection_.execute(
        "INSERT INTO sync_meta (key, value) VALUES ('sync_fail_count', '0'), "
        "('sync_last_error', '') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    report.error.reset();
    return report;
}

// --- The whole pass ------------------------------------------------------------------------------

namespace {

// Records up to one batch of the played episodes above the mark that the merged state does not
// show as played, and moves the mark past the episodes examined; false when none was left. The
// played episodes above the mark are looked for before the write lock is taken: where few
// episodes are played that search reads most of the episodes table. Under the lock each is looked
// at again, and one unplayed since is passed over; one played since the search (below the last
// one found) was recorded by its own change.
Result<bool> played_backfill_batch(Store& store) {
    QUILLORA_TRY(const auto enrolled, store.sync_device_id());
    if (!enrolled) return false;
    const auto read_mark = [&]() -> Result<std::int64_t> {
        QUILLORA_TRY(const auto text, store.sync_meta_value(sync_meta::played_rowid));
        return text ? parse_mark(*text) : 0;
    };
    QUILLORA_TRY(const std::int64_t mark, read_mark());
    std::vector<std::pair<std::int64_t, std::string>> rows;
    QUILLORA_CHECK(for_each_row(
        store_connection(store),
        "SELECT rowid, id FROM episodes WHERE played = 1 AND rowid > ?1 ORDER BY rowid LIMIT ?2",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const auto rowid, row.get<std::int64_t>(0));
            QUILLORA_TRY(auto id, row.get<std::string>(1));
            rows.emplace_back(rowid, std::move(id));
            return Ok{};
        },
        mark, kPlayedBackfillBatch));
    if (rows.empty()) return false;

    auto transaction = store.transaction(sqlite::TransactionMode::Immediate);
    if (!transaction) return false;
    QUILLORA_TRY(const auto device, store.sync_device_id());
    if (!device || *device != *enrolled) {
        QUILLORA_CHECK(transaction->commit());
        return false;
    }
    // Another connection's pass moved the mark meanwhile: the next batch looks again.
    QUILLORA_TRY(const std::int64_t held, read_mark());
    if (held != mark) {
        QUILLORA_CHECK(transaction->commit());
        return true;
    }

    for (const auto& [rowid, id] : rows) {
        QUILLORA_TRY(const bool played, query_flag(store_connection(store),
                                                   "SELECT EXISTS(SELECT 1 FROM episodes "
                                                   "WHERE rowid = ?1 AND id = ?2 AND played = 1)",
                                                   rowid, id));
        if (!played) continue;
        QUILLORA_TRY(const auto key, store.episode_sync_key(id));
        if (!key) continue;
        // Looked at in the connection's own copy of the merged state, which is not copied.
        auto recorded = store.record_operation_with([&](const sync::State& state,
                                                        const std::string&)
                                                        -> Result<std::optional<sync::OpKind>> {
            if (state.is_played(*key)) return std::optional<sync::OpKind>();
            return std::optional<sync::OpKind>(sync::OpKind{sync::OpKind::SetPlayed{*key, true}});
        });
        if (!recorded) {
            return Error::format("played backfill does not apply: {}",
                                 recorded.error().to_string());
        }
    }
    QUILLORA_CHECK(
        store.set_sync_meta_value(sync_meta::played_rowid, std::to_string(rows.back().first)));
    QUILLORA_CHECK(transaction->commit());
    return true;
}

// Records the played backfill's share of one pass. What the library held before sync that no
// operation describes yet (the subscriptions, queue, listening positions, current flags and show
// settings) is recorded first, all of it, in steps that are each a transaction of their own: in a
// large library the whole is a long write, and a person's write waits for one step at most.
Status played_backfill(Store& store) {
    for (bool more = true; more;) {
        // Each step's transaction finds the merged state caught up already with what other
        // connections wrote since the last one.
        (void)store.read_sync_state_ahead();
        auto structural = store.transaction(sqlite::TransactionMode::Immediate);
        if (!structural) return Ok{};
        QUILLORA_TRY(const auto device, store.sync_device_id());
        if (!device) return structural->commit();
        QUILLORA_TRY(more,
                     store.structural_backfill_step(sync_pass::structural_backfill_step_rows));
        QUILLORA_CHECK(store.backfill_show_settings());
        QUILLORA_CHECK(structural->commit());
        // The steps' operations are folded into the row between steps, the row written out
        // before the write lock is taken, rather than by a step that passes the bound.
        fold_tail(store);
    }
    for (int batch = 0; batch < kPlayedBackfillBatches; ++batch) {
        (void)store.read_sync_state_ahead();
        QUILLORA_TRY(const bool more, played_backfill_batch(store));
        if (!more) break;
        fold_tail(store);
    }
    return Ok{};
}

}  // namespace

SyncReport Store::sync_once(const std::optional<std::string>& server, TokenStore& tokens,
                            const fs::path& database) {
    SyncReport report;
    // A failure is dropped: the same episodes are tried again by the next pass.
    (void)played_backfill(*this);
    fold_tail(*this);
    report.played_backfill_pending = played_backfill_pending().value_or(true);

    auto plan = prepare_sync(server, tokens, database);
    if (!plan) {
        SyncError failure = std::move(plan).error();
        if (failure.kind == SyncErrorKind::SignedOut) (void)tokens.remove(database);
        auto recorded = record_sync_failure(failure);
        report.error = recorded ? std::move(*recorded) : std::move(failure);
        return report;
    }
    report = apply_sync(std::move(*plan).execute(), tokens, database, std::move(report));
    // A library put back from an older copy took the server's state and recorded again the changes
    // the server lacks; the pass that says they are sent again sends them, by a second exchange,
    // rather than leaving them for the next pass. Its report keeps that line; a failure of the
    // second exchange is reported instead.
    if (!report.recorded_again || pending_operation_count().value_or(0) == 0) {
        return report;
    }
    auto again = prepare_sync(server, tokens, database);
    if (!again) return report;
    SyncReport sent = apply_sync(std::move(*again).execute(), tokens, database, SyncReport{});
    if (sent.error) return sent;
    report.acknowledged += sent.acknowledged;
    report.pulled += sent.pulled;
    report.applied += sent.applied;
    report.pending += sent.pending;
    report.skipped += sent.skipped;
    return report;
}

}  // namespace quillora::core
