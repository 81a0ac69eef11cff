/*
 * Checks when a window renders its root view again, what the view can read while rendering, and
 * how a finished frame is searched, dumped and painted. The window tests share a view that counts
 * its own renders, so each asks for frames or pumps events and then compares the count. The
 * harness tests build their tree from a lambda through Layout, which draws in its constructor, so
 * the frame can be queried at once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QImage>
#include <filesystem>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::LambdaView;
using testing::Layout;

class CountingView : public View {
  public:
    Element render(Window& window) override {
        ++renders;
        viewport = window.viewport_size();
        scale = window.scale_factor();
        return div().id("root").child(text("Hello").id("hello"));
    }
    int renders = 0;
    Size viewport;
    float scale = 0;
};

TEST(Window, NotifiesCoalesceIntoOneRender) {
    auto view = std::make_shared<CountingView>();
    TestWindow window(view, {300, 200});
    window.frame();
    EXPECT_EQ(view->renders, 1);
    window.frame();
    EXPECT_EQ(view->renders, 1);

    // Notifies only leave a render pending: the first frame() below performs it and the second
    // finds nothing to do, so the count goes from 1 to 2.
    view->notify();
    view->notify();
    view->notify();
    EXPECT_TRUE(window.window().needs_render());
    window.frame();
    window.frame();
    EXPECT_EQ(view->renders, 2);
}

TEST(Window, RenderSeesTheViewportAndScaleFactor) {
    auto view = std::make_shared<CountingView>();
    TestWindow window(view, {300, 200}, 2);
    window.frame();
    EXPECT_EQ(view->viewport, (Size{300, 200}));
    EXPECT_FLOAT_EQ(view->scale, 2);
    // A resize needs no notify to make the next frame render again.
    window.resize({500, 400}, 1.5f);
    window.frame();
    EXPECT_EQ(view->renders, 2);
    EXPECT_EQ(view->viewport, (Size{500, 400}));
    EXPECT_FLOAT_EQ(view->scale, 1.5f);
}

TEST(Window, NativeWindowRendersOncePerBurstOfNotifies) {
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    auto view = std::make_shared<CountingView>();
    Window& window = app.open_window(view, WindowOptions{"Test", {320, 240}, {0, 0}, 1, nullptr});
    // The native window renders from the event loop; the cap of 20 passes turns a missing render
    // into a failed assertion instead of a hang.
    for (int i = 0; i < 20 && view->renders == 0; ++i)
        QCoreApplication::processEvents();
    ASSERT_EQ(view->renders, 1);
    EXPECT_EQ(window.frame().find("hello")->text_content(), "Hello");

    view->notify();
    view->notify();
    view->notify();
    for (int i = 0; i < 20 && window.needs_render(); ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(view->renders, 2);

    // A frame of one part is drawn too, once for the burst.
    view->notify_part("hello");
    view->notify_part("hello");
    EXPECT_TRUE(window.damage());
    for (int i = 0; i < 20 && window.needs_render(); ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(view->renders, 3);
}

TEST(Harness, FindsElementsByIdInsideAnAncestor) {
    Layout l([] {
        auto row = [](int i) {
            return div()
                .id("row-" + std::to_string(i))
                .flex_row()
                .child(div().id("row-play").size(10))
                .child(text("Row " + std::to_string(i)).id("label"));
        };
        // Both rows reuse the inner ids, so only an ancestor tells them apart. The hidden div
        // holds a third row-play that must stay out of the count of 2.
        return div().child(row(0)).child(row(1)).child(
            div().id("gone").hidden().child(div().id("row-play")));
    });
    const Frame& frame = l.window.frame();
    EXPECT_EQ(frame.find_all("row-play").size(), 2u);
    const Element* second = frame.find("row-play", "row-1");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->bounds().y, frame.find("row-1")->bounds().y);
    EXPECT_EQ(frame.find("label", "row-1")->text_content(), "Row 1");
    EXPECT_EQ(frame.find("row-play", "no-such-row"), nullptr);
    EXPECT_EQ(frame.find("gone"), nullptr);
}

TEST(Harness, DumpsTheTreeAndSavesAPng) {
    Layout l(
        [] {
            return div()
                .id("root")
                .p(4)
                .bg(rgb(0x102030))
                .child(text("Hi")
                           .id("greeting")
                           .text_size(10)
                           .line_height(px(12))
                           .text_color(rgb(0xffffff)));
        },
        {100, 50});
    // Padding of 4 on both sides leaves 100 - 8 = 92 for the text, whose height is the 12px line
    // height, not the 10px text size.
    EXPECT_EQ(l.window.frame().dump(),
              "div#root [0,0 100x50] bg=#102030ff\n"
              "  text#greeting [4,4 92x12] \"Hi\" 10px #ffffffff 1 line\n");

    // The process id keeps concurrent runs from overwriting each other's image.
    const auto path = std::filesystem::temp_directory_path() /
                      ("quillora-ui-harness-" + std::to_string(::getpid()) + ".png");
    ASSERT_TRUE(l.window.paint().save_png(path.string()));
    const QImage saved(QString::fromStdString(path.string()));
    // QImage has already loaded the pixels, so the file can go before checks that might fail.
    std::filesystem::remove(path);
    EXPECT_EQ(saved.size(), QSize(100, 50));
    // Pixel (1, 1) lies within the padding, where no glyph covers the background.
    EXPECT_EQ(saved.pixelColor(1, 1), QColor(0x10, 0x20, 0x30));

    EXPECT_FALSE(l.window.paint().save_png("/nonexistent-dir/frame.png"));
}

}  // namespace
}  // namespace quillora::ui
