#pragma once

// Which outbox operations a sync pass has taken for sending. An operation taken may already be on
// its way to the server, and its row is deleted when the server acknowledges it, so it must not be
// rewritten any more: a change made after it was taken is recorded as a new operation.

#include <cstdint>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core {
class Store;
}

namespace quillora::core::outbox {

// Records that the enrolled device's outbox operations up to `seq` were handed to a pass. The mark
// only rises; it is kept with the device id, so that a new device identity starts unmarked.
base::Status mark_handed(Store& store, std::int64_t seq);

// The highest sequence number of `device`'s operations handed to a pass: 0 when none was, the
// largest value when the mark cannot be read (then nothing counts as untaken).
base::Result<std::int64_t> handed_seq(Store& store, std::string_view device);

}  // namespace quillora::core::outbox
