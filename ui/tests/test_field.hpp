/*
 * Answers an input method's queries and carries out its edits on a plain string, with units of a
 * fixed width in place of real text layout. Both edits take one path: edit_range picks the units
 * to replace, splice changes the text, and the selection and marked range are then set from where
 * the new text starts. The log holds the range as it was asked for, not the one it was resolved
 * to. Tests can set the public fields directly; an edit limits offsets past the end to the text.
 */
#pragma once

// A small text field for tests of typing and input-method composition: it keeps its text in
// UTF-16 (the unit of the handler's ranges), answers the handler's queries from it, and logs
// every edit the window makes, with its UTF-16 ranges.

#include <QString>
#include <algorithm>
#include <string>
#include <vector>

#include "quillora/ui/input_handler.hpp"

namespace quillora::ui::testing {

class TestField : public InputHandler {
  public:
    static constexpr float glyph_width = 8;  // every UTF-16 unit is drawn 8 pixels wide

    QString text;
    Utf16Selection selection;
    std::optional<Utf16Range> marked;
    bool sensitive = false;
    Point origin;  // where the text starts in the window
    std::vector<std::string> log;

    std::string utf8() const { return text.toStdString(); }

    Utf16Selection selected_text_range() override { return selection; }
    std::optional<Utf16Range> marked_text_range() override { return marked; }

    std::string text_for_range(Utf16Range range, Utf16Range& adjusted) override {
        // Set even when the text is withheld, so the caller learns the range either way. In a text
        // of one letter and a surrogate pair, 1..2 becomes 1..3, since 2 falls inside the pair.
        adjusted = {boundary(range.start), boundary(range.end)};
        if (sensitive) return {};
        return text
            .mid(static_cast<qsizetype>(adjusted.start),
                 static_cast<qsizetype>(adjusted.end - adjusted.start))
            .toStdString();
    }

    void replace_text_in_range(std::optional<Utf16Range> range, std::string_view utf8) override {
        // Resolved before the mark is dropped, because an edit without a range replaces the text
        // being composed. With 2..4 marked, "xyz" takes its place and the caret lands at 5.
        const Utf16Range r = edit_range(range);
        const QString inserted =
            QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
        log.push_back("replace " + describe(range) + " \"" + std::string(utf8) + "\"");
        splice(r, inserted);
        const std::size_t end = r.start + static_cast<std::size_t>(inserted.size());
        selection = {{end, end}, false};
        marked.reset();
    }

    void replace_and_mark_text_in_range(std::optional<Utf16Range> range, std::string_view utf8,
                                        std::optional<Utf16Range> selected) override {
        const Utf16Range r = edit_range(range);
        const QString inserted =
            QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
        log.push_back("mark " + describe(range) + " \"" + std::string(utf8) + "\" selecting " +
                      describe(selected));
        splice(r, inserted);
        const std::size_t length = static_cast<std::size_t>(inserted.size());
        // Empty text ends the composition: there is then no mark, rather than one of no length.
        marked = length ? std::optional(Utf16Range{r.start, r.start + length}) : std::nullopt;
        // The selected range counts from the start of the new text: 1..2 in text put at 3 selects
        // 4..5. Without one, the caret goes to the end.
        selection = selected ? Utf16Selection{{r.start + selected->start, r.start + selected->end}}
                             : Utf16Selection{{r.start + length, r.start + length}};
    }

    void unmark_text() override {
        log.push_back("unmark");
        marked.reset();
    }

    std::optional<Bounds> bounds_for_range(Utf16Range range, const Bounds& element) override {
        return Bounds{element.x + glyph_width * static_cast<float>(range.start), element.y,
                      glyph_width * static_cast<float>(range.end - range.start), element.height};
    }

    std::optional<std::size_t> character_index_for_point(Point point) override {
        // Checked before the cast, since a negative float has no defined value as an unsigned
        // integer. A point 20 px past the origin is in unit 2; its y is not looked at.
        if (point.x < origin.x) return std::nullopt;
        const auto index = static_cast<std::size_t>((point.x - origin.x) / glyph_width);
        if (index >= static_cast<std::size_t>(text.size())) return std::nullopt;
        return index;
    }

    bool is_sensitive() const override { return sensitive; }

  private:
    // An offset limited to the text, moved off the middle of a surrogate pair.
    std::size_t boundary(std::size_t offset) const {
        const auto n = static_cast<std::size_t>(text.size());
        offset = std::min(offset, n);
        if (offset > 0 && offset < n && text.at(static_cast<qsizetype>(offset)).isLowSurrogate()) {
            ++offset;
        }
        return offset;
    }
    Utf16Range edit_range(std::optional<Utf16Range> range) const {
        // A range given wins over the marked text, and the marked text over the selection.
        const Utf16Range r = range ? *range : marked ? *marked : selection.range;
        // A reversed range is emptied at its start: 5..3 becomes 5..5.
        return {boundary(r.start), boundary(std::max(r.start, r.end))};
    }
    void splice(Utf16Range r, const QString& inserted) {
        text.replace(static_cast<qsizetype>(r.start), static_cast<qsizetype>(r.end - r.start),
                     inserted);
    }
    static std::string describe(std::optional<Utf16Range> range) {
        if (!range) return "none";
        return std::to_string(range->start) + ".." + std::to_string(range->end);
    }
};

}  // namespace quillora::ui::testing
