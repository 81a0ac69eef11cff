#pragma once

// What a snapshot ended of the shows: a library that catches up through a snapshot sees none of the
// unsubscribes it missed, only the state they left behind.

#include <vector>

#include "quillora/sync/state.hpp"

namespace quillora::core {

// An Unsubscribe operation for every show that `after` (the state a snapshot brings) holds as
// unsubscribed and not subscribed again, and for every show whose unsubscribe `after` holds and
// `before` (the state the library held) had not seen: given to Store::apply_remote_state with
// `after`, the first are removed from the library and the others, subscribed again since, start
// over as on the device that removed and added them.
std::vector<sync::Op> snapshot_unsubscribes(const sync::State& before, const sync::State& after);

}  // namespace quillora::core
