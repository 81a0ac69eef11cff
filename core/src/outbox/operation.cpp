/*
 * Builds new outbox operations from the merged state and the system clock.
 */
#include <chrono>

#include "quillora/base/uuid.hpp"
#include "quillora/core/outbox/outbox.hpp"

namespace quillora::core {

std::uint64_t wall_time_ms() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

sync::Op new_operation(const sync::State& state, std::string_view device, sync::OpKind kind) {
    sync::Op op;
    op.schema_version = sync::Op::current_schema_version;
    op.id = base::new_uuid_v4();
    op.device = std::string(device);
    // If the state has seen 4 from this device, the operation gets 5, while its context still says
    // 4.
    op.seq = state.version.get(device) + 1;
    op.context = state.version;
    op.wall_time_ms = wall_time_ms();
    op.kind = std::move(kind);
    return op;
}

}  // namespace quillora::core
