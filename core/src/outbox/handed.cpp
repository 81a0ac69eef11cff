/*
 * Keeps the handed mark as one sync meta value, a device and sequence number written together as
 * text. One function raises it and the other reads it back for a given device.
 */
#include "outbox/handed.hpp"

#include <limits>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/queue/queue.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core::outbox {

base::Status mark_handed(Store& store, std::int64_t seq) {
    QUILLORA_TRY(const auto device, store.sync_device_id());
    if (!device) return base::Ok{};
    const sync::Dot mark{*device, static_cast<std::uint64_t>(seq)};
    QUILLORA_TRY(const auto text, store.sync_meta_value(sync_meta::outbox_handed));
    // A mark of another device or one that does not read is replaced.
    const auto old = text ? parse_sync_entry(*text) : std::nullopt;
    // With a mark of 7 for this device, a call with 5 changes nothing and a call with 9 stores 9.
    if (old && old->device == mark.device && old->seq >= mark.seq) return base::Ok{};
    return store.set_sync_meta_value(sync_meta::outbox_handed, sync_entry_text(mark));
}

base::Result<std::int64_t> handed_seq(Store& store, std::string_view device) {
    QUILLORA_TRY(const auto text, store.sync_meta_value(sync_meta::outbox_handed));
    if (!text) return std::int64_t{0};
    const auto mark = parse_sync_entry(*text);
    // A number above the signed range counts as unreadable, which also keeps the cast at the end
    // from overflowing.
    if (!mark || mark->seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (mark->device != device) return std::int64_t{0};
    return static_cast<std::int64_t>(mark->seq);
}

}  // namespace quillora::core::outbox
