#pragma once

// A root view whose render is a lambda, laid out in the headless window with the icon set, and
// where the tests leave the pictures they paint for a person to look at.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"

namespace quillora::desktop::testing {

class LambdaView : public ui::View {
  public:
    explicit LambdaView(std::function<ui::Element()> render) : render_(std::move(render)) {}
    ui::Element render(ui::Window&) override { return render_(); }

  private:
    std::function<ui::Element()> render_;
};

struct Harness {
    Harness(std::function<ui::Element()> render, ui::Size viewport, float scale = 1)
        : window(std::make_shared<LambdaView>(std::move(render)), viewport, scale,
                 std::make_shared<IconAssets>()) {
        window.draw();
    }

    const ui::Element& at(std::string_view id) {
        const ui::Element* found = window.frame().find(id);
        if (!found) throw std::runtime_error("no element with id " + std::string(id));
        return *found;
    }

    ui::TestWindow window;
};

// Where a picture named `name` goes (the build's pictures directory).
inline std::string picture_path(const std::string& name) {
    const std::filesystem::path dir = QUILLORA_PICTURE_DIR;
    std::filesystem::create_directories(dir);
    return (dir / name).string();
}

// The channels of a painted pixel against an expected colour (antialiasing allowed for).
inline void expect_color(ui::Rgba actual, ui::Rgba expected, float tolerance = 0.03f) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

}  // namespace quillora::desktop::testing
