/*
 * Hands out focus handles that keep their id and tab settings behind a shared pointer, so handles
 * sharing it see the same settings. Focus itself is held by the window, to which those calls are
 * passed on.
 */
#include "quillora/ui/focus.hpp"

#include <atomic>

#include "quillora/ui/window.hpp"

namespace quillora::ui {

struct FocusHandle::State {
    std::uint64_t id;
    bool tab_stop = false;
    int tab_index = 0;
};

namespace {
// Atomic, so handles made on different threads get different ids; counting starts at 1.
std::atomic<std::uint64_t> next_focus_id{1};
}

FocusHandle::FocusHandle() : state_(std::make_shared<State>(State{next_focus_id++})) {}

std::uint64_t FocusHandle::id() const {
    return state_->id;
}

void FocusHandle::set_tab_stop(bool tab_stop) {
    state_->tab_stop = tab_stop;
}

bool FocusHandle::is_tab_stop() const {
    return state_->tab_stop;
}

void FocusHandle::set_tab_index(int index) {
    state_->tab_index = index;
}

int FocusHandle::tab_index() const {
    return state_->tab_index;
}

void FocusHandle::focus(Window& window) const {
    window.focus(*this);
}

bool FocusHandle::is_focused(const Window& window) const {
    return window.is_focused(*this);
}

bool FocusHandle::contains_focused(const Window& window) const {
    return window.contains_focused(*this);
}

}  // namespace quillora::ui
