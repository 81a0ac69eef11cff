#pragma once

// Finds a listening session's pending checkpoint operation in the outbox: the latest operation,
// not yet taken by a sync pass, that is a checkpoint of the same episode and session.
//
// The audio thread saves a checkpoint every few seconds, and the outbox may hold thousands of
// operations between two sync passes, so reading it whole on every save is too slow. The index
// remembers the checkpoint operations of the rows it has read, by episode and session, and reads
// only the rows added since. A remembered row is read again before it is used: rows are deleted
// when acknowledged and taken by passes, while an operation's episode and session never change.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::core::listening {

struct PendingCheckpoint {
    std::int64_t seq = 0;
    sync::Op op;
};

class CheckpointIndex {
  public:
    // The session's pending operation among `device`'s outbox operations after `handed`. Rows
    // that do not read as operations are passed over.
    base::Result<std::optional<PendingCheckpoint>> find(sqlite::Connection& db,
                                                        std::string_view device,
                                                        std::int64_t handed,
                                                        const sync::OpKind::Checkpoint& checkpoint);

  private:
    using Key = std::pair<sync::EpisodeKey, std::string>;  // episode, session

    // Reads the outbox rows after the last one read (and after `handed`).
    base::Status read_new_rows(sqlite::Connection& db, std::int64_t handed);
    // Forgets the rows up to `handed`: they can never be amended again.
    void forget_taken(std::int64_t handed);

    std::string device_;
    std::int64_t read_up_to_ = 0;
    std::int64_t forgotten_up_to_ = 0;
    std::map<Key, std::vector<std::int64_t>> seqs_;  // ascending
};

}  // namespace quillora::core::listening
