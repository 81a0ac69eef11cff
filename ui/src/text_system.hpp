#pragma once

// Text shaping and measuring through QTextLayout, with a cache that lives from one frame to the
// next: a text laid out at the same width in the same style is shaped once while it stays on
// screen, and forgotten at the end of the first frame that does not use it.

#include <QFont>
#include <QImage>
#include <QTextLayout>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillora/ui/color.hpp"
#include "quillora/ui/element.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/style.hpp"

namespace quillora::ui::detail {

struct UnderlineSegment {
    Bounds rect;  // relative to the text's origin
    std::optional<Hsla> color;
};

struct TextLayout {
    std::string text;  // what was laid out: the source text, or its elided form
    std::unique_ptr<QTextLayout> layout;
    float width = 0;        // widest line shown
    float line_height = 0;  // every line box is this tall
    int shown_lines = 0;
    bool truncated = false;  // lines beyond the clamp, or an ellipsis
    bool elided = false;
    std::vector<UnderlineSegment> underlines;

    float height() const { return line_height * static_cast<float>(shown_lines); }
};

QFont make_font(const std::string& family, float pixel_size, float weight);
QColor to_qcolor(Hsla color);

class TextSystem {
  public:
    static constexpr float unlimited_width = std::numeric_limits<float>::infinity();

    TextSystem();

    // Lays `text` out in `style` at `width` (infinite: no wrapping).
    std::shared_ptr<const TextLayout> layout(const TextStyle& style, const std::string& text,
                                             const std::vector<TextHighlight>& highlights,
                                             float width);
    // The width of the text on one line.
    float max_content_width(const TextStyle& style, const std::string& text,
                            const std::vector<TextHighlight>& highlights);
    // The narrowest width the text takes without breaking a word (one line when it may not wrap).
    float min_content_width(const TextStyle& style, const std::string& text,
                            const std::vector<TextHighlight>& highlights);

    // Shapes `text` once, outside the cache, on the lines `style` gives it at unlimited width.
    std::shared_ptr<TextLayout> shape_line(const TextStyle& style, const std::string& text,
                                           const std::vector<TextHighlight>& highlights) const {
        return shape(style, text, highlights, unlimited_width, false);
    }

    // Ends a frame: layouts this frame did not use are forgotten.
    void end_frame();

  private:
    struct Key {
        std::string text;
        std::string style;  // family, sizes, weight, modes and highlights, serialised
        float width;
    };
    // What a lookup needs: the text is not copied unless the layout is new.
    struct KeyView {
        std::string_view text;
        std::string_view style;
        float width;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const KeyView& key) const;
        std::size_t operator()(const Key& key) const {
            return (*this)(KeyView{key.text, key.style, key.width});
        }
    };
    struct KeyEqual {
        using is_transparent = void;
        static KeyView view(const Key& k) { return {k.text, k.style, k.width}; }
        static KeyView view(const KeyView& k) { return k; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            const KeyView x = view(a), y = view(b);
            return x.width == y.width && x.text == y.text && x.style == y.style;
        }
    };
    struct Entry {
        std::shared_ptr<const TextLayout> layout;
        std::uint64_t frame;  // the last frame that used it
    };

    std::shared_ptr<const TextLayout> cached(const KeyView& key, const TextStyle& style,
                                             const std::string& text,
                                             const std::vector<TextHighlight>& highlights,
                                             float width, bool words_only);
    std::shared_ptr<TextLayout> shape(const TextStyle& style, const std::string& text,
                                      const std::vector<TextHighlight>& highlights, float width,
                                      bool words_only) const;

    QImage reference_;
    std::unordered_map<Key, Entry, KeyHash, KeyEqual> cache_;
    std::uint64_t frame_ = 0;
};

}  // namespace quillora::ui::detail
