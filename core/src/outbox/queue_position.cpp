#include <algorithm>

#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

Result<sync::Position> sync_queue_position(const sync::State& state,
                                           const std::optional<sync::Dot>& anchor,
                                           const std::optional<sync::Dot>& moving,
                                           std::string_view device) {
    std::vector<sync::QueueEntry> entries = state.queue_entries();
    if (moving) {
        std::erase_if(entries,
                      [&](const sync::QueueEntry& entry) { return entry.entry == *moving; });
    }
    if (!anchor) {
        const sync::Position* right = entries.empty() ? nullptr : &entries.front().position;
        return sync::Position::between(nullptr, right, device);
    }
    const auto left = std::find_if(entries.begin(), entries.end(),
                                   [&](const auto& entry) { return entry.entry == *anchor; });
    if (left == entries.end()) return Error("queue anchor is not in the sync queue");
    // Entries that share the anchor's place (made on other devices) are passed over.
    const auto right = std::find_if(std::next(left), entries.end(), [&](const auto& entry) {
        return entry.position > left->position;
    });
    return sync::Position::between(&left->position,
                                   right == entries.end() ? nullptr : &right->position, device);
}

Status record_queue_move(Store& store, const sync::Dot& entry,
                         const std::optional<sync::Dot>& anchor) {
    QUILLORA_TRY(const auto recorded,
                 store.record_operation_with(
                     [&](const sync::State& state,
                         const std::string& device) -> Result<std::optional<sync::OpKind>> {
                         QUILLORA_TRY(sync::Position position,
                                      sync_queue_position(state, anchor, entry, device));
                         return std::optional<sync::OpKind>(
                             sync::OpKind{sync::OpKind::QueueMove{entry, std::move(position)}});
                     }));
    (void)recorded;  // none while sync is off
    return Ok{};
}

}  // namespace quillora::core
