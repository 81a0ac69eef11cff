/*
 * Builds the elements of a view and answers questions about them once they are laid out. The free
 * functions at the end make an element of one kind and put what only that kind needs into its
 * payload; the chained setters then change that element in place and hand it on as an rvalue.
 * Listeners and key handling are allocated on first use, so an element without them holds two null
 * pointers. Line counts, truncation and hit testing read the text layout kept in the element's
 * state and give empty answers while there is none.
 */
#include "quillora/ui/element.hpp"

#include <QTextLine>

#include "frame_pass.hpp"
#include "text_system.hpp"
#include "utf.hpp"

namespace quillora::ui {

Element::Element(Kind kind) : kind_(kind) {}
Element::Element(Element&&) noexcept = default;
Element& Element::operator=(Element&&) noexcept = default;
Element::~Element() = default;

// Returns a reference to this same element, not a new one. A chain that starts from a temporary
// must end in an Element, because a reference kept to its result would dangle after the statement.
Element&& Element::child(Element element) {
    children_.push_back(std::move(element));
    return std::move(*this);
}

Element&& Element::child(std::optional<Element> element) {
    if (element) children_.push_back(std::move(*element));
    return std::move(*this);
}

Element&& Element::children(std::vector<Element> elements) {
    if (children_.empty()) {
        // With nothing to keep, the vector is taken over whole; otherwise the new elements go
        // behind those already there.
        children_ = std::move(elements);
    } else {
        for (Element& e : elements)
            children_.push_back(std::move(e));
    }
    return std::move(*this);
}

Listeners& Element::listeners_for_edit() {
    if (!listeners_) listeners_ = std::make_unique<Listeners>();
    return *listeners_;
}

Element&& Element::on_mouse_down(MouseButton button, MouseDownListener listener) {
    listeners_for_edit().mouse_down.emplace_back(button, std::move(listener));
    return std::move(*this);
}

Element&& Element::on_mouse_up(MouseButton button, MouseUpListener listener) {
    listeners_for_edit().mouse_up.emplace_back(button, std::move(listener));
    return std::move(*this);
}

Element&& Element::on_mouse_up_outside(MouseButton button, MouseUpListener listener) {
    listeners_for_edit().mouse_up_outside.emplace_back(button, std::move(listener));
    return std::move(*this);
}

Element&& Element::on_mouse_move(MouseMoveListener listener) {
    listeners_for_edit().mouse_move.push_back(std::move(listener));
    return std::move(*this);
}

Element&& Element::on_click(ClickListener listener) {
    listeners_for_edit().click.push_back(std::move(listener));
    return std::move(*this);
}

Element&& Element::on_scroll_wheel(ScrollWheelListener listener) {
    listeners_for_edit().scroll_wheel.push_back(std::move(listener));
    return std::move(*this);
}

Element&& Element::on_hover(HoverListener listener) {
    listeners_for_edit().hover.push_back(std::move(listener));
    return std::move(*this);
}

Element&& Element::on_click_ranges(std::vector<TextRange> ranges, RangeClickListener listener) {
    // Replaces the ranges and listener of an earlier call, whereas the other listeners add up.
    Listeners& l = listeners_for_edit();
    l.click_ranges = std::move(ranges);
    l.range_click = std::move(listener);
    return std::move(*this);
}

Element&& Element::on_key_down(KeyDownListener listener) {
    listeners_for_edit().key_down.push_back(std::move(listener));
    return std::move(*this);
}

Element&& Element::on_action(std::string action, ActionListener listener) {
    listeners_for_edit().actions.emplace_back(std::move(action), std::move(listener));
    return std::move(*this);
}

KeyHandling& Element::keys_for_edit() {
    if (!keys_) keys_ = std::make_unique<KeyHandling>();
    return *keys_;
}

Element&& Element::key_context(std::string name) {
    keys_for_edit().context = std::move(name);
    return std::move(*this);
}

Element&& Element::track_focus(FocusHandle handle) {
    keys_for_edit().focus = std::move(handle);
    return std::move(*this);
}

Element&& Element::handle_input(FocusHandle handle, std::shared_ptr<InputHandler> handler) {
    // The input handler has its own focus handle beside the one from track_focus, so setting one
    // leaves the other as it was.
    KeyHandling& keys = keys_for_edit();
    keys.input_focus = std::move(handle);
    keys.input = std::move(handler);
    return std::move(*this);
}

Element&& Element::with_fallback(Element fallback) {
    // On an element that is not an image the fallback is dropped without a sign.
    if (auto* image = std::get_if<ImageData>(&payload_)) {
        image->fallback = std::make_unique<Element>(std::move(fallback));
    }
    return std::move(*this);
}

std::size_t Element::list_count() const {
    const auto* list = std::get_if<ListData>(&payload_);
    return list ? list->count : 0;
}

bool Element::has_list_header() const {
    const auto* list = std::get_if<ListData>(&payload_);
    return list && list->header;
}

Element&& Element::list_header(Element header) {
    auto* list = std::get_if<ListData>(&payload_);
    // Lazy lists and other kinds take no header; the one passed in is discarded.
    if (!list || list->lazy) return std::move(*this);
    // The header lives as the first child, and the flag records that. A second call therefore
    // replaces that child instead of inserting another, which would push the old header down among
    // the rows.
    if (list->header) {
        children_.front() = std::move(header);
    } else {
        children_.insert(children_.begin(), std::move(header));
        list->header = true;
    }
    return std::move(*this);
}

Element&& Element::scroll_by_rows() {
    if (auto* list = std::get_if<ListData>(&payload_); list && !list->lazy) list->by_rows = true;
    return std::move(*this);
}

namespace {

// Joins the displayed texts in tree order with one space between them. Empty texts add no space:
// "Save", "" and "Ctrl" give "Save Ctrl".
void collect_text(const Element& e, std::string& out) {
    if (e.style().display == Display::None) return;
    if (e.kind() == Element::Kind::Text) {
        const std::string own = e.text_content();
        if (own.empty()) return;
        if (!out.empty()) out.push_back(' ');
        out.append(own);
        return;
    }
    for (const Element& child : e.children())
        collect_text(child, out);
    if (const Element* fallback = e.shown_fallback()) collect_text(*fallback, out);
}

}  // namespace

std::string Element::text_content() const {
    // A text element gives its own text even when its display is None; the check for that is made
    // only while collecting from other kinds. This return also ends the recursion from
    // collect_text.
    if (const auto* text = std::get_if<TextData>(&payload_)) return text->text;
    std::string out;
    collect_text(*this, out);
    return out;
}

const Element* Element::shown_fallback() const {
    const auto* image = std::get_if<ImageData>(&payload_);
    // The fallback stands in while the image is loading as well as after it failed.
    if (!image || !image->fallback || state_.image_state == ImageState::Ready) return nullptr;
    return image->fallback.get();
}

const TextStyle& Element::text_style() const {
    // Static because a reference is returned: elements without a style of their own share this
    // one.
    static const TextStyle defaults;
    return state_.text_style ? *state_.text_style : defaults;
}

std::size_t Element::line_count() const {
    return state_.text_layout ? static_cast<std::size_t>(state_.text_layout->shown_lines) : 0;
}

bool Element::is_truncated() const {
    return state_.text_layout && state_.text_layout->truncated;
}

std::string Element::shown_text() const {
    return state_.text_layout ? state_.text_layout->text : std::string();
}

// Stops at the first cut text it meets. A hidden element answers false for everything inside it.
bool Element::holds_cut_text() const {
    if (style_.display == Display::None) return false;
    if (is_truncated()) return true;
    for (const Element& child : children_) {
        if (child.holds_cut_text()) return true;
    }
    return false;
}

std::optional<std::size_t> Element::text_index_at(Point point) const {
    const auto& layout = state_.text_layout;
    if (!layout || !layout->layout) return std::nullopt;
    const Bounds box = detail::content_box(*this);
    const float x = point.x - box.x, y = point.y - box.y;
    // Coordinates are relative to the content box here. The right and bottom edges are outside, so
    // y cannot land one line past the last.
    if (x < 0 || y < 0 || x >= layout->width || y >= layout->height()) return std::nullopt;
    const int line_index = static_cast<int>(y / layout->line_height);
    // The layout may hold more lines than are shown, and a point must not hit a hidden one.
    if (line_index >= std::min(layout->shown_lines, layout->layout->lineCount())) {
        return std::nullopt;
    }
    const QTextLine line = layout->layout->lineAt(line_index);
    // The empty room to the right of a short line is no hit, though it lies in the box.
    if (x >= line.naturalTextWidth()) return std::nullopt;
    // Asks for the character under x, not the nearest gap between two. Qt counts in UTF-16 units,
    // so the position is converted below, against the text as laid out.
    const int position = line.xToCursor(x, QTextLine::CursorOnCharacter);
    return detail::utf8_offset(layout->text, position);
}

Element div() {
    return Element(Element::Kind::Div);
}

Element text(std::string content) {
    Element e(Element::Kind::Text);
    e.payload_ = Element::TextData{std::move(content), {}};
    return e;
}

Element styled_text(std::string content, std::vector<TextHighlight> highlights) {
    Element e(Element::Kind::Text);
    e.payload_ = Element::TextData{std::move(content), std::move(highlights)};
    return e;
}

Element img(std::string path) {
    Element e(Element::Kind::Image);
    e.payload_ = Element::ImageData{std::move(path), nullptr};
    return e;
}

Element svg(std::string asset_path) {
    Element e(Element::Kind::Svg);
    e.payload_ = Element::SvgData{std::move(asset_path)};
    return e;
}

Element uniform_list(std::string id, std::size_t count, float row_height,
                     Element::ListRender render) {
    Element e(Element::Kind::List);
    e.id_ = std::move(id);
    // Rows too wide are cut off, and the list scrolls by height only. The lazy kinds below set no
    // overflow here.
    e.style_.overflow_x = Overflow::Clip;
    e.style_.overflow_y = Overflow::Scroll;
    e.payload_ = Element::ListData{count, row_height, std::move(render)};
    return e;
}

Element lazy_column(std::string id, std::size_t count, float gap, std::uint64_t content_key,
                    Element::ListRender render) {
    Element e(Element::Kind::List);
    e.id_ = std::move(id);
    // The row height stays 0, as the caller gives none; lazy tells this list from a uniform one.
    Element::ListData data{count, 0, std::move(render)};
    data.lazy = true;
    data.gap = gap;
    data.content_key = content_key;
    e.payload_ = std::move(data);
    return e;
}

Element lazy_grid(std::string id, std::size_t count, float cell_width, float gap,
                  std::uint64_t content_key, Element::ListRender render) {
    Element e = lazy_column(std::move(id), count, gap, content_key, std::move(render));
    // A cell width below 1, zero and negative included, is stored as 1.
    std::get<Element::ListData>(e.payload_).cell_width = std::max(cell_width, 1.0f);
    return e;
}

Element canvas(Element::CanvasPaint paint, Element::CanvasLayout after_layout) {
    // Either callback may be empty, since the frame pass tests both before calling: after_layout
    // while placing, paint while painting.
    Element e(Element::Kind::Canvas);
    e.payload_ = Element::CanvasData{std::move(paint), std::move(after_layout)};
    return e;
}

}  // namespace quillora::ui
