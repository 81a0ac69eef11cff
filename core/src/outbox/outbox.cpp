/*
 * Counts the operations waiting in the outbox table, taking a missing result row as zero.
 */
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {

Result<std::uint64_t> Store::pending_operation_count() {
    QUILLORA_TRY(auto count, query_first<int64_t>(connection_, "SELECT count(*) FROM sync_outbox"));
    return static_cast<std::uint64_t>(count.value_or(0));
}

}  // namespace quillora::core
