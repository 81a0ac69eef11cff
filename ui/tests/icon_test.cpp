#include <gtest/gtest.h>

#include <map>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::expect_color;
using testing::Layout;

class Assets : public AssetSource {
  public:
    std::optional<std::string_view> load(std::string_view path) const override {
        auto it = files_.find(std::string(path));
        if (it == files_.end()) return std::nullopt;
        return std::string_view(it->second);
    }
    std::vector<std::string> list(std::string_view prefix) const override {
        std::vector<std::string> out;
        for (const auto& [path, bytes] : files_) {
            if (path.starts_with(prefix)) out.push_back(path);
        }
        return out;
    }

  private:
    std::map<std::string, std::string> files_{
        {"icons/square.svg",
         R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="#000">)"
         R"(<rect x="4" y="4" width="8" height="8"/></svg>)"},
        {"icons/broken.svg", "<svg"},
    };
};

TEST(Icons, TintedWithTheTextColourAtTheirSize) {
    Layout l(
        [] {
            return div()
                .flex_row()
                .text_color(rgb(0x00aa00))
                .child(svg("icons/square.svg").id("inherited").size(32))
                .child(svg("icons/square.svg").id("own").size(32).text_color(rgb(0xcc0000)))
                .child(svg("icons/missing.svg").id("missing").size(32))
                .child(svg("icons/broken.svg").id("broken").size(32));
        },
        {200, 50}, 2, std::make_shared<Assets>());
    EXPECT_EQ(l.bounds("own"), (Bounds{32, 0, 32, 32}));
    Snapshot shot = l.window.paint();
    expect_color(shot.pixel({16, 16}), rgb(0x00aa00));
    expect_color(shot.pixel({4, 4}), rgb(0xffffff));  // outside the square: the mask is clear
    expect_color(shot.pixel({48, 16}), rgb(0xcc0000));
    // Missing and invalid assets draw nothing and keep their space.
    expect_color(shot.pixel({80, 16}), rgb(0xffffff));
    expect_color(shot.pixel({112, 16}), rgb(0xffffff));
    EXPECT_EQ(l.bounds("broken"), (Bounds{96, 0, 32, 32}));
}

}  // namespace
}  // namespace quillora::ui
