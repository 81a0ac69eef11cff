/*
 * Plain value types for layout and hit testing, compared member by member with exact float
 * equality. Bounds stores an origin and a size and derives its far edges, so changing x or y moves
 * the whole rectangle. The overlap and combining methods work on those derived edges, with y
 * growing downwards.
 */
#pragma once

// Points, sizes and rectangles in logical pixels (device pixels divided by the scale factor).

#include <algorithm>

namespace quillora::ui {

struct Point {
    float x = 0;
    float y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    float width = 0;
    float height = 0;
    bool operator==(const Size&) const = default;
};

struct Bounds {
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;

    float left() const { return x; }
    float top() const { return y; }
    float right() const { return x + width; }
    float bottom() const { return y + height; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    Point center() const { return {x + width / 2, y + height / 2}; }
    bool empty() const { return width <= 0 || height <= 0; }

    // Half-open: the right and bottom edges belong to the next rectangle.
    bool contains(Point p) const { return p.x >= x && p.x < right() && p.y >= y && p.y < bottom(); }
    // Strict comparisons: spans 0 to 10 and 10 to 20 only touch, so they do not intersect.
    bool intersects(const Bounds& o) const {
        return x < o.right() && o.x < right() && y < o.bottom() && o.y < bottom();
    }
    // Disjoint inputs give a zero size instead of a negative one: spans 0 to 10 and 20 to 30 yield
    // x 20, width 0.
    Bounds intersection(const Bounds& o) const {
        const float l = std::max(x, o.x), t = std::max(y, o.y);
        const float r = std::min(right(), o.right()), b = std::min(bottom(), o.bottom());
        return {l, t, std::max(0.0f, r - l), std::max(0.0f, b - t)};
    }
    // Empty inputs are skipped, so a default Bounds does not stretch the result to the origin.
    Bounds united(const Bounds& o) const {
        if (empty()) return o;
        if (o.empty()) return *this;
        const float l = std::min(x, o.x), t = std::min(y, o.y);
        return {l, t, std::max(right(), o.right()) - l, std::max(bottom(), o.bottom()) - t};
    }
    Bounds translated(float dx, float dy) const { return {x + dx, y + dy, width, height}; }

    bool operator==(const Bounds&) const = default;
};

// Brace initialisation follows the member order, clockwise from the top.
template <typename T>
struct Edges {
    T top{};
    T right{};
    T bottom{};
    T left{};
    bool operator==(const Edges&) const = default;
};

struct Corners {
    float top_left = 0;
    float top_right = 0;
    float bottom_right = 0;
    float bottom_left = 0;

    static Corners all(float r) { return {r, r, r, r}; }
    bool any() const {
        return top_left > 0 || top_right > 0 || bottom_right > 0 || bottom_left > 0;
    }
    bool operator==(const Corners&) const = default;
};

}  // namespace quillora::ui
