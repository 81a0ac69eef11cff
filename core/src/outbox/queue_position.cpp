#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

Result<sync::Position> sync_queue_position(const sync::State& state,
                                           const std::optional<sync::Dot>& anchor,
                                           const std::optional<sync::Dot>& moving,
                                           std::string_view device) {
    // Only the anchor and the smallest place above it matter: one pass over the entries finds
    // them, where putting the whole queue in order would copy and sort every entry.
    const auto& entries = state.queue_state.entries;
    const auto counts = [&](const sync::Dot& dot) { return !moving || dot != *moving; };
    const sync::Position* left = nullptr;
    if (anchor) {
        const auto found = entries.find(*anchor);
        if (found == entries.end() || !counts(found->first)) {
            return Error("queue anchor is not in the sync queue");
        }
        left = &found->second.position.value;
    }
    // The smallest place above the anchor's (without one: the smallest of all); entries that
    // share the anchor's place (made on other devices) are passed over.
    const sync::Position* right = nullptr;
    for (const auto& [dot, entry] : entries) {
        const sync::Position& place = entry.position.value;
        if (!counts(dot) || (left && !(*left < place))) continue;
        if (!right || place < *right) right = &place;
    }
    return sync::Position::between(left, right, device);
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
