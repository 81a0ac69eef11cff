#pragma once

// One line of text shaped for a custom element (a text field draws its own line, cursor and
// selection): where each character cluster starts, how wide the line is, and painting it. Shaped
// with the same fonts as text elements, on one line whatever its length.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "quillora/ui/element.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/painter.hpp"
#include "quillora/ui/style.hpp"

namespace quillora::ui {

class ShapedLine {
  public:
    // Where a character cluster starts: its UTF-8 byte offset in the text and its x from the
    // line's start.
    struct Glyph {
        std::size_t index = 0;
        float x = 0;
        bool operator==(const Glyph&) const = default;
    };

    // Shapes `text` on one line in the family, size, weight and colour of `style`; `highlights`
    // may colour or underline stretches of it. Line feeds show as spaces.
    static ShapedLine shape(const TextStyle& style, std::string text,
                            std::vector<TextHighlight> highlights = {});

    const std::string& text() const;
    // The byte length of the text.
    std::size_t len() const { return text().size(); }
    float width() const;
    // The clusters in order, one per cluster of the text.
    const std::vector<Glyph>& glyphs() const { return glyphs_; }
    // The x of the first glyph whose index is at or after `index`; the line's width when none is.
    float x_for_index(std::size_t index) const;

    // Paints the line with the top of its line box at `origin`.
    void paint(Painter& painter, Point origin) const;

  private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
    std::vector<Glyph> glyphs_;
};

}  // namespace quillora::ui
