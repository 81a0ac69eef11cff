// The 22 editing actions and the keys that raise them.

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include "quillora/desktop/text_input.hpp"

namespace quillora::desktop {

namespace {

// Ties a keystroke to the name of an action, the same name that run_action() compares against.
struct Binding {
    const char* keystroke;
    const char* action;
};

// In the order they are added; the undo pair goes in a second addition.
constexpr std::array<Binding, 20> editing_bindings{{
    {"backspace", text_input::Backspace},
    {"delete", text_input::Delete},
    {"left", text_input::Left},
    {"right", text_input::Right},
    {"shift-left", text_input::SelectLeft},
    {"shift-right", text_input::SelectRight},
    {"alt-left", text_input::WordLeft},
    {"alt-right", text_input::WordRight},
    {"alt-shift-left", text_input::SelectWordLeft},
    {"alt-shift-right", text_input::SelectWordRight},
    {"alt-backspace", text_input::DeleteWordLeft},
    {"alt-delete", text_input::DeleteWordRight},
    {"secondary-a", text_input::SelectAll},
    {"secondary-v", text_input::Paste},
    {"secondary-c", text_input::Copy},
    {"secondary-x", text_input::Cut},
    {"home", text_input::Home},
    {"end", text_input::End},
    {"enter", text_input::Submit},
    {"escape", text_input::Cancel},
}};
constexpr std::array<Binding, 2> history_bindings{{
    {"cmd-z", text_input::Undo},
    {"cmd-shift-z", text_input::Redo},
}};

template <std::size_t N>
base::Status bind(ui::Platform& platform, const std::array<Binding, N>& rows) {
    std::vector<ui::KeyBinding> bindings;
    for (const Binding& row : rows) {
        // All rows of a table are parsed before any is bound, so one bad keystroke returns its
        // error and leaves the whole table unbound.
        QUILLORA_TRY(ui::KeyBinding binding,
                     ui::KeyBinding::parse(row.keystroke, row.action, text_input::key_context));
        bindings.push_back(std::move(binding));
    }
    return platform.bind_keys(std::move(bindings));
}

}  // namespace

base::Status text_input_key_bindings(ui::Platform& platform) {
    // Every action name is registered before the first key is bound to one. Spans are used because
    // the two tables have different sizes, 20 and 2. The first failure ends the setup.
    for (const auto& rows :
         {std::span<const Binding>(editing_bindings), std::span<const Binding>(history_bindings)}) {
        for (const Binding& row : rows)
            QUILLORA_CHECK(platform.register_action(row.action));
    }
    QUILLORA_CHECK(bind(platform, editing_bindings));
    return bind(platform, history_bindings);
}

void TextInput::delete_to(std::size_t target) {
    // An existing selection is deleted as it is and the target ignored. Otherwise the text between
    // cursor and target goes: with the cursor at 5 and a target of 2, bytes 2 to 5. A target equal
    // to the cursor, as at the start of the text, makes no edit.
    if (selected_range_.empty()) {
        if (target == cursor_offset()) return;
        select_to(target);
    }
    replace_text_in_range(std::nullopt, "");
}

void TextInput::select_all() {
    // Sets the fixed end at the start of the text; select_to() then extends the selection to the
    // end.
    move_to(0);
    select_to(text_.size());
}

bool TextInput::copy_selection(ui::Clipboard& clipboard) {
    // Masked text never reaches the clipboard. The result also tells cut_selection() whether it
    // may delete.
    if (masked_ || selected_range_.empty()) return false;
    clipboard.write_text(std::string_view(text_).substr(
        selected_range_.start, selected_range_.end - selected_range_.start));
    return true;
}

void TextInput::cut_selection(ui::Clipboard& clipboard) {
    // Deletes only what was really copied, so a cut in a masked field leaves the text alone.
    if (copy_selection(clipboard)) replace_text_in_range(std::nullopt, "");
}

// A single line: line feeds become spaces; carriage returns stay.
void TextInput::paste(const ui::Clipboard& clipboard) {
    std::optional<std::string> text = clipboard.read_text();
    // A clipboard without text leaves the selection in place instead of replacing it with nothing.
    if (!text) return;
    std::replace(text->begin(), text->end(), '\n', ' ');
    replace_text_in_range(std::nullopt, *text);
}

// A submitted secret leaves no copies of itself in the history.
void TextInput::submit() {
    if (masked_) {
        // Cleared before the event goes out, so the histories are already empty when a subscriber
        // handles the submission.
        undo_stack_.clear();
        redo_stack_.clear();
        last_insert_end_.reset();
    }
    emit(TextInputEvent::Submitted);
}

bool TextInput::run_action(std::string_view action, ui::Clipboard& clipboard) {
    namespace a = text_input;
    // Range and cursor are read once, before any branch changes them.
    const ByteRange sel = selected_range_;
    const bool empty = sel.empty();
    const std::size_t cursor = cursor_offset();
    if (action == a::Left) {
        // With a selection, Left and Right go to its edge instead of one step on: for 2 to 5, Left
        // lands on 2 and Right on 5.
        move_to(empty ? previous_boundary(cursor) : sel.start);
    } else if (action == a::Right) {
        move_to(empty ? next_boundary(sel.end) : sel.end);
    } else if (action == a::SelectLeft) {
        select_to(previous_boundary(cursor));
    } else if (action == a::SelectRight) {
        select_to(next_boundary(cursor));
    } else if (action == a::WordLeft) {
        // Word moves start from the selection's near edge: for 2 to 5, left searches from 2 and
        // right from 5.
        move_to(previous_word_start(empty ? cursor : sel.start));
    } else if (action == a::WordRight) {
        move_to(next_word_end(empty ? cursor : sel.end));
    } else if (action == a::SelectWordLeft) {
        select_to(previous_word_start(cursor));
    } else if (action == a::SelectWordRight) {
        select_to(next_word_end(cursor));
    } else if (action == a::Home) {
        selected_range_ = {0, 0};
        redraw();
    } else if (action == a::End) {
        selected_range_ = {text_.size(), text_.size()};
        redraw();
    } else if (action == a::SelectAll) {
        select_all();
    } else if (action == a::Backspace) {
        delete_to(previous_boundary(cursor));
    } else if (action == a::Delete) {
        delete_to(next_boundary(cursor));
    } else if (action == a::DeleteWordLeft) {
        delete_to(previous_word_start(cursor));
    } else if (action == a::DeleteWordRight) {
        delete_to(next_word_end(cursor));
    } else if (action == a::Copy) {
        // Copy, undo and redo pass on their own result, so false can mean that nothing was done,
        // not just that the action is unknown. Cut and paste report true either way.
        return copy_selection(clipboard);
    } else if (action == a::Cut) {
        cut_selection(clipboard);
    } else if (action == a::Paste) {
        paste(clipboard);
    } else if (action == a::Undo) {
        return undo();
    } else if (action == a::Redo) {
        return redo();
    } else if (action == a::Submit) {
        submit();
    } else if (action == a::Cancel) {
        emit(TextInputEvent::Cancelled);
    } else {
        return false;
    }
    return true;
}

}  // namespace quillora::desktop
