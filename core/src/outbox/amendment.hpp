#pragma once

// The one change made to an outbox operation in place: a listening checkpoint that another save
// of its session folds into while it waits unsent. The folded operation takes a new id, so that
// it is never taken for the operation first written under its number, which a copy of this
// library may have sent meanwhile: a server refuses it as another operation under a used number
// rather than acknowledging it as a resend.

#include "quillora/sync/op.hpp"

namespace quillora::core::outbox {

// Whether `now` is `before` with only the id, position, speed and wall time of its checkpoint
// changed: the same session's checkpoint, saved again.
bool is_amendment(const sync::Op& before, const sync::Op& now);

// `op`, a checkpoint, with the position and speed of a later save of its session, at the wall
// time `wall_time_ms`, under a new id.
sync::Op amended_checkpoint(sync::Op op, std::uint64_t position_ms, double speed,
                            std::uint64_t wall_time_ms);

}  // namespace quillora::core::outbox
