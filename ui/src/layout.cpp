/*
 * Computes the size and position of each element in a tree, in the manner of CSS flexbox, with
 * extra care for scrolling boxes and for lists that build rows on demand. layout_root resolves
 * text styles and keys down the tree and then calls compute, which either measures a node (cached,
 * no placing) or performs its final layout. Performing a container sets its children's positions
 * before descending into them, because compute shifts the shared visible range, window_top_ and
 * window_bottom_, by the node's position. Lazy columns build the rows inside that range and set
 * remeasured_ when a height turns out different, which makes layout_root run another pass. Sizes
 * include padding and border, and NaN stands for a size that is not set.
 */
#include "layout.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "frame_index.hpp"

namespace quillora::ui::detail {

namespace {

// NaN is unequal even to itself, so an unset size has to be tested with is_set; comparing with ==
// none would be false every time.
constexpr float none = std::numeric_limits<float>::quiet_NaN();
// Tolerance for rounding errors in float sums, used when lines are broken and when leftover
// violations are weighed.
constexpr float epsilon = 1e-4f;

bool is_set(float v) {
    return !std::isnan(v);
}

float resolve(Length length, float basis) {
    switch (length.kind) {
        case Length::Kind::Px:
            return length.value;
        case Length::Kind::Fraction:
            // A fraction needs a known, finite basis: 0.5 of 300 is 150, while 0.5 of an unset or
            // infinite basis is unset and so behaves like an automatic size.
            return is_set(basis) && std::isfinite(basis) ? basis * length.value : none;
        case Length::Kind::Auto:
            break;
    }
    return none;
}

float resolve(const std::optional<Length>& length, float basis) {
    return length ? resolve(*length, basis) : none;
}

// A size within its minimum and maximum (either may be unset); the minimum wins.
float clamp_size(float value, float min, float max) {
    // The order of the two tests makes the minimum win: 50 with minimum 80 and maximum 60 stays
    // 50, then rises to 80. A negative result is lifted to zero.
    if (is_set(max)) value = std::min(value, max);
    if (is_set(min)) value = std::max(value, min);
    return std::max(value, 0.0f);
}

// Counts the borders as well as the padding, since a node's width covers both; subtracting this
// gives the width left for content.
float padding_h(const Style& s) {
    return s.padding.left + s.padding.right + s.border.left + s.border.right;
}
float padding_v(const Style& s) {
    return s.padding.top + s.padding.bottom + s.border.top + s.border.bottom;
}

// The finalizer of SplitMix64: spreads every input bit over the whole result.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// How many rows of a lazy column are measured, when it is first laid out, to estimate the rows
// not built yet.
constexpr std::size_t estimate_rows = 8;

bool in_flow(const Element& e) {
    return e.style().display != Display::None && e.style().position != Position::Absolute;
}

// Unset values count as equal, otherwise a measurement made with any constraint unset could not be
// found again in the cache.
bool same(float a, float b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// Tells whether a node needs a text style of its own or can share its parent's.
bool refines_text(const TextStyleRefinement& r) {
    return r.family || r.size || r.weight || r.color || r.line_height || r.white_space ||
           r.overflow || r.line_clamp;
}

// One child of a flex container while its line is resolved.
struct FlexItem {
    // Points into the container's children_, which must not be reallocated while the items are in
    // use.
    Element* element;
    Align align;
    float margin_main_start, margin_main_end, margin_cross_start, margin_cross_end;
    float cross_definite;  // a column child's width, when known before its height
    // base is the size before growing or shrinking; hypothetical is that size held within min_main
    // and max_main, and it decides line breaks and whether the line grows.
    float base, min_main, max_main, hypothetical;
    float main = 0;
    float cross = 0;
    // Tells whether the cross size was left open by the style; stretching applies to such items
    // alone.
    bool cross_auto = true;
    bool frozen = false;
    // How far clamping moved the item from its share: positive when the minimum raised it,
    // negative when the maximum cut it.
    float violation = 0;

    float margins_main() const { return margin_main_start + margin_main_end; }
    float margins_cross() const { return margin_cross_start + margin_cross_end; }
};

// Sizes the items of one line along the main axis: the flexible-lengths resolution of CSS
// flexbox (grow or shrink, then freeze the items that hit their minimum or maximum and share the
// rest again).
void resolve_flexible_lengths(std::vector<FlexItem>& items, std::size_t begin, std::size_t end,
                              float available, float gap) {
    // The range must not be empty, or end - begin - 1 would wrap round to a huge unsigned number;
    // flex skips empty lines for this reason.
    const float gaps = gap * static_cast<float>(end - begin - 1);
    float used = gaps;
    for (std::size_t i = begin; i < end; ++i)
        used += items[i].hypothetical + items[i].margins_main();
    // The direction is settled once from the hypothetical sizes and holds for all rounds below,
    // even as items freeze.
    const bool growing = used < available;

    auto factor = [&](const FlexItem& it) {
        return growing ? it.element->style().grow : it.element->style().shrink;
    };
    for (std::size_t i = begin; i < end; ++i) {
        FlexItem& it = items[i];
        // Items that cannot take part are fixed first: those with a zero factor, and those whose
        // limit already pushed them against the line's direction, such as a base of 200 cut to 150
        // in a growing line.
        it.frozen = factor(it) == 0 || (growing && it.base > it.hypothetical) ||
                    (!growing && it.base < it.hypothetical);
        it.main = it.frozen ? it.hypothetical : it.base;
    }
    auto free_space = [&] {
        // Frozen items count with their final size and the others with their base, so each round
        // shares out what the frozen ones left over.
        float free = available - gaps;
        for (std::size_t i = begin; i < end; ++i) {
            free -= (items[i].frozen ? items[i].main : items[i].base) + items[i].margins_main();
        }
        return free;
    };
    const float initial_free = free_space();

    for (;;) {
        float factors = 0, scaled_shrink = 0;
        bool any = false;
        for (std::size_t i = begin; i < end; ++i) {
            if (items[i].frozen) continue;
            any = true;
            factors += factor(items[i]);
            scaled_shrink += items[i].element->style().shrink * items[i].base;
        }
        if (!any) break;
        float remaining = free_space();
        // Factors that add up to less than 1 hand out just that part of the space. With 100 free
        // and two items of grow 0.25, factors is 0.5, the limit is 50, and each item gets 25; the
        // other 50 stays empty.
        if (factors < 1) {
            const float limited = initial_free * factors;
            if (std::abs(limited) < std::abs(remaining)) remaining = limited;
        }
        float total_violation = 0;
        for (std::size_t i = begin; i < end; ++i) {
            FlexItem& it = items[i];
            if (it.frozen) continue;
            float target = it.base;
            if (growing && factors > 0) {
                target += remaining * it.element->style().grow / factors;
            } else if (!growing && scaled_shrink > 0) {
                // Shrinking is weighted by base size, so larger items give up more. Bases of 100
                // and 300 with shrink 1 in a space of 300 lose 25 and 75, ending at 75 and 225.
                target += remaining * it.element->style().shrink * it.base / scaled_shrink;
            }
            const float clamped = clamp_size(target, it.min_main, it.max_main);
            it.violation = clamped - target;
            total_violation += it.violation;
            it.main = clamped;
        }
        for (std::size_t i = begin; i < end; ++i) {
            FlexItem& it = items[i];
            if (it.frozen) continue;
            // Three items with base 0 and grow 1 share 300, the first limited to 50: each is
            // offered 100, the first is cut and the total violation is -50, so that one alone
            // freezes. The next round shares the remaining 250 as 125 each. If the violations
            // cancel out, all items freeze and the loop ends.
            if (std::abs(total_violation) < epsilon || (total_violation > 0 && it.violation > 0) ||
                (total_violation < 0 && it.violation < 0)) {
                it.frozen = true;
            }
        }
    }
}

}  // namespace

void LayoutEngine::layout_root(Element& root, Size viewport) {
    // A lazy column that measured rows it had counted at an estimated height leaves the sizes
    // around it stale: the tree is laid out again with the measured heights (a few times at most,
    // as each pass can only bring other rows into view).
    constexpr int passes = 3;
    for (int pass = 0; pass < passes; ++pass) {
        // Cached measurements from the pass before were taken with estimated row heights, so they
        // must go before anything is measured again.
        if (pass > 0) forget_measures(root);
        remeasured_ = false;
        // Has to come before compute, which reads the text styles and keys this sets on the nodes.
        resolve_styles(root, std::make_shared<const TextStyle>(), child_key(0, root, 0));
        root.state_.position = {0, 0};
        window_top_ = 0;
        window_bottom_ = viewport.height;
        Constraints c;
        // The root's size is exact, and the same numbers serve as the space available and as the
        // basis for fractions.
        c.width = c.avail_w = c.pct_w = viewport.width;
        c.height = c.avail_h = c.pct_h = viewport.height;
        compute(root, c, true);
        // A pass that met no changed row height is final; the last pass is kept whatever it met.
        if (!remeasured_) break;
    }
}

void LayoutEngine::forget_measures(Element& node) {
    NodeState& st = node.state_;
    // Zeroing the count is enough to make old cache entries unreachable. The text layout on the
    // node is kept, as text_layout checks it against the width asked for.
    st.measure_count = 0;
    st.measure_next = 0;
    st.min_content_width = st.max_content_width = none;
    for (Element& child : node.children_)
        forget_measures(child);
    // An image's fallback lives in the payload and not in children_, so the loop above does not
    // reach it.
    if (auto* image = std::get_if<Element::ImageData>(&node.payload_); image && image->fallback) {
        forget_measures(*image->fallback);
    }
}

void LayoutEngine::resolve_styles(Element& node, const std::shared_ptr<const TextStyle>& parent,
                                  std::uint64_t key) {
    // The key is derived from the parent's key, the element and its index. Scroll states and lazy
    // row heights are looked up by it in context_, so it must be set before either is asked for.
    node.state_.key = key;
    // A node that changes nothing shares its parent's style object; a copy is made just where a
    // refinement applies.
    if (refines_text(node.style_.text)) {
        auto own = std::make_shared<TextStyle>(*parent);
        own->refine(node.style_.text);
        node.state_.text_style = std::move(own);
    } else {
        node.state_.text_style = parent;
    }
    for (std::size_t i = 0; i < node.children_.size(); ++i) {
        Element& child = node.children_[i];
        resolve_styles(child, node.state_.text_style, child_key(key, child, i));
    }
    if (auto* image = std::get_if<Element::ImageData>(&node.payload_); image && image->fallback) {
        // The fallback takes the index after the last child, so that it does not share an index
        // with one of them.
        resolve_styles(*image->fallback, node.state_.text_style,
                       child_key(key, *image->fallback, node.children_.size()));
    }
}

// With perform false this answers the size and may use the cache. With perform true it must run in
// full, because sizes, positions and built rows are written into the tree on the way; the caller
// has to set the node's position first.
Size LayoutEngine::compute(Element& node, const Constraints& c, bool perform) {
    if (perform) {
        // The node's position is known: the visible range, from here on in its coordinates.
        const float top = window_top_, bottom = window_bottom_;
        // A visible range of 0 to 600 becomes -200 to 400 for a node placed at y 200. The old
        // range is put back afterwards, so siblings start from the parent's range.
        window_top_ -= node.state_.position.y;
        window_bottom_ -= node.state_.position.y;
        const Size size = compute_uncached(node, c, true);
        window_top_ = top;
        window_bottom_ = bottom;
        return size;
    }
    // Measuring repeats with the same constraints while the ancestors size themselves.
    const std::array<float, 6> key{c.width, c.height, c.avail_w, c.avail_h, c.pct_w, c.pct_h};
    NodeState& st = node.state_;
    // All six constraints are part of the key, since a different basis for fractions can change
    // the size even when the width is the same.
    for (std::uint8_t i = 0; i < st.measure_count; ++i) {
        const MeasureEntry& e = st.measure_cache[i];
        if (std::equal(key.begin(), key.end(), e.key.begin(), same)) return e.size;
    }
    const Size size = compute_uncached(node, c, false);
    // The cache is a ring: once it is full, the oldest entry is overwritten, while the count stays
    // at the capacity.
    st.measure_cache[st.measure_next] = {key, size};
    st.measure_next = static_cast<std::uint8_t>((st.measure_next + 1) % st.measure_cache.size());
    st.measure_count = std::min<std::uint8_t>(st.measure_count + 1, st.measure_cache.size());
    return size;
}

// Settles width before height, because the height of wrapped text or of a column depends on the
// width. When performing, it then stores the size and lays out what is inside according to the
// node's kind.
Size LayoutEngine::compute_uncached(Element& node, const Constraints& c, bool perform) {
    const Style& s = node.style_;
    const float ph = padding_h(s), pv = padding_v(s);
    const float min_w = resolve(s.min_width, c.pct_w), max_w = resolve(s.max_width, c.pct_w);
    const float min_h = resolve(s.min_height, c.pct_h), max_h = resolve(s.max_height, c.pct_h);
    // A size imposed by the parent replaces the style's own, but both are still held within the
    // node's minimum and maximum and do not fall below its padding and borders.
    float w = is_set(c.width) ? c.width : resolve(s.width, c.pct_w);
    float h = is_set(c.height) ? c.height : resolve(s.height, c.pct_h);
    if (is_set(w)) w = std::max(clamp_size(w, min_w, max_w), ph);
    if (is_set(h)) h = std::max(clamp_size(h, min_h, max_h), pv);

    switch (node.kind_) {
        case Element::Kind::Text: {
            if (!is_set(w)) w = clamp_size(fit_content_width(node, c.avail_w), min_w, max_w);
            const TextLayout& layout = text_layout(node, std::max(0.0f, w - ph));
            if (!is_set(h)) h = clamp_size(layout.height() + pv, min_h, max_h);
            break;
        }
        case Element::Kind::List: {
            const auto& list = std::get<Element::ListData>(node.payload_);
            if (!is_set(w)) {
                // A list takes all the width on offer, and just its padding and borders when the
                // offer is unlimited or unset.
                w = clamp_size(std::isfinite(c.avail_w) ? c.avail_w : ph, min_w, max_w);
            }
            if (!is_set(h)) {
                // Rows of fixed height need a multiplication: 100 rows of 20 under a header of 30
                // make 2030. A lazy list has to add up known and estimated heights instead.
                const float rows = list.lazy ? lazy_height(node, std::max(0.0f, w - ph))
                                             : static_cast<float>(list.count) * list.row_height +
                                                   list_header_height(node, std::max(0.0f, w - ph));
                h = clamp_size(rows + pv, min_h, max_h);
            }
            break;
        }
        case Element::Kind::Image:
        case Element::Kind::Svg:
        case Element::Kind::Canvas:
            // These kinds add no size of their own here, so without a width or height they
            // collapse to padding and borders.
            if (!is_set(w)) w = clamp_size(ph, min_w, max_w);
            if (!is_set(h)) h = clamp_size(pv, min_h, max_h);
            break;
        case Element::Kind::Div: {
            if (!is_set(w)) w = clamp_size(fit_content_width(node, c.avail_w), min_w, max_w);
            const float inner_w = std::max(0.0f, w - ph);
            if (!is_set(h)) {
                // The height is unset at this point, so this call measures the children to find
                // it; the performing call further down then places them within the settled height.
                const Size content = flex(node, inner_w, none, false);
                h = std::max(clamp_size(content.height + pv, min_h, max_h), pv);
            }
            if (perform) {
                // A scrolling box settles its offset against its size before placing children.
                node.state_.size = {w, h};
                const float top = window_top_, bottom = window_bottom_;
                if (s.overflow_y != Overflow::Visible) {
                    // What lies outside a clipping box is not visible, so the range is cut to the
                    // box before the children see it. Lazy columns inside would otherwise build
                    // rows that are hidden.
                    window_top_ = std::max(window_top_, 0.0f);
                    window_bottom_ = std::min(window_bottom_, h);
                }
                const Size content = flex(node, inner_w, std::max(0.0f, h - pv), true);
                window_top_ = top;
                window_bottom_ = bottom;
                node.state_.content_size = {content.width + ph, content.height + pv};
            }
            break;
        }
    }

    if (perform) {
        node.state_.size = {w, h};
        // Drops any earlier scroll state; the branches below that make the node scroll set it
        // anew.
        node.state_.scroll.reset();
        switch (node.kind_) {
            case Element::Kind::List:
                if (std::get<Element::ListData>(node.payload_).lazy) {
                    layout_lazy(node);
                } else {
                    layout_list(node);
                }
                break;
            case Element::Kind::Image:
                layout_image_fallback(node);
                break;
            case Element::Kind::Div:
                // Absolute children are placed against the node's final size, which is why they
                // wait until that size is stored.
                place_absolute_children(node);
                if (s.overflow_y == Overflow::Scroll) scroll_children(node);
                break;
            default:
                break;
        }
    }
    return {w, h};
}

// Works in steps: gather the children in flow, break them into lines, resolve main sizes, then
// cross sizes, and, when performing, set positions and descend. inner_w and inner_h exclude
// padding and borders, as does the returned content size; inner_h is unset while the height is
// being measured.
Size LayoutEngine::flex(Element& node, float inner_w, float inner_h, bool perform) {
    const Style& s = node.style_;
    const bool row = s.direction == FlexDirection::Row;
    // A scrolling column has no limit along its main axis, so its items keep their hypothetical
    // heights instead of being shrunk to fit the box.
    const bool scrolls_main = !row && s.overflow_y == Overflow::Scroll;
    const float main_inner = row ? inner_w : (scrolls_main ? none : inner_h);
    const float cross_inner = row ? inner_h : inner_w;
    const float gap_main = row ? s.gap_x : s.gap_y;
    const float gap_cross = row ? s.gap_y : s.gap_x;

    std::vector<FlexItem> items;
    items.reserve(node.children_.size());
    for (Element& child : node.children_) {
        if (!in_flow(child)) continue;
        const Style& cs = child.style_;
        FlexItem it{};
        it.element = &child;
        it.align = cs.align_self.value_or(s.align_items);
        it.margin_main_start = row ? cs.margin.left : cs.margin.top;
        it.margin_main_end = row ? cs.margin.right : cs.margin.bottom;
        it.margin_cross_start = row ? cs.margin.top : cs.margin.left;
        it.margin_cross_end = row ? cs.margin.bottom : cs.margin.right;
        it.cross_definite = none;

        Constraints measure;
        measure.pct_w = inner_w;
        measure.pct_h = inner_h;
        if (!row) {
            float cw = resolve(cs.width, inner_w);
            // A stretched child of a column has a known width before its height is measured: 300
            // less margins of 10 on both sides gives 280. Its text can then wrap at the right
            // width.
            if (!is_set(cw) && it.align == Align::Stretch) cw = inner_w - it.margins_cross();
            if (is_set(cw)) {
                cw = clamp_size(cw, resolve(cs.min_width, inner_w), resolve(cs.max_width, inner_w));
            }
            it.cross_definite = cw;
            measure.width = cw;
            measure.avail_w = inner_w - it.margins_cross();
        }
        // The content's own extent along the main axis, measured only when needed.
        float content_main = none;
        // Measuring descends into the child, so it is put off until a base or a minimum needs it,
        // and the result is reused for the second of these.
        auto content = [&] {
            if (!is_set(content_main)) {
                content_main =
                    row ? max_content_width(child) : compute(child, measure, false).height;
            }
            return content_main;
        };

        const Length& main_size = row ? cs.width : cs.height;
        const float main_basis = row ? inner_w : inner_h;
        const float specified = resolve(main_size, main_basis);
        // The basis comes first, then the width or height, then the content. A fractional basis is
        // unset in a scrolling column, whose main size is unlimited, while a fractional height
        // there still refers to inner_h.
        float base = resolve(cs.basis, main_inner);
        if (!is_set(base)) base = specified;
        if (!is_set(base)) base = content();

        it.max_main = resolve(row ? cs.max_width : cs.max_height, main_basis);
        it.min_main = resolve(row ? cs.min_width : cs.min_height, main_basis);
        if (!is_set(it.min_main)) {
            // The automatic minimum: a flex item does not shrink below its content unless it
            // clips or scrolls what overflows.
            const Overflow overflow = row ? cs.overflow_x : cs.overflow_y;
            const auto* list = std::get_if<Element::ListData>(&child.payload_);
            // A list that is not lazy may also shrink to nothing, as it scrolls its rows itself; a
            // lazy one has no scrolling of its own and keeps its content height as the minimum.
            if (overflow != Overflow::Visible || (list && !list->lazy)) {
                it.min_main = 0;
            } else {
                float minimum = row ? min_content_width(child) : content();
                // A size given in the style caps the automatic minimum: content 200 wide in an
                // item of width 120 gives a minimum of 120.
                if (is_set(specified)) minimum = std::min(minimum, specified);
                if (is_set(it.max_main)) minimum = std::min(minimum, it.max_main);
                it.min_main = minimum;
            }
        }
        it.base = base;
        it.hypothetical = clamp_size(base, it.min_main, it.max_main);
        items.push_back(it);
    }

    // Lines: one, unless the container wraps and knows its main size.
    std::vector<std::pair<std::size_t, std::size_t>> lines;
    if (!s.wrap || !is_set(main_inner)) {
        lines.emplace_back(0, items.size());
    } else {
        std::size_t begin = 0;
        float used = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const float outer = items[i].hypothetical + items[i].margins_main();
            // In 300 with a gap of 10, items of 140 fill a line with 140 + 10 + 140 = 290, and a
            // third would reach 440, so it starts a new line. The i > begin test lets an item
            // wider than the container stand alone in its line instead of leaving an empty one
            // before it.
            if (i > begin && used + gap_main + outer > main_inner + epsilon) {
                lines.emplace_back(begin, i);
                begin = i;
                used = outer;
            } else {
                used += (i > begin ? gap_main : 0) + outer;
            }
        }
        lines.emplace_back(begin, items.size());
    }

    for (const auto& [begin, end] : lines) {
        if (begin == end) continue;
        if (is_set(main_inner)) {
            resolve_flexible_lengths(items, begin, end, main_inner, gap_main);
        } else {
            // Without a known main size there is no free space to share or to make up, so the
            // hypothetical sizes stand.
            for (std::size_t i = begin; i < end; ++i)
                items[i].main = items[i].hypothetical;
        }
    }

    // Cross sizes, then each line's cross size and stretching.
    for (FlexItem& it : items) {
        Element& child = *it.element;
        const Style& cs = child.style_;
        Constraints measure;
        measure.pct_w = inner_w;
        measure.pct_h = inner_h;
        if (row) {
            float ch = resolve(cs.height, inner_h);
            // A fractional height in a row whose own height is unset counts as automatic too, so
            // such an item can still be stretched.
            it.cross_auto = !is_set(ch);
            if (is_set(ch)) {
                it.cross = clamp_size(ch, resolve(cs.min_height, inner_h),
                                      resolve(cs.max_height, inner_h));
            } else {
                measure.width = it.main;
                it.cross = compute(child, measure, false).height;
            }
        } else {
            it.cross_auto = cs.width.is_auto();
            if (is_set(it.cross_definite)) {
                it.cross = it.cross_definite;
            } else {
                // Reached by a column's child with no resolvable width that is not stretched; it
                // takes the width that fits its content within the space beside its margins.
                measure.height = it.main;
                measure.avail_w = inner_w - it.margins_cross();
                it.cross = compute(child, measure, false).width;
            }
        }
    }

    std::vector<float> line_cross(lines.size(), 0);
    float main_total = 0, cross_total = 0;
    for (std::size_t l = 0; l < lines.size(); ++l) {
        const auto [begin, end] = lines[l];
        float used = 0;
        for (std::size_t i = begin; i < end; ++i) {
            line_cross[l] = std::max(line_cross[l], items[i].cross + items[i].margins_cross());
            used += items[i].main + items[i].margins_main() + (i > begin ? gap_main : 0);
        }
        // A single line fills the container's cross size, so centring and stretching refer to the
        // container and not to the tallest item. With several lines, each keeps the size of its
        // largest item.
        if (lines.size() == 1 && is_set(cross_inner)) line_cross[l] = cross_inner;
        main_total = std::max(main_total, used);
        cross_total += line_cross[l] + (l > 0 ? gap_cross : 0);
        for (std::size_t i = begin; i < end; ++i) {
            FlexItem& it = items[i];
            // The stretched size leaves room for the margins and still obeys the item's own
            // minimum and maximum, so an item may end up smaller than its line.
            if (it.align != Align::Stretch || !it.cross_auto) continue;
            const Style& cs = it.element->style_;
            const float basis = row ? inner_h : inner_w;
            it.cross = clamp_size(line_cross[l] - it.margins_cross(),
                                  resolve(row ? cs.min_height : cs.min_width, basis),
                                  resolve(row ? cs.max_height : cs.max_width, basis));
        }
    }

    if (perform) {
        // Places the children first, so that a scrolling box can settle its offset (and bring an
        // item into view) before lazy columns inside it build the rows it shows.
        const float start_x = s.border.left + s.padding.left;
        const float start_y = s.border.top + s.padding.top;
        float cross_pos = 0;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            const auto [begin, end] = lines[l];
            float used = 0;
            for (std::size_t i = begin; i < end; ++i) {
                used += items[i].main + items[i].margins_main() + (i > begin ? gap_main : 0);
            }
            // For a scrolling column the room is the visible height, so short content can still be
            // centred or pushed to the end. When no size is known the room equals what is used and
            // nothing is free.
            const float room = is_set(main_inner)                ? main_inner
                               : scrolls_main && is_set(inner_h) ? inner_h
                                                                 : used;
            float free = room - used;
            // Content of 500 in a box of 300 would leave -200, and aligning it to the end would
            // start it above the box's top, where scrolling does not reach.
            if (scrolls_main) free = std::max(free, 0.0f);
            float pos = 0, between = 0;
            switch (s.justify) {
                case Justify::Start:
                    break;
                case Justify::Center:
                    pos = free / 2;
                    break;
                case Justify::End:
                    pos = free;
                    break;
                case Justify::Between:
                    // Needs at least two items to have a space between them: 60 free among three
                    // items adds 30 to each of the two gaps. Negative free space is not spread, so
                    // items do not overlap through this.
                    if (end - begin > 1 && free > 0)
                        between = free / static_cast<float>(end - begin - 1);
                    break;
            }
            for (std::size_t i = begin; i < end; ++i) {
                FlexItem& it = items[i];
                pos += it.margin_main_start;
                const float slack = line_cross[l] - it.cross - it.margins_cross();
                float offset = 0;
                if (it.align == Align::Center) offset = slack / 2;
                if (it.align == Align::End) offset = slack;
                const float cross_at = cross_pos + it.margin_cross_start + offset;
                // Positions are relative to the node's outer corner and do not contain the scroll
                // offset, which stays in the scroll state.
                it.element->state_.position = row ? Point{start_x + pos, start_y + cross_at}
                                                  : Point{start_x + cross_at, start_y + pos};
                pos += it.main + it.margin_main_end + gap_main + between;
            }
            cross_pos += line_cross[l] + gap_cross;
        }
        const float top = window_top_, bottom = window_bottom_;
        std::optional<std::string> inside_id;
        float content_height = 0;
        if (s.overflow_y == Overflow::Scroll) {
            auto state = scroll_state(node);
            inside_id = resolve_pending_child(*state, node.children_);
            float item_top = none, item_height = 0;
            // The pending index counts all children, while items holds those in flow. A hidden or
            // absolute child is not found, item_top stays unset, and the request is dropped
            // without moving.
            if (state->pending_item && *state->pending_item < node.children_.size()) {
                const Element* item = &node.children_[*state->pending_item];
                for (const FlexItem& it : items) {
                    if (it.element != item) continue;
                    item_top = item->state_.position.y;
                    // The child's state_.size is not written until it is performed below, so the
                    // height is taken from the item.
                    item_height = row ? it.cross : it.main;
                }
            }
            content_height = (row ? cross_total : main_total) + padding_v(s);
            apply_scroll(node, *state, content_height, item_top, item_height);
            // Offsets are zero or negative, so subtracting one moves the range down the content: a
            // box 300 tall with offset -100 shows 100 to 400.
            window_top_ = std::max(window_top_, 0.0f) - state->offset.y;
            window_bottom_ = std::min(window_bottom_, node.state_.size.height) - state->offset.y;
        }
        for (FlexItem& it : items) {
            Constraints exact;
            // Both sizes are handed over as exact, so the child adopts what was decided here and
            // does not size itself from its content again.
            exact.width = row ? it.main : it.cross;
            exact.height = row ? it.cross : it.main;
            exact.pct_w = inner_w;
            exact.pct_h = inner_h;
            compute(*it.element, exact, true);
        }
        // An element inside a child has its place once the children are laid out.
        if (inside_id) scroll_to_inside(node, *scroll_state(node), *inside_id, content_height);
        window_top_ = top;
        window_bottom_ = bottom;
    }
    return row ? Size{main_total, cross_total} : Size{cross_total, main_total};
}

// Places children taken out of the flow against the box inside the node's borders, padding
// included. Each child is measured first, because an offset from the right or bottom edge needs
// its size, and is then performed with that size as exact.
void LayoutEngine::place_absolute_children(Element& node) {
    const Style& s = node.style_;
    const float cb_x = s.border.left, cb_y = s.border.top;
    const float cb_w = std::max(0.0f, node.state_.size.width - s.border.left - s.border.right);
    const float cb_h = std::max(0.0f, node.state_.size.height - s.border.top - s.border.bottom);
    for (Element& child : node.children_) {
        const Style& cs = child.style_;
        if (cs.display == Display::None || cs.position != Position::Absolute) continue;
        const float l = resolve(cs.inset.left, cb_w), r = resolve(cs.inset.right, cb_w);
        const float t = resolve(cs.inset.top, cb_h), b = resolve(cs.inset.bottom, cb_h);
        const float mh = cs.margin.left + cs.margin.right, mv = cs.margin.top + cs.margin.bottom;
        Constraints c;
        c.pct_w = cb_w;
        c.pct_h = cb_h;
        c.width = resolve(cs.width, cb_w);
        c.height = resolve(cs.height, cb_h);
        // Two opposite insets fix an open size: 400 wide with left 20 and right 30 leaves 350,
        // less the margins. A width from the style takes precedence.
        if (!is_set(c.width) && is_set(l) && is_set(r)) c.width = std::max(0.0f, cb_w - l - r - mh);
        if (!is_set(c.height) && is_set(t) && is_set(b))
            c.height = std::max(0.0f, cb_h - t - b - mv);
        c.avail_w = cb_w - (is_set(l) ? l : 0) - (is_set(r) ? r : 0) - mh;
        c.avail_h = cb_h - (is_set(t) ? t : 0) - (is_set(b) ? b : 0) - mv;
        const Size size = compute(child, c, false);

        // Without insets the child starts at the corner of the content area, so the padding counts
        // here although it does not for the inset cases.
        float x = s.border.left + s.padding.left + cs.margin.left;
        if (is_set(l)) {
            x = cb_x + l + cs.margin.left;
        } else if (is_set(r)) {
            // With no borders or margins, a box of 400, right 10 and a child 100 wide give x =
            // 290. Left wins when both sides are set.
            x = cb_x + cb_w - r - cs.margin.right - size.width;
        }
        float y = s.border.top + s.padding.top + cs.margin.top;
        if (is_set(t)) {
            y = cb_y + t + cs.margin.top;
        } else if (is_set(b)) {
            y = cb_y + cb_h - b - cs.margin.bottom - size.height;
        }
        child.state_.position = {x, y};
        Constraints exact;
        exact.width = size.width;
        exact.height = size.height;
        exact.pct_w = cb_w;
        exact.pct_h = cb_h;
        compute(child, exact, true);
    }
}

// Where the element of `id` stands inside `element`, below its top, and how tall it is; none
// when no element inside has that id. The element is taken with what stands beside it: with the
// outermost of the rows it lies in, one inside the other, so that its line shows whole.
std::optional<LayoutEngine::Inside> LayoutEngine::find_inside(const Element& element,
                                                              std::string_view id) {
    const bool row =
        element.kind_ == Element::Kind::Div && element.style_.direction == FlexDirection::Row;
    for (const Element& child : element.children_) {
        if (child.style_.display == Display::None) continue;
        const NodeState& st = child.state_;
        std::optional<Inside> found;
        // The match starts as lying in rows; the flag survives through directly nested rows and is
        // cleared by the first other parent, after which the found range stays as it is apart from
        // being shifted.
        if (child.id() == id) {
            found = Inside{st.position.y, st.size.height, true};
        } else if (auto inside = find_inside(child, id)) {
            found = Inside{st.position.y + inside->top, inside->height, inside->in_rows};
        }
        if (!found) continue;
        if (!found->in_rows || !row) return Inside{found->top, found->height, false};
        // A button at y 4 in a row 30 tall is reported as the whole row, 0 to 30. A column holding
        // that row at y 100 then reports top 100 and height 30.
        return Inside{0, element.state_.size.height, true};
    }
    return std::nullopt;
}

// A request to scroll to a child by its id becomes one by the child's index, now that the
// children are known. An id no child has is returned: it may be that of an element inside one,
// found once the children are laid out (scroll_to_inside).
std::optional<std::string> LayoutEngine::resolve_pending_child(
    ScrollHandle::State& state, const std::vector<Element>& children) {
    if (!state.pending_child_id) return std::nullopt;
    // The request is taken out of the state here, so it is handled once. If several children carry
    // the id, the first one wins.
    std::string id = std::move(*state.pending_child_id);
    state.pending_child_id.reset();
    for (std::size_t i = 0; i < children.size(); ++i) {
        if (children[i].id() == id) {
            state.pending_item = i;
            return std::nullopt;
        }
    }
    return id;
}

void LayoutEngine::scroll_to_inside(Element& node, ScrollHandle::State& state, std::string_view id,
                                    float content_height) {
    for (std::size_t i = 0; i < node.children_.size(); ++i) {
        const Element& child = node.children_[i];
        if (!in_flow(child)) continue;
        if (const auto inside = find_inside(child, id)) {
            // apply_scroll heeds an item's place only while a pending item is set, so the index is
            // stored just for that call, which clears it again. If no child contains the id, the
            // offset stays as it was.
            state.pending_item = i;
            apply_scroll(node, state, content_height, child.state_.position.y + inside->top,
                         inside->height);
            return;
        }
    }
}

std::shared_ptr<ScrollHandle::State> LayoutEngine::scroll_state(Element& node) {
    // A handle attached to the element supplies the state; otherwise it is looked up under the
    // node's key.
    if (node.scroll_) return node.scroll_->state();
    return context_.scroll_states.get(node.state_.key);
}

// Settles the vertical offset, which runs from 0 at the top down to the negative of the longest
// scroll. item_top and item_height are in the node's coordinates without scrolling; an unset
// item_top means there is nothing to bring into view.
void LayoutEngine::apply_scroll(Element& node, ScrollHandle::State& state, float content_height,
                                float item_top, float item_height) {
    const Style& s = node.style_;
    const float height = node.state_.size.height;
    const float max = std::max(0.0f, content_height - height);
    float offset = state.offset.y;
    if (state.pending_item && is_set(item_top)) {
        const float view_top = s.border.top + s.padding.top;
        const float view_bottom = height - s.border.bottom - s.padding.bottom;
        switch (state.pending_strategy) {
            case ScrollStrategy::Top:
                offset = view_top - item_top;
                break;
            case ScrollStrategy::Center:
                offset = (view_top + view_bottom) / 2 - (item_top + item_height / 2);
                break;
            case ScrollStrategy::Nearest:
                // Moves as little as needed. In a box 300 tall, an item at 400 with height 40 ends
                // at 440, so the offset becomes 300 - 400 - 40 = -140. The top is tested first,
                // and an item already in view changes nothing.
                if (item_top + offset < view_top) {
                    offset = view_top - item_top;
                } else if (item_top + item_height + offset > view_bottom) {
                    offset = view_bottom - item_top - item_height;
                }
                break;
        }
    }
    // Requests last for one layout, whether or not the item was found; keeping them would pull the
    // view back after the user scrolls on.
    state.pending_item.reset();
    state.pending_child_id.reset();
    // How far a container showing whole lines rested past the content's end holds while the
    // content stays as long (placing it sets the room again).
    const float reach = max + (node.whole_lines_ ? state.rest_past_end : 0.0f);
    state.offset = {0, std::clamp(offset, -reach, 0.0f)};
    state.max_offset = {0, reach};
}

// Repeats the clamping that flex did for the same box, now with the content size stored on the
// node, and leaves the state on the node. flex has already used up the pending requests, so the
// offset normally stays the same.
void LayoutEngine::scroll_children(Element& node) {
    auto state = scroll_state(node);
    const auto inside_id = resolve_pending_child(*state, node.children_);
    float top = none, height = 0;
    if (state->pending_item && *state->pending_item < node.children_.size()) {
        const Element& item = node.children_[*state->pending_item];
        if (in_flow(item)) {
            top = item.state_.position.y;
            height = item.state_.size.height;
        }
    }
    apply_scroll(node, *state, node.state_.content_size.height, top, height);
    if (inside_id) scroll_to_inside(node, *state, *inside_id, node.state_.content_size.height);
    node.state_.scroll = std::move(state);
}

float LayoutEngine::list_header_height(Element& node, float inner_w) {
    const auto& list = std::get<Element::ListData>(node.payload_);
    if (!list.header || node.children_.empty()) return 0;
    Constraints c;
    // Measured with the constraints of a full-width child, so the height can change with the
    // list's width. The header is the first child; without one the height is zero.
    c.width = c.avail_w = c.pct_w = inner_w;
    return compute(node.children_.front(), c, false).height;
}

// Lays out a list of rows of equal height, building just the rows in view. The offset has to be
// settled first, because the range passed to render follows from it; the header stays as the first
// child while the rows after it are replaced.
void LayoutEngine::layout_list(Element& node) {
    const auto& list = std::get<Element::ListData>(node.payload_);
    const Style& s = node.style_;
    const float left = s.border.left + s.padding.left, top = s.border.top + s.padding.top;
    const float inner_w = std::max(0.0f, node.state_.size.width - padding_h(s));
    const float inner_h = std::max(0.0f, node.state_.size.height - padding_v(s));
    const float row = list.row_height;
    // The header, when there is one, comes first and the rows below it.
    const std::size_t fixed = list.header && !node.children_.empty() ? 1 : 0;
    const float header = list_header_height(node, inner_w);
    const float content_height =
        header + static_cast<float>(list.count) * std::max(row, 0.0f) + padding_v(s);

    auto state = scroll_state(node);
    float item_top = none, item_height = row;
    if (state->pending_item && *state->pending_item < list.count) {
        // With a header of 30 and rows of 20, row 5 starts 130 below the content's top.
        item_top = top + header + static_cast<float>(*state->pending_item) * row;
        // The first row is shown with the header above it.
        if (*state->pending_item == 0) {
            item_top = top;
            item_height = header + row;
        }
    }
    const bool by_rows = list.by_rows && row > 0;
    float scroll_height = content_height;
    if (by_rows) {
        // The furthest it scrolls is a row's edge: the last rows may leave room below them.
        const float natural = content_height - node.state_.size.height;
        // Rounds the longest scroll up to a row's edge. Ten rows of 20 in a box of 90 without
        // header or padding give 110, or 5.5 rows, which becomes 6 rows, 120, and a scroll height
        // of 210. The small subtraction stops rounding noise from adding a row.
        if (natural > header) {
            scroll_height = header + std::ceil((natural - header) / row - 1e-3f) * row +
                            node.state_.size.height;
        }
    }
    apply_scroll(node, *state, scroll_height, item_top, item_height);
    if (by_rows) {
        // Distance scrolled beyond the header, so row edges are counted from there. While the
        // header is still partly in view this is negative and the offset is left alone.
        const float past = -state->offset.y - header;
        const float rows_past = past / row;
        if (past > 0 && std::abs(rows_past - std::round(rows_past)) > 1e-3f) {
            // A row brought into view from below stays whole under the top's edge; otherwise
            // the nearest edge is taken.
            const bool from_below = is_set(item_top) && item_top + state->offset.y > top + 0.5f;
            const float rows = from_below ? std::ceil(rows_past) : std::round(rows_past);
            // With rows of 20 and no header, an offset of -47 is 2.35 rows: it settles at -40, or
            // at -60 when a row came in from below. The limit keeps it within the longest scroll.
            state->offset.y = std::max(-(header + rows * row), -state->max_offset.y);
        }
        state->row_step = row;
        state->rows_from = header;
    } else {
        // A step of zero marks a list that does not stop at row edges.
        state->row_step = 0;
    }
    node.state_.content_size = {node.state_.size.width, scroll_height};

    std::size_t first = 0, last = 0;
    if (row > 0 && inner_h > 0 && list.count > 0) {
        // With 50 scrolled, rows of 20 and 100 visible, first is 2 and last is 8, one past the
        // final row, so partly visible rows at both ends are built. Both are held to the row
        // count.
        const double scrolled = -static_cast<double>(state->offset.y) - header;
        first = std::min(list.count,
                         static_cast<std::size_t>(std::floor(std::max(scrolled, 0.0) / row)));
        last =
            std::min(list.count,
                     static_cast<std::size_t>(std::ceil(std::max(scrolled + inner_h, 0.0) / row)));
    }
    node.state_.list_first = first;
    node.state_.list_last = last;
    node.state_.scroll = std::move(state);
    // Rows built earlier are discarded, and the header, if any, is kept.
    node.children_.erase(node.children_.begin() + static_cast<std::ptrdiff_t>(fixed),
                         node.children_.end());
    if (first < last && list.render) {
        for (Element& built : list.render(first, last))
            node.children_.push_back(std::move(built));
    }

    if (fixed) {
        Element& head = node.children_.front();
        head.state_.position = {left, top};
        Constraints exact;
        exact.width = exact.pct_w = exact.avail_w = inner_w;
        exact.height = exact.pct_h = header;
        compute(head, exact, true);
    }
    for (std::size_t k = fixed; k < node.children_.size(); ++k) {
        Element& child = node.children_[k];
        const std::size_t index = first + k - fixed;
        // These rows did not exist when styles were resolved for the tree, so it is done here. The
        // key uses the row's index in the list and not its place among the built rows, which
        // changes as the list scrolls.
        resolve_styles(child, node.state_.text_style, child_key(node.state_.key, child, index));
        child.state_.position = {left, top + header + static_cast<float>(index) * row};
        Constraints exact;
        exact.width = exact.pct_w = inner_w;
        exact.height = exact.pct_h = row;
        compute(child, exact, true);
    }
}

namespace {

// The cells to a row of a lazy grid of cells `cell_width` wide, `gap` apart, at this inner width;
// one for a lazy column (no cell width).
std::size_t cells_per_row(float cell_width, float gap, float inner_w) {
    if (cell_width <= 0) return 1;
    // n cells take n widths and n - 1 gaps, so one gap is added to the width before dividing: 320
    // with cells of 100 and a gap of 10 gives 330 / 110 = 3.
    const float fit = std::floor((inner_w + gap) / (cell_width + gap));
    // At least one cell goes into a row however narrow it is, which also keeps rows_of from
    // dividing by zero.
    return fit >= 1 ? static_cast<std::size_t>(fit) : 1;
}

// The rows that `count` cells fill.
std::size_t rows_of(std::size_t count, std::size_t cells) {
    // Rounds up: 10 cells at 3 to a row make 4 rows, and no cells make none.
    return (count + cells - 1) / cells;
}

}  // namespace

RowHeights::Column& LayoutEngine::lazy_rows(Element& node, float inner_w) {
    const auto& list = std::get<Element::ListData>(node.payload_);
    const std::size_t row_count =
        rows_of(list.count, cells_per_row(list.cell_width, list.gap, inner_w));
    const TextStyle& text = *node.state_.text_style;
    // What the heights depend on besides the rows themselves: the width and the inherited text.
    std::uint64_t identity = list.content_key;
    const auto fold = [&identity](std::uint64_t value) {
        // Each value is mixed into the result so far, so the order of the calls matters. Anything
        // new that affects row heights must be folded in too, or the identity would not change
        // with it.
        identity = mix(identity * 31 + mix(value + 1));
    };
    const auto bits = [](float value) {
        std::uint32_t out = 0;
        // Copies the raw bits, so even the smallest change of width or font size gives another
        // identity, which a conversion to an integer would lose.
        std::memcpy(&out, &value, sizeof out);
        return out;
    };
    fold(bits(inner_w));
    fold(std::hash<std::string>{}(text.family));
    fold(bits(text.size));
    fold(bits(text.weight));
    fold(bits(text.line_height_px()));
    fold(static_cast<std::uint64_t>(text.white_space));
    RowHeights::Column& column = context_.row_heights.get(node.state_.key, identity, row_count);
    // An unset estimate marks a column whose first rows have not been sampled. Known heights are
    // reused, and eight rows adding up to 240 give an estimate of 30; without rows it is 0, which
    // avoids dividing by zero.
    if (std::isnan(column.estimate)) {
        const std::size_t seed = std::min(row_count, estimate_rows);
        float sum = 0;
        for (std::size_t i = 0; i < seed; ++i) {
            if (std::isnan(column.heights[i]))
                column.heights[i] = measure_row(node, i, inner_w).second;
            sum += column.heights[i];
        }
        column.estimate = seed > 0 ? sum / static_cast<float>(seed) : 0;
    }
    return column;
}

// Builds one row and measures it, returning both so that layout_lazy can keep the element it has
// paid for. The height includes the row's vertical margins but not the gap to the next row.
std::pair<Element, float> LayoutEngine::measure_row(Element& node, std::size_t index,
                                                    float inner_w) {
    const auto& list = std::get<Element::ListData>(node.payload_);
    const std::size_t cells = cells_per_row(list.cell_width, list.gap, inner_w);
    // In a grid of 8 cells, 3 to a row, row 2 covers cells 6 and 7: the end is held to the count.
    const std::size_t first = index * cells, last = std::min(list.count, first + cells);
    std::vector<Element> built =
        list.render && first < last ? list.render(first, last) : std::vector<Element>{};
    // When nothing is built, a hidden element of height 0 stands in, so callers still get one
    // element for the row.
    if (built.empty()) return {div().hidden(), 0.0f};
    // Cells are wrapped in a row of their own with the list's gap between them; in a plain column
    // the first built element is the row itself.
    Element row = list.cell_width > 0 ? div().flex_row().gap(list.gap).children(std::move(built))
                                      : std::move(built.front());
    // The row is new and has no text style or key yet, and measuring reads both.
    resolve_styles(row, node.state_.text_style, child_key(node.state_.key, row, index));
    if (row.style_.display == Display::None) return {std::move(row), 0.0f};
    const Style& rs = row.style_;
    Constraints measure;
    measure.width = std::max(0.0f, inner_w - rs.margin.left - rs.margin.right);
    measure.avail_w = measure.pct_w = measure.width;
    const float height = compute(row, measure, false).height + rs.margin.top + rs.margin.bottom;
    return {std::move(row), height};
}

float LayoutEngine::lazy_height(Element& node, float inner_w) {
    const auto& list = std::get<Element::ListData>(node.payload_);
    const RowHeights::Column& column = lazy_rows(node, inner_w);
    const std::size_t rows = rows_of(list.count, cells_per_row(list.cell_width, list.gap, inner_w));
    // Gaps lie between rows: 100 rows estimated at 30 with a gap of 4 come to 99 * 4 + 3000 =
    // 3396.
    float total = rows > 0 ? list.gap * static_cast<float>(rows - 1) : 0;
    for (const float height : column.heights)
        total += std::isnan(height) ? column.estimate : height;
    return total;
}

// Builds the rows of a lazy column that fall into the visible range and stores their true heights.
// The scrolling is done by a box around it, so the range comes from window_top_ and
// window_bottom_, which compute has already moved into this node's coordinates.
void LayoutEngine::layout_lazy(Element& node) {
    const auto& list = std::get<Element::ListData>(node.payload_);
    const Style& s = node.style_;
    const float left = s.border.left + s.padding.left, top = s.border.top + s.padding.top;
    const float inner_w = std::max(0.0f, node.state_.size.width - padding_h(s));
    RowHeights::Column& column = lazy_rows(node, inner_w);
    const std::size_t row_count =
        rows_of(list.count, cells_per_row(list.cell_width, list.gap, inner_w));
    const auto height_of = [&column](std::size_t i) {
        return std::isnan(column.heights[i]) ? column.estimate : column.heights[i];
    };

    // The visible range in the rows' coordinates; the first row that reaches into it, by the
    // heights known so far.
    const float from = window_top_ - top, to = window_bottom_ - top;
    std::size_t first = 0;
    float y = 0;
    // Passes over rows that end at or above the range. With heights of 30, no gap and a range from
    // 70, rows 0 and 1 end at 30 and 60 and are skipped, while row 2 reaches 90 and is the first
    // to build.
    while (first < row_count && y + height_of(first) <= from) {
        y += height_of(first) + list.gap;
        ++first;
    }
    std::vector<Element> rows;
    std::vector<float> heights;
    std::size_t last = first;
    // An empty range, as for a column scrolled out of its box, builds nothing.
    while (to > from && last < row_count && y < to) {
        auto [row, height] = measure_row(node, last, inner_w);
        // Must run before the new height is stored, since height_of reads the old or estimated
        // one. A difference means that the total height used around this column was wrong, and
        // layout_root lays out again.
        if (height != height_of(last)) remeasured_ = true;
        column.heights[last] = height;
        row.state_.position = {left + row.style_.margin.left, top + y + row.style_.margin.top};
        y += height + list.gap;
        rows.push_back(std::move(row));
        heights.push_back(height);
        ++last;
    }
    node.state_.list_first = first;
    node.state_.list_last = last;
    node.children_ = std::move(rows);
    for (std::size_t k = 0; k < node.children_.size(); ++k) {
        Element& child = node.children_[k];
        // Hidden rows stay in children_, so the children still line up with heights and with the
        // range from list_first to list_last.
        if (child.style_.display == Display::None) continue;
        const Style& cs = child.style_;
        Constraints exact;
        exact.width = std::max(0.0f, inner_w - cs.margin.left - cs.margin.right);
        // Takes off the margins that measure_row added, since the exact height is that of the
        // row's own box.
        exact.height = std::max(0.0f, heights[k] - cs.margin.top - cs.margin.bottom);
        exact.pct_w = inner_w;
        exact.pct_h = exact.height;
        compute(child, exact, true);
    }
}

// Asks for the picture at the size it will have in device pixels and records its state; the
// fallback is laid out over the content area as long as the picture is not ready.
void LayoutEngine::layout_image_fallback(Element& node) {
    auto& image = std::get<Element::ImageData>(node.payload_);
    const Style& s = node.style_;
    const float inner_w = std::max(0.0f, node.state_.size.width - padding_h(s));
    const float inner_h = std::max(0.0f, node.state_.size.height - padding_v(s));
    const int pixel_w = static_cast<int>(std::lround(inner_w * context_.scale));
    const int pixel_h = static_cast<int>(std::lround(inner_h * context_.scale));
    ImageCache::Lookup found;
    // An image without any area asks for nothing and keeps the state of an empty lookup.
    if (pixel_w > 0 && pixel_h > 0) {
        found = context_.images.get(image.path, pixel_w, pixel_h);
    }
    node.state_.image_state = found.state;
    node.state_.image = found.image;
    if (found.state == ImageState::Ready || !image.fallback) return;

    image.fallback->state_.position = {s.border.left + s.padding.left,
                                       s.border.top + s.padding.top};
    Constraints exact;
    exact.width = exact.pct_w = inner_w;
    exact.height = exact.pct_h = inner_h;
    compute(*image.fallback, exact, true);
}

float LayoutEngine::min_content_width(Element& node) {
    return content_width(node, true);
}

float LayoutEngine::max_content_width(Element& node) {
    return content_width(node, false);
}

// The narrowest width the content takes without overflowing (minimum) or the width it takes
// with no limit (maximum), borders and padding included; remembered for the frame.
float LayoutEngine::content_width(Element& node, bool minimum) {
    NodeState& st = node.state_;
    // A reference to one of two slots, so the same code fills the minimum and the maximum.
    float& cached = minimum ? st.min_content_width : st.max_content_width;
    if (is_set(cached)) return cached;
    const Style& s = node.style_;
    float width = padding_h(s);
    if (node.kind_ == Element::Kind::Text) {
        const auto& data = std::get<Element::TextData>(node.payload_);
        TextSystem& text = context_.text;
        width += minimum ? text.min_content_width(*st.text_style, data.text, data.highlights)
                         : text.max_content_width(*st.text_style, data.text, data.highlights);
    } else if (node.kind_ == Element::Kind::Div) {
        // A row lays its children side by side (a wrapping row may give each a line of its
        // own); a column stacks them.
        const bool sums = s.direction == FlexDirection::Row && !(minimum && s.wrap);
        float total = 0, widest = 0;
        int count = 0;
        for (Element& child : node.children_) {
            if (!in_flow(child)) continue;
            const float c = width_contribution(child, minimum);
            total += c;
            widest = std::max(widest, c);
            ++count;
        }
        width += sums ? total + s.gap_x * static_cast<float>(std::max(count - 1, 0)) : widest;
    }
    cached = width;
    return width;
}

float LayoutEngine::width_contribution(Element& node, bool minimum) {
    const Style& s = node.style_;
    // Just pixel lengths count here. A fraction depends on the parent's width, which is what is
    // being worked out, so it is treated like an automatic width.
    float width = s.width.kind == Length::Kind::Px
                      ? s.width.value
                      : (minimum ? min_content_width(node) : max_content_width(node));
    // Maximum before minimum, as in clamp_size, so the minimum wins when they conflict.
    if (s.max_width.kind == Length::Kind::Px) width = std::min(width, s.max_width.value);
    if (s.min_width.kind == Length::Kind::Px) width = std::max(width, s.min_width.value);
    return width + s.margin.left + s.margin.right;
}

float LayoutEngine::fit_content_width(Element& node, float available) {
    const float widest = max_content_width(node);
    if (!std::isfinite(available)) return widest;
    // With content between 120 and 400 wide, 300 available gives 300, 600 gives 400, and 80 gives
    // 120, so the content overflows instead of being squeezed below its minimum.
    return std::min(widest, std::max(min_content_width(node), available));
}

const TextLayout& LayoutEngine::text_layout(Element& node, float width) {
    NodeState& st = node.state_;
    // Measuring asks again for the width it asked before; the last answer is kept on the node.
    if (!st.text_layout || st.text_layout_width != width) {
        const auto& data = std::get<Element::TextData>(node.payload_);
        st.text_layout = context_.text.layout(*st.text_style, data.text, data.highlights, width);
        st.text_layout_width = width;
    }
    return *st.text_layout;
}

}  // namespace quillora::ui::detail
