#include "quillora/ui/scroll.hpp"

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

void ScrollHandle::scroll_to_item(std::size_t index, ScrollStrategy strategy) {
    state_->pending_item = index;
    state_->pending_strategy = strategy;
}

}  // namespace quillora::ui
