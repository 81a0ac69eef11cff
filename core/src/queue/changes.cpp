// The queue's changes. Each runs in one immediate transaction and, with an enrolled sync device,
// records its operation in it, so that the replicated queue follows the local one.

#include "queue/entries.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"
#include "store/access.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using sqlite::Transaction;
using sqlite::TransactionMode;

// Puts the episode at the end of the replicated queue; gives the Dot naming the new replicated
// entry, or none when nothing was recorded: sync is off, the episode has no sync identity, or the
// replicated queue holds the episode already.
Result<std::optional<sync::Dot>> record_queue_add(Store& store, std::string_view episode_id) {
    QUILLORA_TRY(const auto device, store.sync_device_id());
    if (!device) return std::optional<sync::Dot>();
    QUILLORA_TRY(auto key, store.episode_sync_key(episode_id));
    if (!key) return std::optional<sync::Dot>();
    QUILLORA_TRY(const auto recorded,
                 store.record_operation_with(
                     [&](const sync::State& state,
                         const std::string& device) -> Result<std::optional<sync::OpKind>> {
                         // After the greatest replicated place, with nothing to its right.
                         const sync::Position* last = nullptr;
                         for (const auto& [dot, queued] : state.queue_state.entries) {
                             if (queued.episode == *key) return std::optional<sync::OpKind>();
                             if (!last || *last < queued.position.value) {
                                 last = &queued.position.value;
                             }
                         }
                         return std::optional<sync::OpKind>(sync::OpKind{sync::OpKind::QueueAdd{
                             *key, sync::Position::between(last, nullptr, device)}});
                     }));
    if (!recorded) return std::optional<sync::Dot>();
    return std::optional<sync::Dot>(recorded->dot());
}

Status record_queue_remove(Store& store, const sync::Dot& entry) {
    QUILLORA_TRY(const auto recorded,
                 store.record_operation(sync::OpKind{sync::OpKind::QueueRemove{entry}}));
    (void)recorded;  // none while sync is off
    return Ok{};
}

// The replicated entry a local one stands for; none when it has no readable link.
std::optional<sync::Dot> linked_entry(const queue::Entry& entry) {
    return entry.sync_entry ? parse_sync_entry(*entry.sync_entry) : std::nullopt;
}

// Deletes the entry at `index` from the table and from `entries`, recording its removal from the
// replicated queue when it is linked to an entry there. Devices that queued the episode without
// having seen each other's add leave it more than one replicated entry, of which the queue shows
// one; the others are removed too, or the next would take the removed one's place on every
// device while this one no longer shows the episode.
Status delete_entry(Store& store, std::vector<queue::Entry>& entries, std::size_t index) {
    const queue::Entry entry = std::move(entries[index]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(index));
    QUILLORA_CHECK(
        store_connection(store).execute("DELETE FROM queue_entries WHERE id = ?1", entry.id));
    if (const auto dot = linked_entry(entry)) QUILLORA_CHECK(record_queue_remove(store, *dot));
    QUILLORA_TRY(const auto key, store.episode_sync_key(entry.episode_id));
    if (!key) return Ok{};
    for (;;) {
        QUILLORA_TRY(const auto recorded,
                     store.record_operation_with([&](const sync::State& state, const std::string&)
                                                     -> Result<std::optional<sync::OpKind>> {
                         for (const auto& [dot, queued] : state.queue_state.entries) {
                             if (queued.episode == *key) {
                                 return std::optional<sync::OpKind>(
                                     sync::OpKind{sync::OpKind::QueueRemove{dot}});
                             }
                         }
                         return std::optional<sync::OpKind>();
                     }));
        if (!recorded) return Ok{};
    }
}

}  // namespace

Result<std::string> Store::enqueue(std::string_view episode_id) {
    const std::string_view id = base::trim_white_space(episode_id);
    if (id.empty()) return Error("episode ID must not be empty");
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));

    QUILLORA_TRY(auto existing,
                 query_first<std::string>(
                     connection_, "SELECT id FROM queue_entries WHERE episode_id = ?1", id));
    if (existing) {
        QUILLORA_CHECK(ensure_current(id));
        QUILLORA_CHECK(transaction.commit());
        return std::move(*existing);
    }

    QUILLORA_TRY(const auto position,
                 query_first<int64_t>(connection_,
                                      "SELECT COALESCE(MAX(position) + 1, 0) FROM queue_entries"));
    std::string entry_id = base::new_uuid_v4();
    QUILLORA_CHECK(connection_
                       .execute("INSERT INTO queue_entries (id, episode_id, position) "
                                "VALUES (?1, ?2, ?3)",
                                entry_id, id, position.value_or(0))
                       .context("enqueue episode (verify episode exists)"));
    QUILLORA_TRY(const auto added, record_queue_add(*this, id));
    if (added) {
        QUILLORA_CHECK(connection_.execute("UPDATE queue_entries SET sync_entry = ?1 WHERE id = ?2",
                                           sync_entry_text(*added), entry_id));
    }
    // A queued episode belongs to the current ones again.
    QUILLORA_CHECK(ensure_current(id));
    QUILLORA_CHECK(transaction.commit());
    return entry_id;
}

Result<std::optional<RemovedQueueEntry>> Store::remove_from_queue(std::string_view episode_id) {
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    QUILLORA_TRY(auto entries, queue::entries_in_order(connection_));
    const auto index = queue::find_episode(entries, episode_id);
    if (!index) return std::optional<RemovedQueueEntry>();
    RemovedQueueEntry removed{entries[*index].id, entries[*index].episode_id, *index};
    QUILLORA_CHECK(delete_entry(*this, entries, *index));
    QUILLORA_CHECK(queue::renumber(connection_, entries));
    QUILLORA_CHECK(transaction.commit());
    return std::optional<RemovedQueueEntry>(std::move(removed));
}

Result<bool> Store::toggle_queue(std::string_view episode_id) {
    QUILLORA_TRY(const auto removed, remove_from_queue(episode_id));
    if (removed) return false;
    QUILLORA_CHECK(enqueue(episode_id));
    return true;
}

Result<std::optional<Episode>> Store::advance_queue(std::string_view episode_id) {
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    QUILLORA_CHECK(connection_.execute("UPDATE episodes SET played = 1 WHERE id = ?1", episode_id));
    if (connection_.changes() == 0) {
        return Error::format("cannot advance unknown episode {}", episode_id);
    }
    QUILLORA_TRY(auto entries, queue::entries_in_order(connection_));
    QUILLORA_TRY(auto key, episode_sync_key(episode_id));
    if (key) QUILLORA_CHECK(record_played(std::move(*key), true));

    const auto index = queue::find_episode(entries, episode_id);
    std::optional<std::string> next_id;
    if (index) {
        if (*index + 1 < entries.size()) next_id = entries[*index + 1].episode_id;
        QUILLORA_CHECK(delete_entry(*this, entries, *index));
        QUILLORA_CHECK(queue::renumber(connection_, entries));
    }
    std::optional<Episode> next;
    if (next_id) {
        QUILLORA_TRY(next, episode_by_id(*next_id));
    }
    QUILLORA_CHECK(transaction.commit());
    return next;
}

Status Store::reorder_queue(std::string_view episode_id, std::size_t target_index) {
    QUILLORA_TRY(Transaction transaction,
                 Transaction::begin(connection_, TransactionMode::Immediate));
    QUILLORA_TRY(auto entries, queue::entries_in_order(connection_));
    const auto index = queue::find_episode(entries, episode_id);
    if (!index) return Error::format("episode {} is not in the queue", episode_id);
    queue::Entry moved = std::move(entries[*index]);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(*index));

    // A target past the end moves the entry to the end. The entry that will precede it anchors
    // its replicated place.
    const std::size_t target = std::min(target_index, entries.size());
    const std::optional<sync::Dot> anchor =
        target > 0 ? linked_entry(entries[target - 1]) : std::nullopt;
    const std::optional<sync::Dot> dot = linked_entry(moved);
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(target), std::move(moved));
    QUILLORA_CHECK(queue::renumber(connection_, entries));
    if (dot) QUILLORA_CHECK(record_queue_move(*this, *dot, anchor));
    return transaction.commit();
}

}  // namespace quillora::core
