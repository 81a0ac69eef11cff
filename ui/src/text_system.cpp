/*
 * Turns styled text into Qt layouts with a width, a number of shown lines, underline rectangles
 * and an optional ellipsis, and caches them between frames. layout() and the two content-width
 * methods build a key and go through cached(), which calls shape() on a miss. Highlights arrive as
 * byte ranges and are converted to UTF-16 units, the unit Qt works in. end_frame() must be called
 * once per frame, after the last lookup, because it drops the layouts that the frame did not use.
 */
#include "text_system.hpp"

#include <QFontMetricsF>
#include <QTextLine>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "utf.hpp"

namespace quillora::ui::detail {

namespace {

constexpr float unlimited = std::numeric_limits<float>::infinity();
// The width handed to Qt for a line that may be as long as it likes.
constexpr qreal unlimited_line = 1e7;
// Dots per metre of a 72 dpi device (Qt rounds the dpi it derives from this to 72).
constexpr int dots_per_meter_72dpi = 2835;

// Adds the raw bytes, so values match only when they are bit for bit the same and no precision is
// lost in formatting.
void append_float(std::string& out, float value) {
    char bytes[sizeof(float)];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof bytes);
}

// The base text colour is left out because shape() does not read it, so the same layout serves
// text in different colours. Highlight colours are part of the key because they are baked into the
// layout's formats.
std::string style_key(const TextStyle& style, const std::vector<TextHighlight>& highlights,
                      bool words_only) {
    std::string key = style.family;
    key.push_back('\x1f');
    append_float(key, style.size);
    append_float(key, style.weight);
    append_float(key, style.line_height_px());
    key.push_back(static_cast<char>(style.white_space));
    key.push_back(static_cast<char>(style.overflow));
    key.push_back(static_cast<char>(std::clamp(style.line_clamp, 0, 127)));
    // Keeps layouts made for measuring the longest word apart from those made for display: they
    // wrap by other rules and ignore the line clamp.
    key.push_back(words_only ? 'w' : 'l');
    for (const TextHighlight& h : highlights) {
        key.push_back('\x1e');
        key.append(std::to_string(h.start)).push_back(':');
        key.append(std::to_string(h.end));
        if (h.color) {
            append_float(key, h.color->h);
            append_float(key, h.color->s);
            append_float(key, h.color->l);
            append_float(key, h.color->a);
        }
        if (h.weight) append_float(key, *h.weight);
        if (h.family) key.append(*h.family);
        if (h.underline) append_float(key, h.underline->thickness);
    }
    return key;
}

// Newlines force a line break in wrapping text and become spaces on a single line.
QString display_string(const std::string& text, WhiteSpace white_space) {
    QString s = to_qstring(text);
    const QChar replacement =
        white_space == WhiteSpace::Normal ? QChar(QChar::LineSeparator) : QChar(u' ');
    for (QChar& c : s) {
        // One UTF-16 unit replaces another, so offsets computed from the original text still fit
        // the displayed string.
        if (c == u'\n') c = replacement;
    }
    return s;
}

// A highlight's range in UTF-16 units. The source pointer refers to the caller's list, which must
// stay alive while the layout is shaped.
struct Utf16Highlight {
    int start;
    int end;
    const TextHighlight* source;
};

std::vector<Utf16Highlight> to_utf16(const std::string& text,
                                     const std::vector<TextHighlight>& highlights, int limit) {
    std::vector<Utf16Highlight> out;
    for (const TextHighlight& h : highlights) {
        const int start = std::min(utf16_offset(text, h.start), limit);
        const int end = std::min(utf16_offset(text, h.end), limit);
        // Ranges that are empty or lie wholly past the limit are dropped, so later code can count
        // on start being less than end.
        if (end > start) out.push_back({start, end, &h});
    }
    return out;
}

// Underlines are not turned into formats, since shape() computes their rectangles itself. A range
// that has only an underline therefore adds nothing here.
QList<QTextLayout::FormatRange> formats_for(const std::vector<Utf16Highlight>& ranges,
                                            const TextStyle& style) {
    QList<QTextLayout::FormatRange> formats;
    for (const Utf16Highlight& r : ranges) {
        QTextCharFormat format;
        bool any = false;
        if (r.source->color) {
            format.setForeground(to_qcolor(*r.source->color));
            any = true;
        }
        if (r.source->weight || r.source->family) {
            // A highlight that sets only the weight or only the family takes the other from the
            // style. The size is always the style's.
            format.setFont(make_font(r.source->family.value_or(style.family), style.size,
                                     r.source->weight.value_or(style.weight)),
                           QTextCharFormat::FontPropertiesAll);
            any = true;
        }
        if (any) formats.append({r.start, r.end - r.start, format});
    }
    return formats;
}

}  // namespace

QFont make_font(const std::string& family, float pixel_size, float weight) {
    QFont font;
    font.setFamilies({QString::fromStdString(family)});
    if (family == font_family::monospace) {
        font.setStyleHint(QFont::Monospace);
    } else if (family == font_family::sans_serif) {
        font.setStyleHint(QFont::SansSerif);
    }
    // At the 72 dpi of the reference device one point is one pixel, so the pixel size can be
    // passed as a point size. The lower bound matters because Qt rejects sizes of zero or less.
    font.setPointSizeF(std::max(pixel_size, 0.5f));
    font.setWeight(static_cast<QFont::Weight>(std::clamp(static_cast<int>(weight), 1, 1000)));
    return font;
}

// Clamped because a converted colour can land slightly outside 0 to 1, and QColor::fromRgbF()
// expects components within that range.
QColor to_qcolor(Hsla color) {
    const Rgba c = color.to_rgba();
    return QColor::fromRgbF(std::clamp(c.r, 0.0f, 1.0f), std::clamp(c.g, 0.0f, 1.0f),
                            std::clamp(c.b, 0.0f, 1.0f), std::clamp(c.a, 0.0f, 1.0f));
}

// The one-pixel image is never painted on here; it gives fonts and layouts a fixed 72 dpi, so that
// measurements do not depend on the screen.
TextSystem::TextSystem() : reference_(1, 1, QImage::Format_ARGB32_Premultiplied) {
    reference_.setDotsPerMeterX(dots_per_meter_72dpi);
    reference_.setDotsPerMeterY(dots_per_meter_72dpi);
}

// Mixes the three parts in order, each step depending on the hash so far, so exchanging text and
// style normally gives another value.
std::size_t TextSystem::KeyHash::operator()(const KeyView& key) const {
    std::size_t h = std::hash<std::string_view>{}(key.text);
    h ^= std::hash<std::string_view>{}(key.style) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<float>{}(key.width) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

// The lookup uses views of the caller's strings, and they are copied only when a new entry is
// stored. A hit stamps the entry with the current frame, which keeps it through the next
// end_frame(). The layout is shared, so a caller can hold it after the entry is dropped.
std::shared_ptr<const TextLayout> TextSystem::cached(const KeyView& key, const TextStyle& style,
                                                     const std::string& text,
                                                     const std::vector<TextHighlight>& highlights,
                                                     float width, bool words_only) {
    if (auto it = cache_.find(key); it != cache_.end()) {
        it->second.frame = frame_;
        return it->second.layout;
    }
    std::shared_ptr<const TextLayout> layout = shape(style, text, highlights, width, words_only);
    cache_.emplace(Key{std::string(key.text), std::string(key.style), key.width},
                   Entry{layout, frame_});
    return layout;
}

// Shapes without a width limit first. If that layout is 80 wide, requests for 100 and 200 both
// return it, and only a request for 50 may need a layout of its own.
std::shared_ptr<const TextLayout> TextSystem::layout(const TextStyle& style,
                                                     const std::string& text,
                                                     const std::vector<TextHighlight>& highlights,
                                                     float width) {
    const std::string skey = style_key(style, highlights, false);
    auto single = cached({text, skey, unlimited}, style, text, highlights, unlimited, false);
    // A text that fits lays out the same at every wider width: share one layout.
    if (!std::isfinite(width) || single->width <= width) return single;
    // Clipped text on one line does not change its layout with the width, so even a narrower
    // request gets the unlimited one.
    if (style.white_space == WhiteSpace::NoWrap && style.overflow == TextOverflow::Clip) {
        return single;
    }
    return cached({text, skey, width}, style, text, highlights, width, false);
}

float TextSystem::max_content_width(const TextStyle& style, const std::string& text,
                                    const std::vector<TextHighlight>& highlights) {
    return layout(style, text, highlights, unlimited)->width;
}

float TextSystem::min_content_width(const TextStyle& style, const std::string& text,
                                    const std::vector<TextHighlight>& highlights) {
    // Text that may not wrap cannot become narrower than its single line.
    if (style.white_space == WhiteSpace::NoWrap) return max_content_width(style, text, highlights);
    const std::string skey = style_key(style, highlights, true);
    // At width 0 with breaks only between words, each word gets its own line, and the widest line
    // is the minimum.
    return cached({text, skey, 0}, style, text, highlights, 0, true)->width;
}

void TextSystem::end_frame() {
    // Entries used in this frame carry the current number and stay; older ones go. The number is
    // raised only afterwards, so an entry has to be used again in the next frame to survive that
    // frame's end.
    std::erase_if(cache_, [&](const auto& item) { return item.second.frame < frame_; });
    ++frame_;
}

std::shared_ptr<TextLayout> TextSystem::shape(const TextStyle& style, const std::string& text,
                                              const std::vector<TextHighlight>& highlights,
                                              float width, bool words_only) const {
    auto result = std::make_shared<TextLayout>();
    result->line_height = style.line_height_px();
    const QFont font = make_font(style.family, style.size, style.weight);
    QString display = display_string(text, style.white_space);
    std::vector<Utf16Highlight> ranges =
        to_utf16(text, highlights, static_cast<int>(display.size()));
    result->text = text;

    // Single-line ellipsis: needs a finite width, so the unlimited layout always keeps the full
    // text.
    if (style.white_space == WhiteSpace::NoWrap && style.overflow == TextOverflow::Ellipsis &&
        std::isfinite(width)) {
        const QFontMetricsF metrics(font, &reference_);
        const QString elided = metrics.elidedText(display, Qt::ElideRight, width);
        if (elided != display) {
            // Leaves the trailing ellipsis out of every highlight. With "Hello…" kept is 5: a
            // range 3 to 9 becomes 3 to 5, while 7 to 9 shrinks to 5 to 5 and is erased. The lower
            // bound covers an elided string that comes back empty.
            const int kept = std::max<int>(0, static_cast<int>(elided.size()) - 1);
            for (Utf16Highlight& r : ranges) {
                r.start = std::min(r.start, kept);
                r.end = std::min(r.end, kept);
            }
            std::erase_if(ranges, [](const Utf16Highlight& r) { return r.end <= r.start; });
            display = elided;
            // From here on the stored text is the displayed one, so offsets taken from the layout
            // refer to the cut string and not to the caller's.
            result->text = display.toStdString();
            result->elided = true;
            result->truncated = true;
        }
    }

    auto layout = std::make_unique<QTextLayout>(display, font, &reference_);
    QTextOption option;
    // Uses the font's own design widths instead of widths fitted to the pixels of a device.
    option.setUseDesignMetrics(true);
    if (words_only) {
        option.setWrapMode(QTextOption::WordWrap);
    } else if (style.white_space == WhiteSpace::Normal) {
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    } else {
        option.setWrapMode(QTextOption::NoWrap);
    }
    layout->setTextOption(option);
    layout->setFormats(formats_for(ranges, style));

    // Measuring the longest word must look at the entire text, so the clamp does not apply there.
    const int clamp = words_only ? 0 : style.line_clamp;
    // Qt needs a finite line width, so infinity is replaced by a very large one, and a negative
    // width counts as 0.
    const qreal line_width = std::isfinite(width) ? std::max<qreal>(width, 0) : unlimited_line;
    layout->beginLayout();
    int lines = 0;
    for (;;) {
        QTextLine line = layout->createLine();
        if (!line.isValid()) break;
        // One line beyond the clamp proves that there is more text. It is given a width and a
        // position but is not counted in lines, so the measurements below leave it out.
        if (clamp > 0 && lines == clamp) {
            result->truncated = true;
            line.setLineWidth(line_width);
            line.setPosition(QPointF(0, lines * result->line_height));
            break;
        }
        line.setLineWidth(line_width);
        const qreal glyph_height = line.ascent() + line.descent();
        // Centres the glyphs in the line height: with a height of 20 and glyphs 16 tall, the first
        // line starts at 2 and the second at 22.
        line.setPosition(
            QPointF(0, lines * result->line_height + (result->line_height - glyph_height) / 2));
        ++lines;
    }
    layout->endLayout();
    // Clamped with an ellipsis: the last line shown ends with one, and the layout is made again
    // from the text cut there.
    if (clamp > 0 && result->truncated && style.overflow == TextOverflow::Ellipsis &&
        style.white_space == WhiteSpace::Normal && std::isfinite(width) &&
        layout->lineCount() >= clamp) {
        // Lines before the last shown one stay as they were broken. Everything from the start of
        // that line is treated as one string and elided to the line width.
        const int last = layout->lineAt(clamp - 1).textStart();
        QString rest = display.mid(last);
        rest.replace(QChar('\n'), QChar(' '));
        const QFontMetricsF metrics(font, &reference_);
        const QString elided = metrics.elidedText(rest, Qt::ElideRight, line_width);
        display = display.left(last) + elided;
        const int kept = std::max<int>(0, static_cast<int>(display.size()) - 1);
        for (Utf16Highlight& r : ranges) {
            r.start = std::min(r.start, kept);
            r.end = std::min(r.end, kept);
        }
        std::erase_if(ranges, [](const Utf16Highlight& r) { return r.end <= r.start; });
        result->text = display.toStdString();
        result->elided = true;
        // The display string and the ranges have changed, so the layout is built anew with the
        // same options and fresh formats.
        layout = std::make_unique<QTextLayout>(display, font, &reference_);
        layout->setTextOption(option);
        layout->setFormats(formats_for(ranges, style));
        layout->beginLayout();
        lines = 0;
        for (QTextLine line = layout->createLine(); line.isValid() && lines < clamp;
             line = layout->createLine()) {
            line.setLineWidth(line_width);
            const qreal glyph_height = line.ascent() + line.descent();
            line.setPosition(
                QPointF(0, lines * result->line_height + (result->line_height - glyph_height) / 2));
            ++lines;
        }
        layout->endLayout();
    }
    // At least one line is reported, so empty text still takes up the height of a line.
    result->shown_lines = std::max(lines, 1);

    float widest = 0;
    // Takes the widest shown line by its natural width, not by the width offered, which can be far
    // larger.
    for (int i = 0; i < std::min(lines, layout->lineCount()); ++i) {
        widest = std::max(widest, static_cast<float>(layout->lineAt(i).naturalTextWidth()));
    }
    result->width = widest;

    const QFontMetricsF metrics(font, &reference_);
    for (const Utf16Highlight& r : ranges) {
        if (!r.source->underline) continue;
        for (int i = 0; i < std::min(lines, layout->lineCount()); ++i) {
            const QTextLine line = layout->lineAt(i);
            // A highlight can span several lines, so it is cut to each line's own range and gives
            // one rectangle per line that it touches.
            const int start = std::max(r.start, line.textStart());
            const int end = std::min(r.end, line.textStart() + line.textLength());
            if (end <= start) continue;
            const float x0 = static_cast<float>(line.cursorToX(start));
            const float x1 = static_cast<float>(line.cursorToX(end));
            const float baseline = static_cast<float>(line.y() + line.ascent());
            // Keeps the underline at least one pixel below the baseline, even when the font asks
            // for less.
            const float below = static_cast<float>(std::max<qreal>(metrics.underlinePos(), 1));
            result->underlines.push_back(
                {{std::min(x0, x1), baseline + below, std::abs(x1 - x0),
                  r.source->underline->thickness},
                 r.source->underline->color ? r.source->underline->color : r.source->color});
        }
    }
    result->layout = std::move(layout);
    return result;
}

}  // namespace quillora::ui::detail
