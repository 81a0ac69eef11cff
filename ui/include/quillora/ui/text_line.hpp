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
    // Every cluster in order (measured on each call: for tests and tools, not for every frame).
    std::vector<Glyph> glyphs() const;
    // The x of the first cluster that starts at or after `index`; the line's width when none does.
    float x_for_index(std::size_t index) const;
    // The cluster boundary nearest to `x`, the line's end counting as one.
    std::size_t nearest_index(float x) const;
    // Where the cluster under `x` starts (the first before the line, the last after it).
    std::size_t index_at(float x) const;

    // Paints the line with the top of its line box at `origin`.
    void paint(Painter& painter, Point origin) const;

  private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

}  // namespace quillora::ui
