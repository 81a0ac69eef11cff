#pragma once

// The single-line text field of every prompt, search box and form: its text, selection and
// cursor, undo and redo, motion by character cluster and by word, the clipboard, the 22
// "text_input::" editing actions and the events it emits; its view (one shaped line with cursor,
// selection and composition underline, the mouse gestures) and the platform's text-input handler
// through which typed text and input-method composition arrive.
//
// Offsets into `text()` are UTF-8 byte offsets on character boundaries; UTF-16 offsets occur only
// at the platform's text-input handler.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/input_handler.hpp"
#include "quillora/ui/platform.hpp"
#include "quillora/ui/text_line.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::desktop {

// The bytes [start, end) of a text; start = end is a position.
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;

    bool empty() const { return start >= end; }
    bool operator==(const ByteRange&) const = default;
};

// What the field tells its subscribers; they read the text themselves.
enum class TextInputEvent : std::uint8_t {
    Changed,    // the text was set or edited
    Submitted,  // Enter
    Cancelled,  // Escape
};

// The text and selection before an edit, restored by Undo.
struct UndoSnapshot {
    std::string text;
    ByteRange selected_range;
};

// The names of the editing actions, and the key context their bindings apply in.
namespace text_input {
inline constexpr const char* key_context = "TextInput";
inline constexpr const char* Backspace = "text_input::Backspace";
inline constexpr const char* Delete = "text_input::Delete";
inline constexpr const char* Left = "text_input::Left";
inline constexpr const char* Right = "text_input::Right";
inline constexpr const char* SelectLeft = "text_input::SelectLeft";
inline constexpr const char* SelectRight = "text_input::SelectRight";
inline constexpr const char* WordLeft = "text_input::WordLeft";
inline constexpr const char* WordRight = "text_input::WordRight";
inline constexpr const char* SelectWordLeft = "text_input::SelectWordLeft";
inline constexpr const char* SelectWordRight = "text_input::SelectWordRight";
inline constexpr const char* DeleteWordLeft = "text_input::DeleteWordLeft";
inline constexpr const char* DeleteWordRight = "text_input::DeleteWordRight";
inline constexpr const char* SelectAll = "text_input::SelectAll";
inline constexpr const char* Paste = "text_input::Paste";
inline constexpr const char* Copy = "text_input::Copy";
inline constexpr const char* Cut = "text_input::Cut";
inline constexpr const char* Home = "text_input::Home";
inline constexpr const char* End = "text_input::End";
inline constexpr const char* Submit = "text_input::Submit";
inline constexpr const char* Cancel = "text_input::Cancel";
inline constexpr const char* Undo = "text_input::Undo";
inline constexpr const char* Redo = "text_input::Redo";
}  // namespace text_input

// Registers the 22 editing actions and binds their keys in the key context "TextInput" (Ctrl
// where a binding says "cmd" or "secondary").
base::Status text_input_key_bindings(ui::Platform& platform);

// A field lives in a shared pointer (`std::make_shared<TextInput>(options)`): the listeners of
// its view hold weak handles to it, and the window holds it as the text-input handler.
class TextInput : public ui::InputHandler, public std::enable_shared_from_this<TextInput> {
  public:
    static constexpr std::size_t undo_limit = 100;

    struct Options {
        std::string placeholder;
        bool masked = false;      // secret entry: bullets, never copied or cut
        bool borderless = false;  // drawn without border and background
        Theme theme;
        // Asks the window that shows the field for a new frame.
        std::function<void()> request_redraw;
    };

    explicit TextInput(Options options);

    // ---- reading ----
    const std::string& text() const { return text_; }
    const std::string& placeholder() const { return placeholder_; }
    ByteRange selected_range() const { return selected_range_; }
    bool selection_reversed() const { return selection_reversed_; }
    std::size_t cursor_offset() const {
        return selection_reversed_ ? selected_range_.start : selected_range_.end;
    }
    std::optional<ByteRange> marked_range() const { return marked_range_; }
    const std::vector<UndoSnapshot>& undo_stack() const { return undo_stack_; }
    const std::vector<UndoSnapshot>& redo_stack() const { return redo_stack_; }
    const ui::FocusHandle& focus_handle() const { return focus_handle_; }
    const Theme& theme() const { return theme_; }
    bool masked() const { return masked_; }
    bool borderless() const { return borderless_; }
    bool is_selecting() const { return is_selecting_; }
    // The line shaped at the last paint and where it was painted; none before the first.
    const std::optional<ui::ShapedLine>& last_layout() const { return last_layout_; }
    const std::optional<ui::Bounds>& last_bounds() const { return last_bounds_; }

    // Calls `subscriber` with every event, for as long as the returned token is kept. Events
    // raised while subscribers run are delivered after them, in order.
    std::shared_ptr<void> subscribe(std::function<void(TextInputEvent)> subscriber);
    // A new theme copy, and a redraw.
    void set_theme(Theme theme);

    // ---- editing ----
    // Replaces the whole content, cursor at the end, history forgotten.
    void set_text(std::string_view text);
    // The one editing primitive: replaces `range` (UTF-16; none: the marked text while
    // composing, else the selection) by `text`, recording undo unless a composition runs.
    void replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text) override;
    // Records an undo step for an edit that replaces the bytes start..end by `inserted`.
    void push_undo(UndoSnapshot snapshot, std::size_t start, std::size_t end,
                   std::string_view inserted);
    // Restores the newest step; false (declined) when there is none.
    bool undo();
    bool redo();

    // ---- motion ----
    std::size_t previous_boundary(std::size_t offset) const;
    std::size_t next_boundary(std::size_t offset) const;
    std::size_t previous_word_start(std::size_t offset) const;
    std::size_t next_word_end(std::size_t offset) const;
    void move_to(std::size_t offset);
    void select_to(std::size_t offset);

    // ---- UTF-16 at the platform's interface ----
    ByteRange offset_from_utf16(ui::Utf16Range range) const;
    ui::Utf16Range offset_to_utf16(ByteRange range) const;

    // ---- actions ----
    // Carries out the editing action of that name; false when it declines (so that it goes on
    // to handlers further out) or is not an editing action.
    bool run_action(std::string_view action, ui::Clipboard& clipboard);

    // ---- view ----
    // The field's element tree for a frame of `window`.
    ui::Element render(ui::Window& window);
    // The byte offset of `text()` nearest a window position, measured against the last paint.
    std::size_t index_for_x(ui::Point position) const;
    void on_mouse_down(const ui::MouseDownEvent& event, ui::Window& window);
    void on_mouse_move(const ui::MouseMoveEvent& event);
    void on_mouse_up();

    // ---- the platform's text-input handler ----
    ui::Utf16Selection selected_text_range() override;
    std::optional<ui::Utf16Range> marked_text_range() override;
    std::string text_for_range(ui::Utf16Range range, ui::Utf16Range& adjusted) override;
    void replace_and_mark_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text,
                                        std::optional<ui::Utf16Range> selected) override;
    void unmark_text() override;
    std::optional<ui::Bounds> bounds_for_range(ui::Utf16Range range,
                                               const ui::Bounds& element_bounds) override;
    std::optional<std::size_t> character_index_for_point(ui::Point point) override;
    bool is_sensitive() const override { return masked_; }

  private:
    struct Subscriber;

    void emit(TextInputEvent event);
    void redraw();
    // The bytes an edit given `range` replaces: the range, else the marked text, else the
    // selection.
    ByteRange edit_range(std::optional<ui::Utf16Range> range) const;
    void splice(ByteRange range, std::string_view inserted);
    void restore(std::vector<UndoSnapshot>& from, std::vector<UndoSnapshot>& to);
    // Deletes the selection, or else the stretch from the cursor to `target`.
    void delete_to(std::size_t target);
    void select_all();
    void select_run_at(std::size_t offset);
    bool copy_selection(ui::Clipboard& clipboard);
    void cut_selection(ui::Clipboard& clipboard);
    void paste(const ui::Clipboard& clipboard);
    void submit();

    // Offsets of the shown line (bullets in place of a secret's characters).
    std::string display_text() const;
    std::size_t to_display(std::size_t offset) const;
    std::size_t from_display(std::size_t offset) const;
    // Shapes and paints the line in `bounds`, remembering both for the mouse and the platform.
    void paint_line(const ui::Bounds& bounds, ui::Painter& painter, bool focused);

    std::string text_;
    std::string placeholder_;
    ByteRange selected_range_;
    bool selection_reversed_ = false;
    std::optional<ByteRange> marked_range_;
    std::optional<std::size_t> last_insert_end_;
    std::vector<UndoSnapshot> undo_stack_;
    std::vector<UndoSnapshot> redo_stack_;
    ui::FocusHandle focus_handle_;
    Theme theme_;
    std::optional<ui::ShapedLine> last_layout_;
    std::optional<ui::Bounds> last_bounds_;
    bool masked_;
    bool borderless_;
    bool is_selecting_ = false;

    std::function<void()> request_redraw_;
    std::vector<std::weak_ptr<Subscriber>> subscribers_;
    std::vector<TextInputEvent> pending_events_;
    bool emitting_ = false;
};

}  // namespace quillora::desktop
