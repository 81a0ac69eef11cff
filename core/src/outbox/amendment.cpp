/*
 * Recognises and makes the in-place change of a waiting checkpoint operation; both functions work
 * on copies and store nothing.
 */
#include "outbox/amendment.hpp"

#include "quillora/base/uuid.hpp"

namespace quillora::core::outbox {

bool is_amendment(const sync::Op& before, const sync::Op& now) {
    const auto* checkpoint = std::get_if<sync::OpKind::Checkpoint>(&now.kind.change);
    if (!checkpoint || !std::holds_alternative<sync::OpKind::Checkpoint>(before.kind.change)) {
        return false;
    }
    // Carrying the four changeable values over to a copy and comparing whole operations means that
    // a difference in any other compared field gives false.
    sync::Op amended = before;
    auto& changed = std::get<sync::OpKind::Checkpoint>(amended.kind.change);
    changed.position_ms = checkpoint->position_ms;
    changed.speed = checkpoint->speed;
    amended.wall_time_ms = now.wall_time_ms;
    amended.id = now.id;
    return amended == now;
}

sync::Op amended_checkpoint(sync::Op op, std::uint64_t position_ms, double speed,
                            std::uint64_t wall_time_ms) {
    // `op` must hold a checkpoint: std::get throws for any other kind.
    auto& checkpoint = std::get<sync::OpKind::Checkpoint>(op.kind.change);
    checkpoint.position_ms = position_ms;
    checkpoint.speed = speed;
    op.wall_time_ms = wall_time_ms;
    op.id = base::new_uuid_v4();
    return op;
}

}  // namespace quillora::core::outbox
