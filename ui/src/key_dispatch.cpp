// Keyboard routing through the current frame: the focus path, key bindings by key context,
// actions that handlers may decline, key-down listeners, typed text for the focused text-input
// handler, and moving focus between tab stops.

#include <algorithm>

#include "quillora/ui/window.hpp"
#include "window_input.hpp"

namespace quillora::ui {

// With nothing focused, or a focused handle that no element of this frame tracks, the path is
// entry 0 alone, so that entry still receives keys. An empty index gives an empty path.
std::vector<std::uint32_t> Window::focus_path_entries() const {
    const detail::FrameIndex& index = input_->index;
    if (index.entries.empty()) return {};
    if (input_->focused) {
        if (const auto at = index.tracking(input_->focused->id())) return index.path_to_root(*at);
    }
    return {0};
}

std::vector<const Element*> Window::focus_path() const {
    std::vector<const Element*> path;
    for (const std::uint32_t i : focus_path_entries())
        path.push_back(input_->index.entries[i].element);
    return path;
}

// Offers the key in three stages, each reached only if the one before did not handle it: bound
// actions, key-down listeners, then typed text. The path holds positions in the frame index, so it
// is read after current_frame().
bool Window::dispatch_key_down(const KeyDownEvent& event) {
    current_frame();
    detail::DispatchScope scope(*input_);
    dismiss_tooltip();
    const std::vector<std::uint32_t> path = focus_path_entries();

    std::vector<std::string_view> contexts;
    for (const std::uint32_t i : path) {
        const KeyHandling* keys = input_->index.entries[i].element->key_handling();
        if (keys && !keys->context.empty()) contexts.push_back(keys->context);
    }
    // A match whose action finds no listener, or only listeners that decline, gives way to the
    // next match and finally to the key-down listeners.
    for (const KeyBinding* binding : platform_->keymap().match(event.keystroke, contexts)) {
        if (dispatch_action_along(path, Action(binding->action))) return true;
    }

    EventContext cx(*this);
    for (const std::uint32_t i : path) {
        const Listeners* l = input_->index.entries[i].element->listeners();
        if (!l) continue;
        for (const KeyDownListener& listener : l->key_down) {
            // Unlike an action listener, a key-down listener lets the key go on by default; it
            // must stop propagation to claim it, which also keeps the text from being typed.
            listener(event, cx);
            if (cx.propagation_stopped()) return true;
        }
    }

    const Keystroke& k = event.keystroke;
    // Shift is not tested here, so a shifted letter still counts as text, while control, alt and
    // platform combinations do not.
    if (!k.text || k.text->empty() || k.modifiers.control || k.modifiers.alt ||
        k.modifiers.platform) {
        return false;
    }
    return insert_text(*k.text);
}

bool Window::dispatch_action(const Action& action) {
    current_frame();
    detail::DispatchScope scope(*input_);
    return dispatch_action_along(focus_path_entries(), action);
}

bool Window::dispatch_action_along(const std::vector<std::uint32_t>& path, const Action& action) {
    EventContext cx(*this);
    for (const std::uint32_t i : path) {
        const Listeners* l = input_->index.entries[i].element->listeners();
        if (!l) continue;
        for (const auto& [name, listener] : l->actions) {
            if (name != action.name()) continue;
            // Handled unless the listener declines with `propagate`.
            cx.stop_propagation();
            // A decline undoes the stopped state, so it is set again before every call; otherwise
            // one decline would make later listeners look as if they had declined too.
            listener(action, cx);
            if (cx.propagation_stopped()) return true;
        }
    }
    return false;
}

bool Window::insert_text(std::string_view text) {
    const auto input = focused_input();
    if (!input) return false;
    input->handler->replace_text_in_range(std::nullopt, text);
    return true;
}

// Finds the text input whose focus handle equals the focused one; the first match wins. Entries
// listed in index.inputs must have key handling and an input focus, as both are dereferenced
// unchecked. The returned handler pointer does not own the handler.
std::optional<Window::FocusedInput> Window::focused_input() const {
    if (!input_->focused) return std::nullopt;
    for (const std::uint32_t i : input_->index.inputs) {
        const Element* element = input_->index.entries[i].element;
        const KeyHandling* keys = element->key_handling();
        if (*keys->input_focus == *input_->focused) {
            return FocusedInput{keys->input.get(), element->bounds()};
        }
    }
    return std::nullopt;
}

void Window::focus(const FocusHandle& handle) {
    if (input_->focused == handle) return;
    // Must come before the focus changes, since end_composition() finds the field through the
    // handle that is still focused.
    end_composition();
    input_->focused = handle;
    request_render();
}

void Window::blur() {
    if (!input_->focused) return;
    // The old handle is still needed here to find the field, so the reset follows.
    end_composition();
    input_->focused.reset();
    request_render();
}

// A composition in the field that loses focus ends there, its text kept.
void Window::end_composition() {
    const auto input = focused_input();
    if (input && input->handler->marked_text_range()) input->handler->unmark_text();
}

std::optional<FocusHandle> Window::focused() const {
    return input_->focused;
}

bool Window::is_focused(const FocusHandle& handle) const {
    return input_->focused == handle;
}

// True for the focused element's own handle as well as for those on its path to the root. False
// when no element in the index tracks the focused handle, even if that is the handle asked about.
bool Window::contains_focused(const FocusHandle& handle) const {
    if (!input_->focused) return false;
    const auto at = input_->index.tracking(input_->focused->id());
    if (!at) return false;
    for (const std::uint32_t i : input_->index.path_to_root(*at)) {
        const KeyHandling* keys = input_->index.entries[i].element->key_handling();
        if (keys && keys->focus == handle) return true;
    }
    return false;
}

void Window::focus_next() {
    move_focus(true);
}

void Window::focus_previous() {
    move_focus(false);
}

void Window::move_focus(bool forward) {
    std::vector<const FocusHandle*> stops;
    for (const std::uint32_t i : input_->index.focusing) {
        const FocusHandle& handle = *input_->index.entries[i].element->key_handling()->focus;
        if (handle.is_tab_stop()) stops.push_back(&handle);
    }
    if (stops.empty()) return;
    // The stable sort keeps stops with equal tab indices in the order of index.focusing.
    std::stable_sort(stops.begin(), stops.end(), [](const FocusHandle* a, const FocusHandle* b) {
        return a->tab_index() < b->tab_index();
    });
    const auto current = std::find_if(stops.begin(), stops.end(),
                                      [&](const FocusHandle* h) { return input_->focused == *h; });
    const auto n = static_cast<std::ptrdiff_t>(stops.size());
    // Used when the focused handle is not among the stops: forward starts at the first, backward
    // at the last.
    std::ptrdiff_t next = forward ? 0 : n - 1;
    if (current != stops.end()) {
        // Adding n - 1 steps back without going negative. With three stops, forward from 2 gives 3
        // % 3 = 0 and backward from 0 gives 2 % 3 = 2.
        next = ((current - stops.begin()) + (forward ? 1 : n - 1)) % n;
    }
    focus(*stops[static_cast<std::size_t>(next)]);
}

}  // namespace quillora::ui
