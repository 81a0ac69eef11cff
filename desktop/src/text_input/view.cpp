// The field's element tree, its one shaped line with cursor, selection and composition underline,
// and the mouse gestures.

#include <algorithm>
#include <array>

#include "quillora/desktop/text_input.hpp"
#include "text_input/unicode_text.hpp"

namespace quillora::desktop {

namespace {

// Metric numbers of the field's sizes.
constexpr std::size_t composition_underline_metric = 1;
// Like its neighbours, a number to look up with theme_.metric(), not a width in itself.
constexpr std::size_t cursor_width_metric = 2;
constexpr std::size_t corner_radius_metric = 4;
constexpr std::size_t borderless_padding_y_metric = 7;
constexpr std::size_t text_size_metric = 19;
constexpr std::size_t bordered_padding_x_metric = 36;
constexpr std::size_t bordered_padding_y_metric = 37;
// A size used as it stands, without a lookup in the theme.
constexpr float border_width = 1;

// A secret's characters each show as one bullet (U+2022, three bytes).
constexpr std::string_view bullet = "\u2022";

// The actions in the order the field listens for them.
constexpr std::array<const char*, 22> listened_actions{
    text_input::Backspace,
    text_input::Delete,
    text_input::Left,
    text_input::Right,
    text_input::WordLeft,
    text_input::WordRight,
    text_input::SelectWordLeft,
    text_input::SelectWordRight,
    text_input::DeleteWordLeft,
    text_input::DeleteWordRight,
    text_input::SelectLeft,
    text_input::SelectRight,
    text_input::SelectAll,
    text_input::Home,
    text_input::End,
    text_input::Paste,
    text_input::Cut,
    text_input::Copy,
    text_input::Submit,
    text_input::Cancel,
    text_input::Undo,
    text_input::Redo,
};

}  // namespace

// The string that gets shaped, whose offsets may differ from those of text_; to_display() and
// from_display() convert between them. An empty field shows its placeholder even when masked.
std::string TextInput::display_text() const {
    if (text_.empty()) return placeholder_;
    if (!masked_) return text_;
    std::string bullets;
    // One bullet per character, not per cluster, to agree with the counting in to_display().
    const std::size_t count = unicode_text::chars_before(text_, text_.size());
    bullets.reserve(count * bullet.size());
    for (std::size_t i = 0; i < count; ++i)
        bullets.append(bullet);
    return bullets;
}

// In a masked "a" and U+00E9 (three bytes), offset 3 has two characters before it and becomes 6,
// the end of the second bullet.
std::size_t TextInput::to_display(std::size_t offset) const {
    if (!masked_) return offset;
    return bullet.size() * unicode_text::chars_before(text_, offset);
}

std::size_t TextInput::from_display(std::size_t offset) const {
    // The clamp matters when the field is empty: the shaped line is then the placeholder, whose
    // indexes can exceed the text's length of 0.
    if (!masked_) return std::min(offset, text_.size());
    // The division rounds down, so an index inside a bullet goes to that bullet's start: 4 / 3 is
    // 1, the offset after one character.
    return unicode_text::offset_after_chars(text_, offset / bullet.size());
}

ui::Element TextInput::render(ui::Window& window) {
    const bool focused = focus_handle_.is_focused(window);
    // The handlers hold the field weakly, so the element tree doesn't keep it alive through them,
    // and they do nothing once it is gone. The field must itself be owned by a shared_ptr, or this
    // pointer is empty.
    const std::weak_ptr<TextInput> weak = weak_from_this();
    ui::TextStyle line_style;
    line_style.size = theme_.metric(text_size_metric);

    ui::Element field = ui::div()
                            .key_context(text_input::key_context)
                            .track_focus(focus_handle_)
                            .w_full()
                            .overflow_hidden()
                            .text_size(line_style.size)
                            .text_color(theme_.foreground);
    for (const char* action : listened_actions) {
        field.on_action(action, [weak](const ui::Action& a, ui::EventContext& cx) {
            const auto self = weak.lock();
            // An action that run_action() turns down is passed on, so that handlers further out
            // can take it.
            if (self && !self->run_action(a.name(), cx.window().platform().clipboard())) {
                cx.propagate();
            }
        });
    }
    field.on_mouse_down(ui::MouseButton::Left,
                        [weak](const ui::MouseDownEvent& e, ui::EventContext& cx) {
                            if (const auto self = weak.lock()) self->on_mouse_down(e, cx.window());
                        });
    const auto release = [weak](const ui::MouseUpEvent&, ui::EventContext&) {
        if (const auto self = weak.lock()) self->on_mouse_up();
    };
    field.on_mouse_up(ui::MouseButton::Left, release);
    // A drag may end outside the field; without this handler is_selecting_ would stay set and
    // later moves would go on selecting.
    field.on_mouse_up_outside(ui::MouseButton::Left, release);
    field.on_mouse_move([weak](const ui::MouseMoveEvent& e, ui::EventContext&) {
        if (const auto self = weak.lock()) self->on_mouse_move(e);
    });

    if (borderless_) {
        field.p_y(theme_.metric(borderless_padding_y_metric));
    } else {
        field.p_x(theme_.metric(bordered_padding_x_metric))
            .p_y(theme_.metric(bordered_padding_y_metric))
            .border(border_width)
            .rounded(theme_.metric(corner_radius_metric))
            .bg(theme_.darker_background_alt)
            .border_color(focused ? theme_.focus_ring : theme_.border);
    }

    // The painting runs later with the bounds from layout, while `focused` keeps its value from
    // this render.
    ui::Element line = ui::canvas([weak, focused](const ui::Bounds& bounds, ui::Painter& painter) {
                           if (const auto self = weak.lock()) {
                               self->paint_line(bounds, painter, focused);
                           }
                       })
                           .w_full()
                           .h(line_style.line_height_px());
    // Only the focused field takes platform input. shared_from_this() throws if no shared_ptr owns
    // the field.
    if (focused) line.handle_input(focus_handle_, shared_from_this());
    // A reader hears the field by its placeholder, and its text unless it is secret.
    field.accessible_role(ui::AccessibleRole::EditableText);
    if (ui::accessibility_active()) {
        field.accessible_name(placeholder_).accessible_text(masked_ ? std::string() : text_);
    }
    return std::move(field).child(std::move(line));
}

// Paints back to front: selection, text, cursor. It also leaves the shaped line and its bounds for
// the mouse and platform queries, which therefore answer for what was last painted.
void TextInput::paint_line(const ui::Bounds& bounds, ui::Painter& painter, bool focused) {
    ui::TextStyle style = painter.text_style();
    if (text_.empty()) style.color = theme_.dark_foreground;
    std::vector<ui::TextHighlight> runs;
    // The range is converted because the underline applies to the shown string. The placeholder is
    // never underlined.
    if (marked_range_ && !text_.empty()) {
        const float thickness = theme_.metric(composition_underline_metric);
        runs.push_back(
            ui::highlight(to_display(marked_range_->start), to_display(marked_range_->end))
                .with_underline({thickness, style.color}));
    }
    ui::ShapedLine line = ui::ShapedLine::shape(style, display_text(), std::move(runs));

    const auto x_of = [&](std::size_t offset) {
        // An empty field has its placeholder shaped, but the cursor belongs at the left edge.
        return text_.empty() ? 0.0f : line.x_for_index(to_display(offset));
    };
    // Drawn whether or not the field has focus, unlike the cursor below.
    if (!selected_range_.empty()) {
        const float start = x_of(selected_range_.start), end = x_of(selected_range_.end);
        painter.paint_quad(ui::Quad::filled(
            {bounds.x + start, bounds.y, end - start, bounds.height}, 0, theme_.text_selection));
    }
    line.paint(painter, bounds.origin());
    if (focused && selected_range_.empty()) {
        painter.paint_quad(ui::Quad::filled({bounds.x + x_of(cursor_offset()), bounds.y,
                                             theme_.metric(cursor_width_metric), bounds.height},
                                            0, theme_.accent));
    }
    // Must come after the last use of x_of, which reads `line` by reference.
    last_layout_ = std::move(line);
    last_bounds_ = bounds;
}

// The nearest cluster boundary to the position, the line's end counting as one.
std::size_t TextInput::index_for_x(ui::Point position) const {
    // Before the first paint there is nothing to measure against, so the answer is the start.
    if (text_.empty() || !last_bounds_ || !last_layout_) return 0;
    // Above the line means the start and below it the end, so dragging up or down out of the field
    // selects everything on that side of the anchor.
    if (position.y < last_bounds_->top()) return 0;
    if (position.y > last_bounds_->bottom()) return text_.size();
    return from_display(last_layout_->nearest_index(position.x - last_bounds_->left()));
}

// The run of word characters, or of other characters, around `offset`, cursor at its end.
void TextInput::select_run_at(std::size_t offset) {
    using namespace unicode_text;
    if (text_.empty()) {
        selected_range_ = {0, 0};
        selection_reversed_ = false;
        redraw();
        return;
    }
    offset = std::min(offset, text_.size());
    // At the end of the text no character follows, so the one before decides the kind of run.
    const std::size_t probe = offset == text_.size() ? previous_char(text_, offset) : offset;
    const bool word = is_word_char(char_at(text_, probe));
    std::size_t start = offset, end = offset;
    // Grows both ways while the kind stays the same: in "foo bar", offset 1 gives 0 to 3, offset 3
    // gives just the space, 3 to 4, and offset 7 gives 4 to 7.
    while (start > 0 && is_word_char(char_at(text_, previous_char(text_, start))) == word) {
        start = previous_char(text_, start);
    }
    while (end < text_.size() && is_word_char(char_at(text_, end)) == word) {
        end = next_char(text_, end);
    }
    // A combining mark may be of the other kind than its letter. For "e" with U+0301 the run ends
    // at 1, inside the cluster, and is widened to 3.
    if (!is_cluster_boundary(text_, start)) start = previous_cluster(text_, start);
    if (!is_cluster_boundary(text_, end)) end = next_cluster(text_, end);
    selected_range_ = {start, end};
    selection_reversed_ = false;
    redraw();
}

void TextInput::on_mouse_down(const ui::MouseDownEvent& event, ui::Window& window) {
    focus_handle_.focus(window);
    const std::size_t index = index_for_x(event.position);
    // A double click on a secret takes all of it, since selecting one run would show where its
    // words end.
    if (event.click_count >= 3 || (event.click_count == 2 && masked_)) {
        select_all();
    } else if (event.click_count == 2) {
        select_run_at(index);
    } else {
        // Only a single click starts a drag, so moving the mouse after a double or triple click
        // leaves that selection alone.
        is_selecting_ = true;
        // With shift the anchor stays and the selection extends to the click; without it the click
        // sets a new anchor.
        if (event.modifiers.shift) {
            select_to(index);
        } else {
            move_to(index);
        }
    }
}

void TextInput::on_mouse_move(const ui::MouseMoveEvent& event) {
    if (is_selecting_) select_to(index_for_x(event.position));
}

void TextInput::on_mouse_up() {
    is_selecting_ = false;
}

}  // namespace quillora::desktop
