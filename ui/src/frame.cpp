/*
 * Searches a laid-out element tree by id and prints it as indented text. The searches share one
 * walk, parents before children, which skips an undisplayed element with all it holds and takes in
 * an image's fallback while that is shown. The dump recurses by itself but keeps to the same order
 * and skipping.
 */
#include "quillora/ui/frame.hpp"

#include <fmt/format.h>

#include <cmath>

namespace quillora::ui {

namespace {

bool displayed(const Element& e) {
    return e.style().display != Display::None;
}

// The visitor returns false to stop, and that false passes up through the recursion so no further
// sibling is visited. A hidden element returns true instead: it is skipped, and the walk goes on.
template <typename Visit>
bool walk(const Element& e, Visit&& visit) {
    if (!displayed(e)) return true;
    if (!visit(e)) return false;
    for (const Element& child : e.children()) {
        if (!walk(child, visit)) return false;
    }
    if (const Element* fallback = e.shown_fallback()) return walk(*fallback, visit);
    return true;
}

const Element* first_with_id(const Element& root, std::string_view id) {
    const Element* found = nullptr;
    walk(root, [&](const Element& e) {
        if (e.id() != id) return true;
        found = &e;
        return false;
    });
    return found;
}

std::string color_text(Hsla color) {
    const Rgba c = color.to_rgba();
    auto byte = [](float v) {
        // Clamped first, so channels out of range print as 00 or ff; 0.5 becomes 127.5, rounds to
        // 128 and prints as 80.
        return static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
    };
    return fmt::format("#{:02x}{:02x}{:02x}{:02x}", byte(c.r), byte(c.g), byte(c.b), byte(c.a));
}

const char* kind_name(Element::Kind kind) {
    switch (kind) {
        case Element::Kind::Div:
            return "div";
        case Element::Kind::Text:
            return "text";
        case Element::Kind::Image:
            return "img";
        case Element::Kind::Svg:
            return "svg";
        case Element::Kind::List:
            return "list";
        case Element::Kind::Canvas:
            return "canvas";
    }
    return "?";
}

// Writes one line for an element, then its children two spaces deeper, for example: text#title
// [8,8 120x20] "Hello" 14px #000000ff 1 line.
void dump_node(const Element& e, int depth, std::string& out) {
    if (!displayed(e)) return;
    const Bounds b = e.bounds();
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
    out += kind_name(e.kind());
    if (!e.id().empty()) out += "#" + e.id();
    out += fmt::format(" [{:g},{:g} {:g}x{:g}]", b.x, b.y, b.width, b.height);
    if (e.kind() == Element::Kind::Text) {
        const TextStyle& ts = e.text_style();
        out += fmt::format(
            " \"{}\" {:g}px {} {}", e.text_content(), ts.size, color_text(e.effective_text_color()),
            e.line_count() == 1 ? "1 line" : fmt::format("{} lines", e.line_count()));
        if (e.is_truncated()) out += " truncated";
    }
    if (const auto bg = e.effective_background()) out += " bg=" + color_text(*bg);
    if (!e.is_visible()) out += " invisible";
    if (e.is_hovered()) out += " hovered";
    if (e.kind() == Element::Kind::List) {
        const auto [first, last] = e.visible_range();
        out += fmt::format(" rows {}..{}", first, last);
    }
    if (e.kind() == Element::Kind::Image) {
        out += e.image_state() == ImageState::Ready    ? " ready"
               : e.image_state() == ImageState::Failed ? " failed"
                                                       : " loading";
    }
    out += '\n';
    for (const Element& child : e.children())
        dump_node(child, depth + 1, out);
    if (const Element* fallback = e.shown_fallback()) dump_node(*fallback, depth + 1, out);
}

}  // namespace

const Element* Frame::find(std::string_view id) const {
    return first_with_id(root_, id);
}

const Element* Frame::find(std::string_view id, std::string_view within) const {
    const Element* scope = first_with_id(root_, within);
    // A missing scope and a missing element both give null, so the caller cannot tell them apart.
    if (!scope) return nullptr;
    const Element* found = nullptr;
    walk(*scope, [&](const Element& e) {
        // The scope itself is no match, so looking for "row" within "row" finds a nested one.
        if (&e == scope || e.id() != id) return true;
        found = &e;
        return false;
    });
    return found;
}

// The results come in tree order and point into this frame's tree, so they last no longer than it
// does.
std::vector<const Element*> Frame::find_all(std::string_view id) const {
    std::vector<const Element*> found;
    walk(root_, [&](const Element& e) {
        if (e.id() == id) found.push_back(&e);
        return true;
    });
    return found;
}

std::string Frame::dump() const {
    std::string out;
    dump_node(root_, 0, out);
    return out;
}

}  // namespace quillora::ui
