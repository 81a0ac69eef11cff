/*
 * Finds the outbox operation that already holds a checkpoint of the same episode and session,
 * without parsing the whole outbox each time. It remembers the sequence numbers of checkpoint
 * operations per episode and session, and find() first drops those handed on, then reads the rows
 * added since, then looks up the key. The remembered numbers are only hints: the row itself is
 * read again before it is returned.
 */
#include "listening/checkpoint_index.hpp"

#include <algorithm>

#include "quillora/sync/op_json.hpp"
#include "store/query.hpp"

namespace quillora::core::listening {
namespace {

const sync::OpKind::Checkpoint* checkpoint_of(const sync::Op& op) {
    return std::get_if<sync::OpKind::Checkpoint>(&op.kind.change);
}

}  // namespace

base::Result<std::optional<PendingCheckpoint>> CheckpointIndex::find(
    sqlite::Connection& db, std::string_view device, std::int64_t handed,
    const sync::OpKind::Checkpoint& checkpoint) {
    // Another device identity, or a mark that went back (it had not read), starts afresh.
    if (device_ != device || handed < forgotten_up_to_) {
        *this = CheckpointIndex{};
        // Numbers up to the old mark were erased, so after a lower mark only a full reread can
        // bring them back.
        device_ = std::string(device);
    }
    forget_taken(handed);
    QUILLORA_CHECK(read_new_rows(db, handed));

    const auto found = seqs_.find(Key{checkpoint.episode, checkpoint.session});
    if (found == seqs_.end()) return std::optional<PendingCheckpoint>();
    // The session's latest operation: an earlier one that something newer has passed stays as
    // it is, and the saves after that fold into the one recorded since.
    std::vector<std::int64_t>& seqs = found->second;
    // Goes from the newest number down, dropping those whose row is gone, unreadable or of another
    // key. With 12, 15 and 19 remembered and row 19 gone, 15 is tried next.
    while (!seqs.empty()) {
        const std::int64_t seq = seqs.back();
        QUILLORA_TRY(
            const auto text,
            query_first<std::string>(db, "SELECT op_json FROM sync_outbox WHERE seq = ?1", seq));
        auto op = text ? sync::read_op_json(*text) : base::Result<sync::Op>(base::Error("gone"));
        const auto* pending = op ? checkpoint_of(*op) : nullptr;
        if (pending && pending->episode == checkpoint.episode &&
            pending->session == checkpoint.session) {
            return std::optional<PendingCheckpoint>({seq, std::move(*op)});
        }
        seqs.pop_back();  // acknowledged meanwhile
    }
    seqs_.erase(found);
    return std::optional<PendingCheckpoint>();
}

base::Status CheckpointIndex::read_new_rows(sqlite::Connection& db, std::int64_t handed) {
    // Only checkpoint operations are read in full.
    QUILLORA_TRY(auto query, db.prepare("SELECT seq, CASE WHEN op_json LIKE '%checkpoint%' "
                                        "THEN op_json END FROM sync_outbox "
                                        "WHERE seq > ?1 ORDER BY seq"));
    // Rows already handed on are skipped even if never read: having read up to 40 with a mark of
    // 55, it goes on after 55.
    QUILLORA_CHECK(query.bind_all(std::max(read_up_to_, handed)));
    while (true) {
        QUILLORA_TRY(const bool row, query.step());
        if (!row) return base::Ok{};
        // Moved on before the row is judged, so that rows of other kinds or unreadable ones are
        // not read again.
        QUILLORA_TRY(read_up_to_, query.get<int64_t>(0));
        QUILLORA_TRY(const auto text, query.get<std::optional<std::string>>(1));
        if (!text) continue;
        const auto op = sync::read_op_json(*text);
        if (!op) continue;
        // The LIKE test may let through other operations that merely contain the word; the parsed
        // kind decides.
        if (const auto* checkpoint = checkpoint_of(*op)) {
            // Rows come in ascending order, which keeps each list sorted with its newest number at
            // the back.
            seqs_[Key{checkpoint->episode, checkpoint->session}].push_back(read_up_to_);
        }
    }
}

void CheckpointIndex::forget_taken(std::int64_t handed) {
    if (handed <= forgotten_up_to_) return;
    forgotten_up_to_ = handed;
    for (auto entry = seqs_.begin(); entry != seqs_.end();) {
        std::erase_if(entry->second, [&](std::int64_t seq) { return seq <= handed; });
        entry = entry->second.empty() ? seqs_.erase(entry) : std::next(entry);
    }
}

}  // namespace quillora::core::listening
