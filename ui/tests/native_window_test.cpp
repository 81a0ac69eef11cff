/*
 * Opens real top-level windows through App and checks two things: which widget gets the keys after
 * a menu closes, and what geometry a window ends up with. Each test opens its window, finds the
 * QMainWindow behind it through host_window and asks Qt itself about popups, size and minimum
 * size. Both tests with an oversized window share one helper, and the second of them differs only
 * in an environment variable set before App is built.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <string>
#include <vector>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using testing::LambdaView;

// Returns the first main window Qt lists, so it is clear only while a test has one open. Null
// means none exists.
QMainWindow* host_window() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<QMainWindow*>(top)) return main;
    }
    return nullptr;
}

// A menu opened with the mouse and closed with Esc gives the keyboard back to the window: the
// next key reaches the view, not the menu bar.
TEST(NativeWindow, AMenuClosedWithEscapeLeavesTheKeysToTheView) {
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    Platform& platform = app.platform();
    ASSERT_TRUE(platform.register_action("test::Quit"));
    ASSERT_TRUE(platform.set_menus({{"File", {MenuItem::item("Quit", "test::Quit")}},
                                    {"Edit", {MenuItem::item("Quit", "test::Quit")}}}));
    std::vector<std::string> seen;
    auto view = std::make_shared<LambdaView>([&] {
        return div().size_full().on_key_down(
            [&](const KeyDownEvent& e, EventContext&) { seen.push_back(e.keystroke.notation()); });
    });
    app.open_window(view, WindowOptions{"Test", {320, 240}, {0, 0}, 1, nullptr});
    QMainWindow* host = host_window();
    ASSERT_NE(host, nullptr);
    QApplication::setActiveWindow(host);
    ASSERT_TRUE(QTest::qWaitForWindowActive(host));

    QMenuBar* bar = host->menuBar();
    const QRect file = bar->actionGeometry(bar->actions().front());
    QTest::mouseClick(bar, Qt::LeftButton, {}, file.center());
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    QTest::keyClick(popup, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);

    // Sent to the window handle and not to a widget, so Qt picks the receiver. A menu bar still
    // holding the keyboard would swallow the keys and leave `seen` short.
    QTest::keyClick(host->windowHandle(), Qt::Key_2);
    QTest::keyClick(host->windowHandle(), Qt::Key_I, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "ctrl-shift-i"}));
    EXPECT_EQ(bar->activeAction(), nullptr);
}

// A window asked to be larger than the screen (a saved size, or a scale factor of 2 that doubles
// every size) opens within the screen's free area, frame and all, in the middle of it.
QMainWindow* open_centred(App& app, Size size) {
    WindowOptions options{"Test", size, {480, 320}, 1, nullptr};
    options.centred = true;
    app.open_window(std::make_shared<LambdaView>([] { return div(); }), std::move(options));
    return host_window();
}

void expect_window_fits_the_screen() {
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    QMainWindow* host = open_centred(app, {2440, 1600});
    ASSERT_NE(host, nullptr);
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    // Guards the premise: with 1600 or more free, the request would fit in height and the checks
    // below would prove little.
    ASSERT_LT(free.height(), 1600);
    EXPECT_TRUE(free.contains(host->geometry()))
        << host->geometry().width() << "x" << host->geometry().height();
    // Together with the last check this pins the height to a one-unit range: with 800 free it must
    // be 751 or 752.
    EXPECT_LE(host->height() + 48, free.height());
    EXPECT_LE(host->minimumHeight(), host->height());
    EXPECT_GE(host->height(), free.height() - 48 - 1);
}

TEST(NativeWindow, OpensWithinTheScreen) {
    expect_window_fits_the_screen();
}

TEST(NativeWindow, OpensAtTheSizeAskedWhereItFits) {
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    QMainWindow* host = open_centred(app, {500, 400});
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(host->size(), QSize(500, 400));
    EXPECT_EQ(host->minimumSize(), QSize(480, 320));
}

// Qt reads the variable as the application starts, so it is set before the helper builds App. Qt
// then reports sizes in scaled units: a screen 1000 pixels high offers at most 500.
TEST(NativeWindow, OpensWithinTheScreenAtScaleTwo) {
    ::setenv("QT_SCALE_FACTOR", "2", 1);
    expect_window_fits_the_screen();
}

}  // namespace
}  // namespace quillora::ui
