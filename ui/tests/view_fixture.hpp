#pragma once

// A root view whose render is a lambda, for tests that lay out one tree.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>

#include "quillora/ui/test_window.hpp"

namespace quillora::ui::testing {

// Compares the colour channels of a painted pixel (antialiasing and rounding allowed for).
inline void expect_color(Rgba actual, Rgba expected, float tolerance = 0.03f) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

class LambdaView : public View {
  public:
    explicit LambdaView(std::function<Element()> render) : render_(std::move(render)) {}
    Element render(Window&) override {
        ++renders;
        return render_();
    }
    void set(std::function<Element()> render) { render_ = std::move(render); }

    int renders = 0;

  private:
    std::function<Element()> render_;
};

// Lays out the tree `render` builds in a headless window of the given size.
class Layout {
  public:
    Layout(std::function<Element()> render, Size viewport = {400, 300}, float scale = 1,
           std::shared_ptr<const AssetSource> assets = {})
        : view(std::make_shared<LambdaView>(std::move(render))),
          window(view, viewport, scale, std::move(assets)) {
        window.draw();
    }

    const Element& at(std::string_view id) {
        const Element* e = window.frame().find(id);
        if (!e) throw std::runtime_error("no element with id " + std::string(id));
        return *e;
    }
    Bounds bounds(std::string_view id) { return at(id).bounds(); }

    std::shared_ptr<LambdaView> view;
    TestWindow window;
};

}  // namespace quillora::ui::testing
