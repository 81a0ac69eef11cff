#include <limits>

#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {

Result<std::uint64_t> Store::mark_operations_acked(std::uint64_t acked_seq) {
    // Stored sequence numbers are signed 64-bit integers; a larger acknowledgement covers them all.
    const auto bound = static_cast<int64_t>(
        std::min<std::uint64_t>(acked_seq, std::numeric_limits<int64_t>::max()));
    QUILLORA_CHECK(connection_.execute("DELETE FROM sync_outbox WHERE seq <= ?1", bound));
    return static_cast<std::uint64_t>(connection_.changes());
}

Result<std::uint64_t> Store::pending_operation_count() {
    QUILLORA_TRY(auto count, query_first<int64_t>(connection_, "SELECT count(*) FROM sync_outbox"));
    return static_cast<std::uint64_t>(count.value_or(0));
}

}  // namespace quillora::core
