/*
 * Checks how pictures from files are loaded, cropped, scaled and replaced by a fallback, using
 * files written to a temporary directory. Decoding finishes after the layout is made, so the tests
 * wait for the images before they read states or pixels.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <filesystem>
#include <fstream>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::expect_color;
using testing::Layout;
namespace fs = std::filesystem;

class ImageTest : public ::testing::Test {
  protected:
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("quillora-ui-image-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A picture twice as wide as tall: red on the left half, blue on the right.
    std::string write_halves(const std::string& name, QColor left = Qt::red) {
        ensure_application();
        QImage image(200, 100, QImage::Format_RGB32);
        QPainter painter(&image);
        painter.fillRect(0, 0, 100, 100, left);
        painter.fillRect(100, 0, 100, 100, Qt::blue);
        // The painter has to let go of the image before it is saved.
        painter.end();
        const std::string path = (dir_ / name).string();
        image.save(QString::fromStdString(path));
        return path;
    }

    // A 50 px square picture; the green placeholder fills that box as long as there is no picture
    // to show.
    static Element picture(const std::string& path) {
        return div().child(img(path).id("art").size(50).with_fallback(
            div().id("placeholder").size_full().bg(rgb(0x00ff00))));
    }

    fs::path dir_;
};

TEST_F(ImageTest, CoversItsBoxKeepingTheAspectRatio) {
    const std::string path = write_halves("halves.png");
    Layout l([&] { return picture(path); });
    EXPECT_EQ(l.at("art").image_state(), ImageState::Loading);
    EXPECT_NE(l.window.frame().find("placeholder"), nullptr);

    ASSERT_TRUE(l.window.wait_for_images());
    EXPECT_EQ(l.at("art").image_state(), ImageState::Ready);
    EXPECT_EQ(l.window.frame().find("placeholder"), nullptr);
    // Scaled to 100 x 50 and cropped to the middle 50 x 50: half red, half blue, no bars.
    Snapshot shot = l.window.paint();
    expect_color(shot.pixel({5, 2}), rgb(0xff0000));
    expect_color(shot.pixel({20, 47}), rgb(0xff0000));
    expect_color(shot.pixel({30, 2}), rgb(0x0000ff));
    expect_color(shot.pixel({45, 47}), rgb(0x0000ff));
    // Just right of the 50 px box: the cropped part of the picture does not spill over.
    expect_color(shot.pixel({55, 25}), rgb(0xffffff));
}

TEST_F(ImageTest, FallbackForMissingUndecodableAndOversizedFiles) {
    const std::string garbage = (dir_ / "garbage.png").string();
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is loaded.
    std::ofstream(garbage) << "this is not a picture";
    ensure_application();
    const std::string huge = (dir_ / "huge.png").string();
    // A valid picture with a small file; it is the width of 20000 px that makes it fail.
    QImage(20000, 1, QImage::Format_Mono).save(QString::fromStdString(huge));

    for (const std::string& path : {(dir_ / "missing.png").string(), garbage, huge}) {
        SCOPED_TRACE(path);
        Layout l([&] { return picture(path); });
        // Waiting succeeds for failed pictures too: it tells that loading is over, not that it
        // worked.
        ASSERT_TRUE(l.window.wait_for_images());
        EXPECT_EQ(l.at("art").image_state(), ImageState::Failed);
        EXPECT_EQ(l.bounds("placeholder"), (Bounds{0, 0, 50, 50}));
        expect_color(l.window.paint().pixel({25, 25}), rgb(0x00ff00));
    }
}

TEST_F(ImageTest, DecodesAgainWhenTheFileIsReplaced) {
    const std::string path = write_halves("cover.png");
    Layout l([&] { return picture(path); });
    ASSERT_TRUE(l.window.wait_for_images());
    expect_color(l.window.paint().pixel({5, 25}), rgb(0xff0000));

    // Same path, new content (and size): the next frame decodes it again.
    const fs::path replacement = write_halves("next.png", QColor(0xff, 0xff, 0x00));
    // Bytes added after the picture make the file's size differ even if both pictures encode to
    // the same length; it still decodes.
    std::ofstream(replacement, std::ios::app) << std::string(64, '\0');
    // The rename puts the finished file in place in one step, so a half-written picture is never
    // seen under the path.
    fs::rename(replacement, path);
    l.window.draw();
    ASSERT_TRUE(l.window.wait_for_images());
    expect_color(l.window.paint().pixel({5, 25}), rgb(0xffff00));
}

// At scale 2 the box is 100 device pixels wide, so the colours meet at device pixel 50. Logical
// 24.5 is device pixel 49 and 25.0 is 50, the two neighbours of that line; a picture decoded at 50
// px and enlarged could blur them.
TEST_F(ImageTest, DecodesAtTheDisplayScale) {
    const std::string path = write_halves("halves.png");
    Layout l([&] { return picture(path); }, {100, 100}, 2);
    ASSERT_TRUE(l.window.wait_for_images());
    Snapshot shot = l.window.paint();
    // Device pixels on both sides of the middle line at 25 logical px.
    expect_color(shot.pixel({24.5f, 10}), rgb(0xff0000));
    expect_color(shot.pixel({25.0f, 10}), rgb(0x0000ff));
}

}  // namespace
}  // namespace quillora::ui
