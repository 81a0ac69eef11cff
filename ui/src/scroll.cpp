/*
 * Keeps a scroll position and one pending scroll request in heap state behind a shared pointer.
 * Offsets are stored as given, without limiting them to max_offset.
 */
#include "quillora/ui/scroll.hpp"

#include <utility>

namespace quillora::ui {

ScrollHandle::ScrollHandle() : state_(std::make_shared<State>()) {}

Point ScrollHandle::offset() const {
    return state_->offset;
}

void ScrollHandle::set_offset(Point offset) {
    state_->offset = offset;
}

Point ScrollHandle::max_offset() const {
    return state_->max_offset;
}

Bounds ScrollHandle::bounds() const {
    return state_->bounds;
}

// Clears a pending child request, as scroll_to_child clears a pending item, so the latest call
// wins.
void ScrollHandle::scroll_to_item(std::size_t index, ScrollStrategy strategy) {
    state_->pending_item = index;
    state_->pending_child_id.reset();
    state_->pending_strategy = strategy;
}

void ScrollHandle::scroll_to_child(std::string id, ScrollStrategy strategy) {
    state_->pending_item.reset();
    state_->pending_child_id = std::move(id);
    state_->pending_strategy = strategy;
}

}  // namespace quillora::ui
