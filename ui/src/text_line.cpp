/*
 * Measures, hit-tests and paints a single line of text. shape() lays the text out once and keeps
 * the layout with its base colour in a shared, immutable Impl that the other methods query.
 * Callers use byte offsets into UTF-8 text while Qt counts UTF-16 units, so positions are
 * converted on the way in and out.
 */
#include "quillora/ui/text_line.hpp"

#include <QPainter>
#include <QTextLine>
#include <algorithm>

#include "text_system.hpp"
#include "utf.hpp"

namespace quillora::ui {

// Each query asks Qt about one position, so that a frame costs the same as the text's length
// however many positions it measures.
struct ShapedLine::Impl {
    std::shared_ptr<const detail::TextLayout> layout;
    Hsla color;

    const QTextLayout& qt() const { return *layout->layout; }
    int units() const { return static_cast<int>(qt().text().size()); }
    std::size_t byte_offset(int unit) const { return detail::utf8_offset(layout->text, unit); }
    // Guards the lineAt(0) calls: without a line, measuring returns zero or nothing and painting
    // does nothing.
    bool has_line() const { return layout->layout && layout->layout->lineCount() > 0; }
};

ShapedLine ShapedLine::shape(const TextStyle& style, std::string text,
                             std::vector<TextHighlight> highlights) {
    // Shaping keeps nothing between calls, so one text system serves every line.
    static const detail::TextSystem shaper;
    // Whatever the style asks for, wrapping, ellipsis and clamping are turned off, so the whole
    // text stays on one line and newlines show as spaces.
    TextStyle one_line = style;
    one_line.white_space = WhiteSpace::NoWrap;
    one_line.overflow = TextOverflow::Clip;
    one_line.line_clamp = 0;
    ShapedLine line;
    line.impl_ = std::make_shared<const Impl>(
        Impl{shaper.shape_line(one_line, text, highlights), style.color});
    return line;
}

const std::string& ShapedLine::text() const {
    return impl_->layout->text;
}

float ShapedLine::width() const {
    return impl_->layout->width;
}

std::vector<ShapedLine::Glyph> ShapedLine::glyphs() const {
    std::vector<Glyph> glyphs;
    if (!impl_->has_line()) return glyphs;
    const QTextLine line = impl_->qt().lineAt(0);
    for (int at = 0; at < impl_->units();
         at = impl_->qt().nextCursorPosition(at, QTextLayout::SkipCharacters)) {
        glyphs.push_back({impl_->byte_offset(at), static_cast<float>(line.cursorToX(at))});
    }
    return glyphs;
}

float ShapedLine::x_for_index(std::size_t index) const {
    if (!impl_->has_line()) return 0;
    int at = detail::utf16_offset(text(), index);
    // An index inside a grapheme moves on to the next boundary, so the result is never in the
    // middle of a character. An index at or past the end gives the line's width.
    if (index > 0 && at < impl_->units() && !impl_->qt().isValidCursorPosition(at)) {
        at = impl_->qt().nextCursorPosition(at, QTextLayout::SkipCharacters);
    }
    if (index > len() || at >= impl_->units()) return width();
    return static_cast<float>(impl_->qt().lineAt(0).cursorToX(at));
}

// Picks the closest gap between characters, which suits placing a caret; right of left-to-right
// text that is the end of the text.
std::size_t ShapedLine::nearest_index(float x) const {
    if (!impl_->has_line()) return 0;
    return impl_->byte_offset(
        impl_->qt().lineAt(0).xToCursor(x, QTextLine::CursorBetweenCharacters));
}

std::size_t ShapedLine::index_at(float x) const {
    if (!impl_->has_line()) return 0;
    const int at = impl_->qt().lineAt(0).xToCursor(x, QTextLine::CursorOnCharacter);
    // Past the end Qt can answer with the text's length, which is no character, so the result is
    // held to the start of the last grapheme.
    return impl_->byte_offset(std::min(at, impl_->qt().previousCursorPosition(impl_->units())));
}

void ShapedLine::paint(Painter& painter, Point origin) const {
    if (!impl_->has_line()) return;
    const detail::TextLayout& text = *impl_->layout;
    QPainter& qt = painter.qt();
    const QColor color = detail::to_qcolor(impl_->color);
    // Text without a highlight colour is drawn with the painter's pen. An underline without a
    // colour of its own uses the same colour.
    qt.setPen(color);
    text.layout->lineAt(0).draw(&qt, QPointF(origin.x, origin.y));
    for (const detail::UnderlineSegment& u : text.underlines) {
        const Bounds r = u.rect.translated(origin.x, origin.y);
        qt.fillRect(QRectF(r.x, r.y, r.width, r.height),
                    u.color ? detail::to_qcolor(*u.color) : color);
    }
}

}  // namespace quillora::ui
