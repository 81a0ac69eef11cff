// The field's record and the edits, undo and motions every other part goes through.

#include "quillora/desktop/text_input.hpp"

#include <algorithm>
#include <utility>

#include "text_input/unicode_text.hpp"

namespace quillora::desktop {

namespace {

// True for a pure insertion without white space. push_undo() merges such edits, so "ab cd" typed
// key by key gives three undo steps: "ab", the space, and "cd".
bool continues_typing(std::size_t start, std::size_t end, std::string_view inserted) {
    return start == end && !inserted.empty() && !unicode_text::has_white_space(inserted);
}

}  // namespace

// The token a subscriber holds. The field keeps only weak pointers to it, so dropping the token
// ends the subscription.
struct TextInput::Subscriber {
    std::function<void(TextInputEvent)> call;
};

TextInput::TextInput(Options options)
    : placeholder_(std::move(options.placeholder)),
      theme_(std::move(options.theme)),
      masked_(options.masked),
      borderless_(options.borderless),
      request_redraw_(std::move(options.request_redraw)) {
    focus_handle_.set_tab_stop(true);
}

std::shared_ptr<void> TextInput::subscribe(std::function<void(TextInputEvent)> subscriber) {
    auto token = std::make_shared<Subscriber>(Subscriber{std::move(subscriber)});
    // Dropped subscriptions are cleared out here, which keeps the list from growing as subscribers
    // come and go.
    std::erase_if(subscribers_, [](const auto& s) { return s.expired(); });
    subscribers_.push_back(token);
    return token;
}

// Events are queued, and only the outermost call delivers them. A subscriber that edits the field
// returns from that edit before its event goes out, so every subscriber sees the events in the
// same order.
void TextInput::emit(TextInputEvent event) {
    pending_events_.push_back(event);
    if (emitting_) return;
    emitting_ = true;
    while (!pending_events_.empty()) {
        // Copied out before the calls, because a subscriber may append to the queue and move its
        // storage.
        const TextInputEvent next = pending_events_.front();
        pending_events_.erase(pending_events_.begin());
        // A copy, because a subscriber may call subscribe(), which changes the list being walked.
        const auto current = subscribers_;
        for (const auto& weak : current) {
            if (const auto subscriber = weak.lock()) subscriber->call(next);
        }
    }
    emitting_ = false;
}

void TextInput::redraw() {
    if (request_redraw_) request_redraw_();
}

void TextInput::set_theme(Theme theme) {
    theme_ = std::move(theme);
    redraw();
}

// Replaces the whole content as a fresh start: the cursor goes to the end and the earlier text
// can't be reached by undo.
void TextInput::set_text(std::string_view text) {
    text_ = unicode_text::valid_utf8(text);
    selected_range_ = {text_.size(), text_.size()};
    marked_range_.reset();
    last_insert_end_.reset();
    undo_stack_.clear();
    redo_stack_.clear();
    emit(TextInputEvent::Changed);
    redraw();
}

// With no range given, the edit covers the marked text if there is any, else the selection. A
// given range may come reversed and is put in order, since splice() subtracts start from end.
ByteRange TextInput::edit_range(std::optional<ui::Utf16Range> range) const {
    if (!range) return marked_range_.value_or(selected_range_);
    ByteRange bytes = offset_from_utf16(*range);
    if (bytes.end < bytes.start) std::swap(bytes.start, bytes.end);
    return bytes;
}

// Changes the bytes only. Callers must set selected_range_ and marked_range_ afterwards, as the
// old offsets may lie past the end or inside a character.
void TextInput::splice(ByteRange range, std::string_view inserted) {
    text_.replace(range.start, range.end - range.start, inserted);
}

// Outside text is kept as valid UTF-8 so that every offset lies on a character boundary.
void TextInput::replace_text_in_range(std::optional<ui::Utf16Range> range, std::string_view text) {
    const std::string inserted = unicode_text::valid_utf8(text);
    const ByteRange edit = edit_range(range);
    // Committing a composition adds no step, because its first update already saved the state
    // before it.
    if (!marked_range_) push_undo({text_, selected_range_}, edit.start, edit.end, inserted);
    splice(edit, inserted);
    const std::size_t cursor = edit.start + inserted.size();
    selected_range_ = {cursor, cursor};
    marked_range_.reset();
    emit(TextInputEvent::Changed);
    redraw();
}

// Takes the state before the edit, so it must run before splice(). An edit that changes nothing
// returns early and leaves the redo steps alone.
void TextInput::push_undo(UndoSnapshot snapshot, std::size_t start, std::size_t end,
                          std::string_view inserted) {
    if (start >= end && inserted.empty()) return;
    const bool typing = continues_typing(start, end, inserted);
    // Typing merges only where the last insertion ended: after "a" at 0 the end is 1, so "b" at 1
    // joins that step, while "b" at 0 starts another.
    if (!(typing && last_insert_end_ == start)) {
        undo_stack_.push_back(std::move(snapshot));
        if (undo_stack_.size() > undo_limit) undo_stack_.erase(undo_stack_.begin());
    }
    last_insert_end_ = typing ? std::optional(start + inserted.size()) : std::nullopt;
    redo_stack_.clear();
}

// `from` must not be empty; undo() and redo() check that. The present state goes onto `to` before
// it is overwritten, which makes each the reverse of the other.
void TextInput::restore(std::vector<UndoSnapshot>& from, std::vector<UndoSnapshot>& to) {
    to.push_back({text_, selected_range_});
    // Typing after an undo or redo must start its own step, even at the offset where the last
    // insertion ended.
    last_insert_end_.reset();
    UndoSnapshot snapshot = std::move(from.back());
    from.pop_back();
    text_ = std::move(snapshot.text);
    selected_range_ = snapshot.selected_range;
    selection_reversed_ = false;
    marked_range_.reset();
    emit(TextInputEvent::Changed);
    redraw();
}

bool TextInput::undo() {
    if (undo_stack_.empty()) return false;
    restore(undo_stack_, redo_stack_);
    return true;
}

bool TextInput::redo() {
    if (redo_stack_.empty()) return false;
    restore(redo_stack_, undo_stack_);
    return true;
}

std::size_t TextInput::previous_boundary(std::size_t offset) const {
    return unicode_text::previous_cluster(text_, offset);
}

std::size_t TextInput::next_boundary(std::size_t offset) const {
    return unicode_text::next_cluster(text_, offset);
}

// Word motion walks characters; where a word ends inside a cluster (a letter with a combining
// mark that is not itself a letter), the cursor goes to the cluster's edge so that it never
// splits one.
std::size_t TextInput::previous_word_start(std::size_t offset) const {
    // A secret counts as one word, so the motion doesn't show where its words begin.
    if (masked_) return 0;
    using namespace unicode_text;
    std::size_t i = std::min(offset, text_.size());
    // First over the characters between words, then over the word itself: in "foo, bar" from 5,
    // the first loop stops at 3 and the second at 0.
    while (i > 0 && !is_word_char(char_at(text_, previous_char(text_, i)))) {
        i = previous_char(text_, i);
    }
    if (i == 0) return 0;
    while (i > 0 && is_word_char(char_at(text_, previous_char(text_, i)))) {
        i = previous_char(text_, i);
    }
    return is_cluster_boundary(text_, i) ? i : previous_cluster(text_, i);
}

std::size_t TextInput::next_word_end(std::size_t offset) const {
    if (masked_) return text_.size();
    using namespace unicode_text;
    std::size_t i = std::min(offset, text_.size());
    // Skips to the next word, then to its end: in "foo, bar" from 3, the first loop stops at 5 and
    // the second at 8.
    while (i < text_.size() && !is_word_char(char_at(text_, i)))
        i = next_char(text_, i);
    if (i == text_.size()) return i;
    while (i < text_.size() && is_word_char(char_at(text_, i)))
        i = next_char(text_, i);
    return is_cluster_boundary(text_, i) ? i : next_cluster(text_, i);
}

void TextInput::move_to(std::size_t offset) {
    offset = std::min(offset, text_.size());
    selected_range_ = {offset, offset};
    redraw();
}

// Moves one end and keeps the other as anchor. With 3 to 7 selected forwards, going to 1 gives 3
// to 1, which is swapped to 1 to 3 and marked reversed, so the anchor stays at 3. From an empty
// selection either value of the flag works.
void TextInput::select_to(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (selection_reversed_) {
        selected_range_.start = offset;
    } else {
        selected_range_.end = offset;
    }
    if (selected_range_.end < selected_range_.start) {
        std::swap(selected_range_.start, selected_range_.end);
        selection_reversed_ = !selection_reversed_;
    }
    redraw();
}

// Each end is converted by itself, so a reversed range stays reversed. An end past the text
// becomes the text's length.
ByteRange TextInput::offset_from_utf16(ui::Utf16Range range) const {
    return {unicode_text::from_utf16(text_, range.start),
            unicode_text::from_utf16(text_, range.end)};
}

ui::Utf16Range TextInput::offset_to_utf16(ByteRange range) const {
    return {unicode_text::to_utf16(text_, range.start), unicode_text::to_utf16(text_, range.end)};
}

}  // namespace quillora::desktop
