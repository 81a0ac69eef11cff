#pragma once

// The element tree. A view's render function builds a fresh tree every frame with the builders at
// the end of this file:
//
//   div().id("row-3").flex_row().items_center().gap(8).p(12).bg(surface)
//       .child(svg("icons/play.svg").size(12).text_color(muted))
//       .child(text(title).truncate().min_w_0().flex_1())
//
// Every builder method changes the element and hands it on (as an rvalue), so calls chain on
// temporaries; on a named element, `e.bg(color);` changes it in place. The window lays the tree out
// (a flexbox subset), paints it, and keeps the laid-out tree as the frame that tests and event
// routing read back.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quillora/ui/accessibility.hpp"
#include "quillora/ui/color.hpp"
#include "quillora/ui/events.hpp"
#include "quillora/ui/focus.hpp"
#include "quillora/ui/geometry.hpp"
#include "quillora/ui/input_handler.hpp"
#include "quillora/ui/painter.hpp"
#include "quillora/ui/scroll.hpp"
#include "quillora/ui/style.hpp"
#include "quillora/ui/tooltip.hpp"

namespace quillora::ui {

class Element;

struct Underline {
    float thickness = 1;
    std::optional<Hsla> color;  // the run's text colour when unset
    bool operator==(const Underline&) const = default;
};

// A styled stretch of a text, in UTF-8 byte offsets [start, end).
struct TextHighlight {
    std::size_t start = 0;
    std::size_t end = 0;
    std::optional<Hsla> color;
    std::optional<float> weight;
    std::optional<std::string> family;
    std::optional<Underline> underline;

    TextHighlight&& with_color(Hsla value) && {
        color = value;
        return std::move(*this);
    }
    TextHighlight&& with_weight(float value) && {
        weight = value;
        return std::move(*this);
    }
    TextHighlight&& with_underline(Underline value) && {
        underline = value;
        return std::move(*this);
    }

    bool operator==(const TextHighlight&) const = default;
};

// A highlight of the bytes [start, end): `highlight(0, 6).with_weight(font_weight::bold)`.
inline TextHighlight highlight(std::size_t start, std::size_t end) {
    TextHighlight h;
    h.start = start;
    h.end = end;
    return h;
}

struct TextRange {
    std::size_t start = 0;
    std::size_t end = 0;
    bool contains(std::size_t index) const { return index >= start && index < end; }
    bool operator==(const TextRange&) const = default;
};

enum class ImageState : std::uint8_t { Loading, Ready, Failed };

namespace detail {

struct TextLayout;
struct DecodedImage;
class LayoutEngine;
class FramePass;

struct MeasureEntry {
    std::array<float, 6> key;
    Size size;
};

// What layout and paint record on each element.
struct NodeState {
    std::shared_ptr<const TextStyle> text_style;
    float min_content_width = std::numeric_limits<float>::quiet_NaN();
    float max_content_width = std::numeric_limits<float>::quiet_NaN();
    std::array<MeasureEntry, 4> measure_cache{};
    std::uint8_t measure_count = 0;
    std::uint8_t measure_next = 0;

    Point position;     // border-box origin relative to the parent's, before scrolling
    Size size;          // border-box size
    Bounds bounds;      // border box in window coordinates
    Bounds clip;        // the part of the bounds not clipped away by an ancestor
    Bounds child_clip;  // elements showing whole lines: where their children may paint
    Bounds extent;      // bounds united with every painted descendant's (for culling)
    Size content_size;  // scrolling elements: the size of what scrolls
    std::shared_ptr<ScrollHandle::State> scroll;    // scrolling elements: their position
    std::shared_ptr<const TextLayout> text_layout;  // texts: the last layout, at this width
    float text_layout_width = 0;
    std::size_t list_first = 0;
    std::size_t list_last = 0;
    ImageState image_state = ImageState::Loading;
    std::shared_ptr<const DecodedImage> image;

    std::uint64_t key = 0;    // the element's identity across frames (its path of ids and indexes)
    std::uint32_t order = 0;  // paint order, parents before children
    bool hovered = false;
    bool visible = true;
    std::optional<Hsla> background;
    Hsla border_color;
    Hsla text_color;
    float opacity = 1;
};

}  // namespace detail

struct Listeners {
    std::vector<std::pair<MouseButton, MouseDownListener>> mouse_down;
    std::vector<std::pair<MouseButton, MouseUpListener>> mouse_up;
    std::vector<std::pair<MouseButton, MouseUpListener>> mouse_up_outside;
    std::vector<MouseMoveListener> mouse_move;
    std::vector<ClickListener> click;
    std::vector<ScrollWheelListener> scroll_wheel;
    std::vector<HoverListener> hover;
    std::vector<TextRange> click_ranges;
    RangeClickListener range_click;
    std::vector<KeyDownListener> key_down;
    std::vector<std::pair<std::string, ActionListener>> actions;
};

// What an element does with the keyboard: the key context it names, the focus handle it tracks
// and the text-input handler it installs.
struct KeyHandling {
    std::string context;
    std::optional<FocusHandle> focus;
    std::optional<FocusHandle> input_focus;
    std::shared_ptr<InputHandler> input;
};

class Element {
  public:
    enum class Kind : std::uint8_t { Div, Text, Image, Svg, List, Canvas };

    // Builds the rows [first, last) of a uniform list, in order.
    using ListRender = std::function<std::vector<Element>(std::size_t first, std::size_t last)>;
    using CanvasLayout = std::function<void(const Bounds&)>;
    using CanvasPaint = std::function<void(const Bounds&, Painter&)>;

    explicit Element(Kind kind);
    Element(Element&&) noexcept;
    Element& operator=(Element&&) noexcept;
    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element();

    // ---- identity and tree ----
    Element&& id(std::string value) {
        id_ = std::move(value);
        return std::move(*this);
    }
    Element&& child(Element element);
    Element&& child(std::optional<Element> element);
    Element&& children(std::vector<Element> elements);
    // Calls `change(element)` when `condition` holds.
    template <typename F>
    Element&& when(bool condition, F&& change) {
        if (condition) change(*this);
        return std::move(*this);
    }

    // ---- flex layout ----
    Element&& flex_row() {
        style_.direction = FlexDirection::Row;
        return std::move(*this);
    }
    Element&& flex_col() {
        style_.direction = FlexDirection::Column;
        return std::move(*this);
    }
    Element&& flex_wrap() {
        style_.wrap = true;
        return std::move(*this);
    }
    Element&& flex_grow(float factor = 1) {
        style_.grow = factor;
        return std::move(*this);
    }
    Element&& flex_shrink(float factor = 1) {
        style_.shrink = factor;
        return std::move(*this);
    }
    Element&& flex_shrink_0() {
        style_.shrink = 0;
        return std::move(*this);
    }
    Element&& flex_basis(Length basis) {
        style_.basis = basis;
        return std::move(*this);
    }
    // Grows and shrinks from a basis of 0: shares the free space evenly with its siblings.
    Element&& flex_1() {
        style_.grow = 1;
        style_.shrink = 1;
        style_.basis = px(0);
        return std::move(*this);
    }
    Element&& flex_none() {
        style_.grow = 0;
        style_.shrink = 0;
        return std::move(*this);
    }
    Element&& items_start() {
        style_.align_items = Align::Start;
        return std::move(*this);
    }
    Element&& items_center() {
        style_.align_items = Align::Center;
        return std::move(*this);
    }
    Element&& self_end() {
        style_.align_self = Align::End;
        return std::move(*this);
    }
    Element&& justify_center() {
        style_.justify = Justify::Center;
        return std::move(*this);
    }
    Element&& justify_between() {
        style_.justify = Justify::Between;
        return std::move(*this);
    }
    Element&& gap(float pixels) {
        style_.gap_x = style_.gap_y = pixels;
        return std::move(*this);
    }

    // ---- sizes ----
    Element&& w(Length value) {
        style_.width = value;
        return std::move(*this);
    }
    Element&& h(Length value) {
        style_.height = value;
        return std::move(*this);
    }
    Element&& size(Length value) {
        style_.width = style_.height = value;
        return std::move(*this);
    }
    Element&& w_full() {
        style_.width = full();
        return std::move(*this);
    }
    Element&& h_full() {
        style_.height = full();
        return std::move(*this);
    }
    Element&& size_full() {
        style_.width = style_.height = full();
        return std::move(*this);
    }
    Element&& min_w(Length value) {
        style_.min_width = value;
        return std::move(*this);
    }
    Element&& min_h(Length value) {
        style_.min_height = value;
        return std::move(*this);
    }
    Element&& max_w(Length value) {
        style_.max_width = value;
        return std::move(*this);
    }
    Element&& max_h(Length value) {
        style_.max_height = value;
        return std::move(*this);
    }
    Element&& min_w_0() {
        style_.min_width = px(0);
        return std::move(*this);
    }
    Element&& min_h_0() {
        style_.min_height = px(0);
        return std::move(*this);
    }

    // ---- padding and margin ----
    Element&& p(float v) {
        style_.padding = {v, v, v, v};
        return std::move(*this);
    }
    Element&& p_x(float v) {
        style_.padding.left = style_.padding.right = v;
        return std::move(*this);
    }
    Element&& p_y(float v) {
        style_.padding.top = style_.padding.bottom = v;
        return std::move(*this);
    }
    Element&& pt(float v) {
        style_.padding.top = v;
        return std::move(*this);
    }
    Element&& pr(float v) {
        style_.padding.right = v;
        return std::move(*this);
    }
    Element&& pb(float v) {
        style_.padding.bottom = v;
        return std::move(*this);
    }
    Element&& pl(float v) {
        style_.padding.left = v;
        return std::move(*this);
    }
    Element&& m(float v) {
        style_.margin = {v, v, v, v};
        return std::move(*this);
    }
    Element&& m_x(float v) {
        style_.margin.left = style_.margin.right = v;
        return std::move(*this);
    }
    Element&& m_y(float v) {
        style_.margin.top = style_.margin.bottom = v;
        return std::move(*this);
    }
    Element&& mt(float v) {
        style_.margin.top = v;
        return std::move(*this);
    }
    Element&& mb(float v) {
        style_.margin.bottom = v;
        return std::move(*this);
    }
    Element&& ml(float v) {
        style_.margin.left = v;
        return std::move(*this);
    }

    // ---- positioning ----
    // Taken out of the flex flow and placed inside the parent's padding box by its insets;
    // later children paint above earlier ones.
    Element&& absolute() {
        style_.position = Position::Absolute;
        return std::move(*this);
    }
    Element&& top(Length v) {
        style_.inset.top = v;
        return std::move(*this);
    }
    Element&& right(Length v) {
        style_.inset.right = v;
        return std::move(*this);
    }
    Element&& bottom(Length v) {
        style_.inset.bottom = v;
        return std::move(*this);
    }
    Element&& left(Length v) {
        style_.inset.left = v;
        return std::move(*this);
    }
    Element&& inset(Length v) {
        style_.inset = {v, v, v, v};
        return std::move(*this);
    }
    Element&& inset_0() { return std::move(*this).inset(px(0)); }

    // ---- box painting ----
    Element&& bg(Hsla color) {
        style_.background = color;
        return std::move(*this);
    }
    Element&& border(float width) {
        style_.border = {width, width, width, width};
        return std::move(*this);
    }
    Element&& border_t(float w) {
        style_.border.top = w;
        return std::move(*this);
    }
    Element&& border_r(float w) {
        style_.border.right = w;
        return std::move(*this);
    }
    Element&& border_b(float w) {
        style_.border.bottom = w;
        return std::move(*this);
    }
    Element&& border_l(float w) {
        style_.border.left = w;
        return std::move(*this);
    }
    Element&& border_color(Hsla color) {
        style_.border_color = color;
        return std::move(*this);
    }
    Element&& rounded(float radius) {
        style_.radius = Corners::all(radius);
        return std::move(*this);
    }
    Element&& rounded_full() {
        style_.radius = Corners::all(std::numeric_limits<float>::infinity());
        return std::move(*this);
    }
    Element&& opacity(float value) {
        style_.opacity = value;
        return std::move(*this);
    }
    Element&& overflow_hidden() {
        style_.overflow_x = style_.overflow_y = Overflow::Clip;
        return std::move(*this);
    }
    // Scrolls its content vertically (and clips it on both axes); its position lives in the
    // handle given to `track_scroll`.
    Element&& overflow_y_scroll() {
        style_.overflow_x = Overflow::Clip;
        style_.overflow_y = Overflow::Scroll;
        return std::move(*this);
    }
    // A scrolling element that shows only what it holds whole: a line of text, or a box that
    // paints a background or border, that its top or bottom edge would cut is left out until it
    // is scrolled wholly into view (a thing taller than the element is cut as usual).
    Element&& show_whole_lines() {
        whole_lines_ = true;
        return std::move(*this);
    }
    Element&& track_scroll(ScrollHandle handle) {
        scroll_ = std::move(handle);
        return std::move(*this);
    }
    Element&& cursor(CursorStyle shape) {
        style_.cursor = shape;
        return std::move(*this);
    }
    Element&& cursor_pointer() { return std::move(*this).cursor(CursorStyle::PointingHand); }
    // Takes no space and paints nothing.
    Element&& hidden() {
        style_.display = Display::None;
        return std::move(*this);
    }
    // Keeps its space but paints nothing (a hover refinement can show it).
    Element&& invisible() {
        style_.visible = false;
        return std::move(*this);
    }
    // Keeps the pointer from reaching elements painted before it (overlay backdrops).
    Element&& occlude() {
        occlude_ = true;
        return std::move(*this);
    }

    // ---- pictures ----
    // Images: the element drawn while the picture loads or when it cannot be decoded.
    Element&& with_fallback(Element fallback);
    // Uniform lists: an element above the first row that scrolls away with the rows (a page's
    // header). It takes the list's width and the height it needs; row indexes stay those of the
    // rows, and bringing row 0 into view shows the header with it.
    Element&& list_header(Element header);
    // Uniform lists: past the header, the list comes to rest on a row's edge, so that no slice
    // of a row shows at its top. A wheel moves it by whole rows (small turns add up to one), a
    // row brought into view is shown whole below the top's edge, and the last rows leave room
    // below them rather than show a slice above.
    Element&& scroll_by_rows();

    // ---- text style (inherited by descendants) ----
    Element&& font_family(std::string family) {
        style_.text.family = std::move(family);
        return std::move(*this);
    }
    Element&& text_size(float pixels) {
        style_.text.size = pixels;
        return std::move(*this);
    }
    Element&& font_weight(float weight) {
        style_.text.weight = weight;
        return std::move(*this);
    }
    Element&& text_color(Hsla color) {
        style_.text.color = color;
        return std::move(*this);
    }
    Element&& line_height(Length value) {
        style_.text.line_height = value;
        return std::move(*this);
    }
    Element&& whitespace_nowrap() {
        style_.text.white_space = WhiteSpace::NoWrap;
        return std::move(*this);
    }
    // One line, cut with an ellipsis when it does not fit.
    Element&& truncate() {
        style_.text.white_space = WhiteSpace::NoWrap;
        style_.text.overflow = TextOverflow::Ellipsis;
        return std::move(*this);
    }
    // At most `lines` lines; what does not fit is clipped.
    Element&& line_clamp(int lines) {
        style_.text.line_clamp = lines;
        return std::move(*this);
    }
    // At most `lines` lines, wrapped; when more would be needed the last one ends in an ellipsis.
    Element&& line_clamp_ellipsis(int lines) {
        style_.text.line_clamp = lines;
        style_.text.white_space = WhiteSpace::Normal;
        style_.text.overflow = TextOverflow::Ellipsis;
        return std::move(*this);
    }

    // ---- hover ----
    Element&& hover(StyleRefinement refinement) {
        hover_ = std::move(refinement);
        return std::move(*this);
    }
    // Names this element as a hover group for its descendants.
    Element&& group(std::string name) {
        group_ = std::move(name);
        return std::move(*this);
    }
    // Applies `refinement` while the nearest ancestor of that group name is hovered.
    Element&& group_hover(std::string name, StyleRefinement refinement) {
        group_hover_.emplace_back(std::move(name), std::move(refinement));
        return std::move(*this);
    }

    // ---- listeners ----
    Element&& on_mouse_down(MouseButton button, MouseDownListener listener);
    Element&& on_mouse_up(MouseButton button, MouseUpListener listener);
    // A release anywhere away from the element, outside the window too. Every such listener
    // hears of it: stopping propagation in one does not keep it from the others.
    Element&& on_mouse_up_outside(MouseButton button, MouseUpListener listener);
    Element&& on_mouse_move(MouseMoveListener listener);
    Element&& on_click(ClickListener listener);
    Element&& on_scroll_wheel(ScrollWheelListener listener);
    // Hears the pointer enter (true) and leave (false) the element as it moves.
    Element&& on_hover(HoverListener listener);
    // Texts only: the given ranges (UTF-8 byte offsets) are clickable.
    Element&& on_click_ranges(std::vector<TextRange> ranges, RangeClickListener listener);
    // Key presses along the focus path that no key binding handled.
    Element&& on_key_down(KeyDownListener listener);
    // The action of this name, dispatched along the focus path.
    Element&& on_action(std::string action, ActionListener listener);

    // ---- keyboard ----
    // Names a key context: key bindings of that context apply while the element lies on the
    // focus path.
    Element&& key_context(std::string name);
    // Puts the element on the focus path while `handle` has focus.
    Element&& track_focus(FocusHandle handle);
    // While `handle` has focus, typed text and input-method composition go to `handler`, which
    // measures against this element's bounds.
    Element&& handle_input(FocusHandle handle, std::shared_ptr<InputHandler> handler);

    // ---- tooltip (see tooltip.hpp) ----
    // Shows `text` whole by the pointer once it has rested on the element a moment.
    Element&& tooltip(std::string text) {
        tooltip_ = std::make_unique<Tooltip>(Tooltip{std::move(text), false});
        return std::move(*this);
    }
    // The same, only while the element's text, or a text inside it, is cut short.
    Element&& tooltip_when_cut(std::string text) {
        tooltip_ = std::make_unique<Tooltip>(Tooltip{std::move(text), true});
        return std::move(*this);
    }

    // ---- assistive technology (see accessibility.hpp) ----
    Element&& accessible_role(AccessibleRole role) {
        accessible_for_edit().role = role;
        return std::move(*this);
    }
    Element&& accessible_name(std::string name) {
        accessible_for_edit().name = std::move(name);
        return std::move(*this);
    }
    Element&& accessible_description(std::string description) {
        accessible_for_edit().description = std::move(description);
        return std::move(*this);
    }
    Element&& accessible_text(std::string text) {
        accessible_for_edit().text = std::move(text);
        return std::move(*this);
    }
    Element&& accessible_shortcut(std::string key) {
        accessible_for_edit().shortcut = std::move(key);
        return std::move(*this);
    }
    Element&& accessible_checked(bool checked) {
        accessible_for_edit().checked = checked;
        return std::move(*this);
    }
    Element&& accessible_expanded(bool expanded) {
        accessible_for_edit().expanded = expanded;
        return std::move(*this);
    }
    Element&& accessible_selected(bool selected) {
        accessible_for_edit().selected = selected;
        return std::move(*this);
    }
    Element&& accessible_disabled(bool disabled) {
        accessible_for_edit().disabled = disabled;
        return std::move(*this);
    }
    // The keyboard is here inside the focused element (the selected row of the focused pane).
    Element&& accessible_current(bool current) {
        accessible_for_edit().current = current;
        return std::move(*this);
    }
    Element&& accessible_value(AccessibleValue value,
                               std::function<void(double, Window&)> set_value = {}) {
        AccessibleInfo& info = accessible_for_edit();
        info.value = value;
        info.set_value = std::move(set_value);
        return std::move(*this);
    }

    // ---- read back (valid once the element belongs to a laid-out frame) ----
    Kind kind() const { return kind_; }
    const std::string& id() const { return id_; }
    const Style& style() const { return style_; }
    const std::vector<Element>& children() const { return children_; }
    const Listeners* listeners() const { return listeners_.get(); }
    const KeyHandling* key_handling() const { return keys_.get(); }
    const AccessibleInfo* accessible() const { return accessible_.get(); }
    const Tooltip* tooltip() const { return tooltip_.get(); }
    // Whether the element's text, or a text inside it, is cut short (laid-out frames).
    bool holds_cut_text() const;

    // The border box in window coordinates.
    Bounds bounds() const { return state_.bounds; }
    // The part of the bounds that no clipping ancestor cuts away.
    Bounds visible_bounds() const { return state_.clip; }
    // The bounds united with those of every descendant painted (where painting it may reach).
    Bounds painted_extent() const { return state_.extent; }
    // Texts: the text; other elements: every descendant text, joined by single spaces.
    std::string text_content() const;
    // The text style in force here (inherited and own settings).
    const TextStyle& text_style() const;
    // Paint style in force, hover refinements applied.
    std::optional<Hsla> effective_background() const { return state_.background; }
    Hsla effective_border_color() const { return state_.border_color; }
    Hsla effective_text_color() const { return state_.text_color; }
    bool is_visible() const { return state_.visible; }
    bool is_hovered() const { return state_.hovered; }
    // Texts: the lines shown (after clamping), and whether an ellipsis cut the text.
    std::size_t line_count() const;
    bool is_truncated() const;
    // Texts: the text as laid out (a cut one ends in its ellipsis, if it has one).
    std::string shown_text() const;
    // Texts: the UTF-8 byte offset of the character under a window point, if any.
    std::optional<std::size_t> text_index_at(Point point) const;
    // Uniform lists, lazy columns and grids: how many rows (cells) they hold, built or not.
    std::size_t list_count() const;
    // Whether the first child of a uniform list is its header rather than a row.
    bool has_list_header() const;
    // Uniform lists and lazy columns: the rows built for this frame, [first, last).
    std::pair<std::size_t, std::size_t> visible_range() const {
        return {state_.list_first, state_.list_last};
    }
    // Images: whether the picture (rather than the fallback) is shown.
    ImageState image_state() const { return state_.image_state; }
    // Images: the fallback element when it is shown in place of the picture.
    const Element* shown_fallback() const;
    // Scrolling elements: the size of their content.
    Size content_size() const { return state_.content_size; }

  private:
    friend Element text(std::string);
    friend Element styled_text(std::string, std::vector<TextHighlight>);
    friend Element img(std::string);
    friend Element svg(std::string);
    friend Element uniform_list(std::string, std::size_t, float, ListRender);
    friend Element lazy_column(std::string, std::size_t, float, std::uint64_t, ListRender);
    friend Element lazy_grid(std::string, std::size_t, float, float, std::uint64_t, ListRender);
    friend Element canvas(CanvasPaint, CanvasLayout);
    friend class detail::LayoutEngine;
    friend class detail::FramePass;

    struct TextData {
        std::string text;
        std::vector<TextHighlight> highlights;
    };
    struct ImageData {
        std::string path;
        std::unique_ptr<Element> fallback;
    };
    struct SvgData {
        std::string path;
    };
    struct ListData {
        std::size_t count = 0;
        float row_height = 0;
        ListRender render;
        // A lazy column: rows of their own heights, `gap` apart, that scroll with an ancestor.
        bool lazy = false;
        float gap = 0;
        std::uint64_t content_key = 0;
        // A lazy grid: each row of the column holds as many cells of this width as fit.
        float cell_width = 0;
        // A uniform list's header: then the first child, before the rows.
        bool header = false;
        // The list rests on a row's edge (scroll_by_rows).
        bool by_rows = false;
    };
    struct CanvasData {
        CanvasPaint paint;
        CanvasLayout after_layout;
    };

    Listeners& listeners_for_edit();
    KeyHandling& keys_for_edit();
    AccessibleInfo& accessible_for_edit() {
        if (!accessible_) accessible_ = std::make_unique<AccessibleInfo>();
        return *accessible_;
    }

    Kind kind_;
    bool occlude_ = false;
    bool whole_lines_ = false;
    std::string id_;
    std::string group_;
    Style style_;
    std::optional<StyleRefinement> hover_;
    std::vector<std::pair<std::string, StyleRefinement>> group_hover_;
    std::optional<ScrollHandle> scroll_;
    std::vector<Element> children_;
    std::unique_ptr<Listeners> listeners_;
    std::unique_ptr<KeyHandling> keys_;
    std::unique_ptr<AccessibleInfo> accessible_;
    std::unique_ptr<Tooltip> tooltip_;
    std::variant<std::monostate, TextData, ImageData, SvgData, ListData, CanvasData> payload_;
    detail::NodeState state_;
};

// A box; its children stack in a column until `flex_row()` says otherwise.
Element div();
// A text in the inherited text style; wraps within the available width unless told otherwise.
Element text(std::string content);
// A text with styled stretches (colour, weight, family, underline) over byte ranges.
Element styled_text(std::string content, std::vector<TextHighlight> highlights);
// A picture from a file, scaled to cover its box keeping its aspect ratio (the excess is cropped).
Element img(std::string path);
// An icon from the window's assets: a single-colour mask painted in the text colour.
Element svg(std::string asset_path);
// A virtualised list of `count` rows of `row_height` pixels that scrolls vertically; `render`
// builds only the rows in view.
Element uniform_list(std::string id, std::size_t count, float row_height,
                     Element::ListRender render);
// A column of `count` rows of their own heights, `gap` pixels apart, that builds only the rows in
// view: it does not scroll by itself but takes the height of all its rows, and the rows that the
// scrolling container it lies in (or the window) shows are built. A row's height is measured the
// first time it is built and kept for as long as the column is laid out in every frame with the
// same `content_key`, width and text style; a row never built counts with the average height of
// the first rows measured. `content_key` names what the rows show: a new key measures anew.
Element lazy_column(std::string id, std::size_t count, float gap, std::uint64_t content_key,
                    Element::ListRender render);
// A lazy column of `count` cells `cell_width` pixels wide, as many to a row as its width holds
// (at least one), `gap` pixels apart both ways: `render` builds the cells [first, last) of the
// rows in view, which are placed left to right. The rows are measured as a lazy column's are.
Element lazy_grid(std::string id, std::size_t count, float cell_width, float gap,
                  std::uint64_t content_key, Element::ListRender render);
// A custom element: `paint` draws it; `after_layout` gets its bounds once they are known.
Element canvas(Element::CanvasPaint paint, Element::CanvasLayout after_layout = {});

}  // namespace quillora::ui
