// Routing of mouse events through the current frame: hit testing in paint order, bubbling with
// stop-propagation, clicks and clickable text ranges matched across frames by element key,
// release-outside listeners, hover listeners and wheel scrolling.

#include <algorithm>
#include <cmath>

#include "quillora/ui/window.hpp"
#include "window_input.hpp"

namespace quillora::ui {

namespace {

std::size_t slot(MouseButton button) {
    return static_cast<std::size_t>(button);
}

bool contains(const std::vector<std::uint64_t>& keys, std::uint64_t key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Calls the listeners of one button until one stops propagation; returns whether one did.
template <typename Event, typename Listener>
bool call_for_button(const std::vector<std::pair<MouseButton, Listener>>& listeners,
                     const Event& event, EventContext& cx) {
    for (const auto& [button, listener] : listeners) {
        if (button != event.button) continue;
        listener(event, cx);
        if (cx.propagation_stopped()) return true;
    }
    return false;
}

template <typename Event, typename Listener>
bool call_all(const std::vector<Listener>& listeners, const Event& event, EventContext& cx) {
    for (const auto& listener : listeners) {
        listener(event, cx);
        if (cx.propagation_stopped()) return true;
    }
    return false;
}

}  // namespace

bool Window::move_pointer(Point position) {
    const bool inside = Bounds{0, 0, viewport_.width, viewport_.height}.contains(position);
    const bool hover_changed = set_mouse_position(inside ? std::optional(position) : std::nullopt);
    fire_hover_listeners();
    return hover_changed;
}

void Window::dispatch_mouse_down(const MouseDownEvent& event) {
    frame();
    detail::DispatchScope scope(*input_);
    move_pointer(event.position);
    dismiss_tooltip();
    detail::PendingPress press{event, {}, {}};
    EventContext cx(*this);
    for (const std::uint32_t i : input_->index.hits(event.position)) {
        const auto& entry = input_->index.entries[i];
        const Listeners* l = entry.element->listeners();
        if (!l) continue;
        // Recorded before the element's own listeners run: an element that stops the press
        // still gets its click; the elements further out do not.
        if (event.button == MouseButton::Left) {
            if (!l->click.empty()) press.clickable.push_back(entry.key);
            if (l->range_click) {
                if (const auto at = entry.element->text_index_at(event.position)) {
                    press.text_indexes.emplace_back(entry.key, *at);
                }
            }
        }
        if (call_for_button(l->mouse_down, event, cx)) break;
    }
    input_->presses[slot(event.button)] = std::move(press);
}

void Window::dispatch_mouse_up(const MouseUpEvent& event) {
    frame();
    detail::DispatchScope scope(*input_);
    move_pointer(event.position);
    const std::optional<detail::PendingPress> press =
        std::exchange(input_->presses[slot(event.button)], std::nullopt);
    const std::vector<std::uint32_t> hits = input_->index.hits(event.position);

    // Release-outside listeners hear of every release away from their element, each on its own:
    // one of them cannot keep the news from another.
    const auto& entries = input_->index.entries;
    std::vector<bool> hit(entries.size(), false);
    for (const std::uint32_t i : hits)
        hit[i] = true;
    for (std::size_t i = entries.size(); i-- > 0;) {
        const Listeners* l = entries[i].element->listeners();
        if (hit[i] || !l) continue;
        for (const auto& [button, listener] : l->mouse_up_outside) {
            EventContext outside(*this);
            if (button == event.button) listener(event, outside);
        }
    }

    EventContext cx(*this);
    for (const std::uint32_t i : hits) {
        const auto& entry = entries[i];
        const Listeners* l = entry.element->listeners();
        if (!l) continue;
        if (call_for_button(l->mouse_up, event, cx)) return;
        if (!press || event.button != MouseButton::Left) continue;
        if (contains(press->clickable, entry.key)) {
            const ClickEvent click{press->event, event};
            if (call_all(l->click, click, cx)) return;
        }
        if (!l->range_click) continue;
        const auto pressed = std::find_if(press->text_indexes.begin(), press->text_indexes.end(),
                                          [&](const auto& p) { return p.first == entry.key; });
        const auto released = entry.element->text_index_at(event.position);
        if (pressed == press->text_indexes.end() || !released) continue;
        for (std::size_t r = 0; r < l->click_ranges.size(); ++r) {
            const TextRange& range = l->click_ranges[r];
            if (!range.contains(pressed->second) || !range.contains(*released)) continue;
            l->range_click(r, cx);
            if (cx.propagation_stopped()) return;
        }
    }
}

bool Window::click_element(const Element& element) {
    frame();
    const auto& entries = input_->index.entries;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const auto& entry) { return entry.element == &element; });
    if (found == entries.end()) return false;
    detail::DispatchScope scope(*input_);
    const std::vector<std::uint32_t> path =
        input_->index.path_to_root(static_cast<std::uint32_t>(found - entries.begin()));
    const Bounds b = element.visible_bounds().width > 0 && element.visible_bounds().height > 0
                         ? element.visible_bounds()
                         : element.bounds();
    const Point centre{b.x + b.width / 2, b.y + b.height / 2};
    const MouseDownEvent down{centre, MouseButton::Left, 1, {}};
    const MouseUpEvent up{centre, MouseButton::Left, 1, {}};
    // As a real press: an element that stops the press still gets its click, the elements
    // further out do not.
    std::vector<std::uint32_t> clickable;
    EventContext press(*this);
    for (const std::uint32_t i : path) {
        const Listeners* l = entries[i].element->listeners();
        if (!l) continue;
        if (!l->click.empty()) clickable.push_back(i);
        if (call_for_button(l->mouse_down, down, press)) break;
    }
    EventContext release(*this);
    for (const std::uint32_t i : path) {
        const Listeners* l = entries[i].element->listeners();
        if (!l) continue;
        if (call_for_button(l->mouse_up, up, release)) break;
        if (std::find(clickable.begin(), clickable.end(), i) != clickable.end() &&
            call_all(l->click, ClickEvent{down, up}, release)) {
            break;
        }
    }
    return true;
}

bool Window::dispatch_mouse_move(const MouseMoveEvent& event) {
    frame();
    detail::DispatchScope scope(*input_);
    const bool hover_changed = move_pointer(event.position);
    EventContext cx(*this);
    for (const std::uint32_t i : input_->index.hits(event.position)) {
        const Listeners* l = input_->index.entries[i].element->listeners();
        if (l && call_all(l->mouse_move, event, cx)) break;
    }
    return hover_changed;
}

bool Window::dispatch_mouse_exit() {
    frame();
    detail::DispatchScope scope(*input_);
    const bool hover_changed = set_mouse_position(std::nullopt);
    fire_hover_listeners();
    return hover_changed;
}

void Window::fire_hover_listeners() {
    std::unordered_set<std::uint64_t> now;
    std::vector<std::pair<const Element*, bool>> changes;
    for (const auto& entry : input_->index.entries) {
        const Listeners* l = entry.element->listeners();
        if (!l || l->hover.empty()) continue;
        const bool hovered = entry.element->is_hovered();
        if (hovered) now.insert(entry.key);
        if (hovered != input_->hovered.contains(entry.key)) {
            changes.emplace_back(entry.element, hovered);
        }
    }
    input_->hovered = std::move(now);
    for (const auto& [element, hovered] : changes) {
        for (const HoverListener& listener : element->listeners()->hover)
            listener(hovered);
    }
}

namespace {

// Where a wheel turn of `delta` (positive: towards the top) takes a list that rests on its rows'
// edges. Above its rows (over its header) it moves freely; past them it moves by whole rows: a
// turn of half a row or more by the rows it spans (one at least), a smaller one adding up with
// the next until together they make half a row.
float wheel_by_rows(ScrollHandle::State& scroll, float delta) {
    const float row = scroll.row_step;
    const float from = scroll.rows_from;
    const float at = -scroll.offset.y;
    float move = -delta;
    if (std::abs(move) < row / 2) {
        scroll.wheel_rest += move;
        if (at + scroll.wheel_rest > from && std::abs(scroll.wheel_rest) < row / 2) return -at;
        move = scroll.wheel_rest;
    }
    scroll.wheel_rest = 0;
    float to = at + move;
    if (to > from) {
        // The nearest edge, and one row on at least.
        const float here = (at - from) / row;
        float rows = std::round((to - from) / row);
        rows = move > 0 ? std::max(rows, std::floor(here + 1e-3f) + 1)
                        : std::min(rows, std::ceil(here - 1e-3f) - 1);
        to = from + row * std::max(rows, 0.0f);
    }
    return -std::clamp(to, 0.0f, scroll.max_offset.y);
}

}  // namespace

void Window::dispatch_scroll_wheel(const ScrollWheelEvent& event) {
    frame();
    detail::DispatchScope scope(*input_);
    dismiss_tooltip();
    EventContext cx(*this);
    for (const std::uint32_t i : input_->index.hits(event.position)) {
        const auto& entry = input_->index.entries[i];
        const Listeners* l = entry.element->listeners();
        if (l && call_all(l->scroll_wheel, event, cx)) return;
        // Scrolling is the default action: the innermost container that can still move in that
        // direction takes the wheel.
        ScrollHandle::State* scroll = entry.scroll;
        if (!scroll || cx.default_prevented() ||
            entry.element->style().overflow_y != Overflow::Scroll) {
            continue;
        }
        if (scroll->row_step > 0) {
            // A list that rests on its rows' edges: at its end the wheel goes on outwards.
            const bool down = event.delta.y < 0;
            if (down ? -scroll->offset.y >= scroll->max_offset.y : scroll->offset.y >= 0) {
                continue;
            }
            const float offset = wheel_by_rows(*scroll, event.delta.y);
            if (offset != scroll->offset.y) {
                scroll->offset.y = offset;
                request_render();
            }
            return;
        }
        const float offset =
            std::clamp(scroll->offset.y + event.delta.y, -scroll->max_offset.y, 0.0f);
        if (offset == scroll->offset.y) continue;
        scroll->offset.y = offset;
        request_render();
        return;
    }
}

}  // namespace quillora::ui
