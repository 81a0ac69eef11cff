#include "quillora/ui/text_line.hpp"

#include <QPainter>
#include <QTextLine>
#include <algorithm>

#include "text_system.hpp"
#include "utf.hpp"

namespace quillora::ui {

struct ShapedLine::Impl {
    std::shared_ptr<const detail::TextLayout> layout;
    Hsla color;
};

ShapedLine ShapedLine::shape(const TextStyle& style, std::string text,
                             std::vector<TextHighlight> highlights) {
    // Shaping keeps nothing between calls, so one text system serves every line.
    static const detail::TextSystem shaper;
    TextStyle one_line = style;
    one_line.white_space = WhiteSpace::NoWrap;
    one_line.overflow = TextOverflow::Clip;
    one_line.line_clamp = 0;

    ShapedLine line;
    auto layout = shaper.shape_line(one_line, text, highlights);
    if (layout->layout->lineCount() > 0) {
        const QTextLine qt_line = layout->layout->lineAt(0);
        const int units = static_cast<int>(layout->layout->text().size());
        for (int at = 0; at < units;
             at = layout->layout->nextCursorPosition(at, QTextLayout::SkipCharacters)) {
            line.glyphs_.push_back(
                {detail::utf8_offset(layout->text, at), static_cast<float>(qt_line.cursorToX(at))});
        }
    }
    line.impl_ = std::make_shared<const Impl>(Impl{std::move(layout), style.color});
    return line;
}

const std::string& ShapedLine::text() const {
    return impl_->layout->text;
}

float ShapedLine::width() const {
    return impl_->layout->width;
}

float ShapedLine::x_for_index(std::size_t index) const {
    const auto at = std::find_if(glyphs_.begin(), glyphs_.end(),
                                 [&](const Glyph& g) { return g.index >= index; });
    return at == glyphs_.end() ? width() : at->x;
}

void ShapedLine::paint(Painter& painter, Point origin) const {
    const detail::TextLayout& text = *impl_->layout;
    if (!text.layout || text.layout->lineCount() == 0) return;
    QPainter& qt = painter.qt();
    const QColor color = detail::to_qcolor(impl_->color);
    qt.setPen(color);
    text.layout->lineAt(0).draw(&qt, QPointF(origin.x, origin.y));
    for (const detail::UnderlineSegment& u : text.underlines) {
        const Bounds r = u.rect.translated(origin.x, origin.y);
        qt.fillRect(QRectF(r.x, r.y, r.width, r.height),
                    u.color ? detail::to_qcolor(*u.color) : color);
    }
}

}  // namespace quillora::ui
