#pragma once

// The text-input handler: how typed text and input-method composition reach a text field. The
// field installs one on an element (`Element::handle_input`); while the field's focus handle has
// focus, the window hands it the text that keys type and everything the platform's input method
// sends or asks. Ranges are counted in UTF-16 code units, the unit input methods count in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/ui/geometry.hpp"

namespace quillora::ui {

// The UTF-16 code units [start, end).
struct Utf16Range {
    std::size_t start = 0;
    std::size_t end = 0;
    bool empty() const { return start >= end; }
    bool operator==(const Utf16Range&) const = default;
};

struct Utf16Selection {
    Utf16Range range;
    bool reversed = false;  // the cursor is at the start of the range
    std::size_t cursor() const { return reversed ? range.start : range.end; }
    std::size_t anchor() const { return reversed ? range.end : range.start; }
    bool operator==(const Utf16Selection&) const = default;
};

class InputHandler {
  public:
    virtual ~InputHandler() = default;

    virtual Utf16Selection selected_text_range() = 0;
    // The text being composed, if any.
    virtual std::optional<Utf16Range> marked_text_range() = 0;
    // The text of `range`, and in `adjusted` the range it really covers (limited to the text,
    // never splitting a character).
    virtual std::string text_for_range(Utf16Range range, Utf16Range& adjusted) = 0;
    // Replaces `range` (none: the marked text while composing, else the selection) with `text`;
    // ends a composition.
    virtual void replace_text_in_range(std::optional<Utf16Range> range, std::string_view text) = 0;
    // Replaces `range` (chosen as above) with `text` and marks it as being composed; `selected`
    // is the selection within `text` (none: the cursor after it).
    virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range,
                                                std::string_view text,
                                                std::optional<Utf16Range> selected) = 0;
    // Ends a composition, keeping its text.
    virtual void unmark_text() = 0;
    // Where `range` is drawn, in window coordinates; `element_bounds` are those of the element
    // that installed the handler.
    virtual std::optional<Bounds> bounds_for_range(Utf16Range range,
                                                   const Bounds& element_bounds) = 0;
    // The UTF-16 offset of the character at a window point, if any.
    virtual std::optional<std::size_t> character_index_for_point(Point point) = 0;
    // Secret entry: the platform is told not to show, learn or predict the text.
    virtual bool is_sensitive() const { return false; }
};

}  // namespace quillora::ui
