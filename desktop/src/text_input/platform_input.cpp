// The field's answers to the platform's text-input handler: typed text, input-method
// composition and the queries about ranges and positions, in UTF-16 at the platform's side.

#include <algorithm>

#include "quillora/desktop/text_input.hpp"
#include "text_input/unicode_text.hpp"

namespace quillora::desktop {

// The range stays ordered start to end; the flag beside it tells which end moves when the
// selection grows.
ui::Utf16Selection TextInput::selected_text_range() {
    return {offset_to_utf16(selected_range_), selection_reversed_};
}

std::optional<ui::Utf16Range> TextInput::marked_text_range() {
    if (!marked_range_) return std::nullopt;
    return offset_to_utf16(*marked_range_);
}

// Both ends snap to whole characters, and `adjusted` reports the range really covered: in "a"
// followed by U+1F600, units 1 to 2 become bytes 1 to 5, so `adjusted` is 1 to 3. A masked field
// still fills `adjusted` but hands out no text.
std::string TextInput::text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted) {
    ByteRange bytes = offset_from_utf16(range);
    if (bytes.end < bytes.start) std::swap(bytes.start, bytes.end);
    adjusted = offset_to_utf16(bytes);
    if (masked_) return {};
    return text_.substr(bytes.start, bytes.end - bytes.start);
}

void TextInput::replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range,
                                               std::string_view text,
                                               std::optional<ui::Utf16Range> selected) {
    const std::string inserted = unicode_text::valid_utf8(text);
    const ByteRange edit = edit_range(range);
    // A snapshot is taken only while nothing is marked, so the later updates of one composition
    // add no undo steps of their own.
    if (!marked_range_) push_undo({text_, selected_range_}, edit.start, edit.end, inserted);
    splice(edit, inserted);
    const std::size_t end = edit.start + inserted.size();
    // An empty marked range must not stay behind, since edit_range() would prefer it to the
    // selection.
    if (inserted.empty()) {
        marked_range_.reset();
    } else {
        marked_range_ = ByteRange{edit.start, end};
    }
    // `selected` counts units within the new text, not the field. With edit.start 5 and two
    // three-byte characters inserted, unit 1 is byte 3, so the cursor lands at 8.
    if (selected) {
        const std::size_t a = unicode_text::from_utf16(inserted, selected->start);
        const std::size_t b = unicode_text::from_utf16(inserted, selected->end);
        selected_range_ = {edit.start + std::min(a, b), edit.start + std::max(a, b)};
    } else {
        selected_range_ = {end, end};
    }
    emit(TextInputEvent::Changed);
    redraw();
}

void TextInput::unmark_text() {
    marked_range_.reset();
}

std::optional<ui::Bounds> TextInput::bounds_for_range(ui::Utf16Range range,
                                                      const ui::Bounds& element_bounds) {
    // Positions come from the line that paint_line() shaped last, so there is no answer before the
    // first paint.
    if (!last_layout_) return std::nullopt;
    const ByteRange bytes = offset_from_utf16(range);
    const float start = last_layout_->x_for_index(to_display(bytes.start));
    const float end = last_layout_->x_for_index(to_display(bytes.end));
    return ui::Bounds{element_bounds.left() + start, element_bounds.top(), end - start,
                      element_bounds.height};
}

std::optional<std::size_t> TextInput::character_index_for_point(ui::Point point) {
    if (!last_bounds_ || !last_bounds_->contains(point) || !last_layout_) return std::nullopt;
    const float x = point.x - last_bounds_->left();
    if (x >= last_layout_->width()) return std::nullopt;
    const std::size_t display = last_layout_->index_at(x);
    // The index is first one into the shown line, which may be bullets or the placeholder;
    // from_display() brings it back into text_ before units are counted.
    return unicode_text::to_utf16(text_, from_display(display));
}

}  // namespace quillora::desktop
