#pragma once

// The style of one element: its box (flex layout, sizes, spacing, borders, background), and the
// text style it sets for itself and its descendants.

#include <cstdint>
#include <optional>
#include <string>

#include "quillora/ui/color.hpp"
#include "quillora/ui/geometry.hpp"

namespace quillora::ui {

// A length along one axis: automatic, logical pixels, or a fraction of the parent's content box
// (a fraction of a size that is not yet known counts as automatic).
struct Length {
    enum class Kind : std::uint8_t { Auto, Px, Fraction };
    Kind kind = Kind::Auto;
    float value = 0;

    constexpr Length() = default;
    constexpr Length(float pixels) : kind(Kind::Px), value(pixels) {}  // NOLINT: px by default
    constexpr Length(double pixels) : Length(static_cast<float>(pixels)) {}  // NOLINT
    constexpr Length(int pixels) : Length(static_cast<float>(pixels)) {}     // NOLINT
    constexpr Length(Kind k, float v) : kind(k), value(v) {}

    bool is_auto() const { return kind == Kind::Auto; }
    bool operator==(const Length&) const = default;
};

constexpr Length px(float pixels) {
    return {Length::Kind::Px, pixels};
}
constexpr Length frac(float fraction) {
    return {Length::Kind::Fraction, fraction};
}
constexpr Length full() {
    return frac(1.0f);
}

enum class Display : std::uint8_t { Flex, None };
enum class Position : std::uint8_t { Relative, Absolute };
enum class FlexDirection : std::uint8_t { Row, Column };
enum class Align : std::uint8_t { Start, Center, End, Stretch };
enum class Justify : std::uint8_t { Start, Center, End, Between };
enum class Overflow : std::uint8_t { Visible, Clip, Scroll };
enum class WhiteSpace : std::uint8_t { Normal, NoWrap };
enum class TextOverflow : std::uint8_t { Clip, Ellipsis };
enum class CursorStyle : std::uint8_t {
    Arrow,
    PointingHand,
    IBeam,
    ResizeLeftRight,
    ResizeUpDown,
    OpenHand,
    ClosedHand,
    NotAllowed,
};

// Common font weights (the usual 100 to 900 scale).
namespace font_weight {
inline constexpr float normal = 400;
inline constexpr float medium = 500;
inline constexpr float semibold = 600;
inline constexpr float bold = 700;
}  // namespace font_weight

// Family names understood by every window besides installed family names.
namespace font_family {
inline constexpr const char* sans_serif = "sans-serif";
inline constexpr const char* monospace = "monospace";
}  // namespace font_family

// Text settings an element sets; unset fields are inherited from the parent element.
struct TextStyleRefinement {
    std::optional<std::string> family;
    std::optional<float> size;
    std::optional<float> weight;
    std::optional<Hsla> color;
    std::optional<Length> line_height;  // a fraction here is of the font size
    std::optional<WhiteSpace> white_space;
    std::optional<TextOverflow> overflow;
    std::optional<int> line_clamp;  // 0 = no limit
};

// The text style in force at an element once inheritance is resolved.
struct TextStyle {
    std::string family = font_family::sans_serif;
    float size = 16;
    float weight = font_weight::normal;
    Hsla color = black();
    Length line_height = frac(1.618f);
    WhiteSpace white_space = WhiteSpace::Normal;
    TextOverflow overflow = TextOverflow::Clip;
    int line_clamp = 0;

    void refine(const TextStyleRefinement& r);
    float line_height_px() const;
};

// Paint-only changes applied while an element (or a named ancestor group) is hovered. They never
// change the layout.
class StyleRefinement {
  public:
    StyleRefinement&& bg(Hsla color) {
        background = color;
        return std::move(*this);
    }
    StyleRefinement&& border_color(Hsla color) {
        border = color;
        return std::move(*this);
    }
    StyleRefinement&& text_color(Hsla color) {
        text = color;
        return std::move(*this);
    }
    StyleRefinement&& opacity(float value) {
        alpha = value;
        return std::move(*this);
    }
    StyleRefinement&& visible() {
        visibility = true;
        return std::move(*this);
    }
    StyleRefinement&& invisible() {
        visibility = false;
        return std::move(*this);
    }

    std::optional<Hsla> background;
    std::optional<Hsla> border;
    std::optional<Hsla> text;
    std::optional<float> alpha;
    std::optional<bool> visibility;
};

// Starts a hover refinement: `div().hover(hovered().bg(tint))`.
inline StyleRefinement hovered() {
    return {};
}

struct Style {
    // layout
    Display display = Display::Flex;
    Position position = Position::Relative;
    FlexDirection direction = FlexDirection::Column;
    bool wrap = false;
    float grow = 0;
    float shrink = 1;
    Length basis;
    Align align_items = Align::Stretch;
    std::optional<Align> align_self;
    Justify justify = Justify::Start;
    float gap_x = 0;  // between columns (items of a row)
    float gap_y = 0;  // between rows (items of a column, lines of a wrapping row)
    Length width, height;
    Length min_width, min_height;  // automatic: a flex item's content minimum
    Length max_width, max_height;  // automatic: no maximum
    Edges<float> padding;
    Edges<float> margin;
    Edges<std::optional<Length>> inset;  // absolute positioning
    Overflow overflow_x = Overflow::Visible;
    Overflow overflow_y = Overflow::Visible;

    // paint
    Edges<float> border;
    Hsla border_color;
    Corners radius;
    std::optional<Hsla> background;
    float opacity = 1;
    bool visible = true;
    std::optional<CursorStyle> cursor;

    TextStyleRefinement text;
};

}  // namespace quillora::ui
