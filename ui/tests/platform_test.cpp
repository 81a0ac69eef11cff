/*
 * Exercises the platform services in two forms: the manual executor and TestWindow, where the test
 * itself moves the clock and answers dialogs, and the Qt-backed platform and App, which use real
 * timers, widgets and dialogs. Callbacks append short strings to a local list, and the list is
 * compared with the expected order at the end. Where an effect arrives through the event loop,
 * run_until spins the loop until it shows or time runs out. The calls that open file dialogs do
 * not hand back the widget, so open_dialog looks it up among Qt's top-level widgets.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QHeaderView>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QTreeView>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "view_fixture.hpp"

namespace quillora::ui {
namespace {

using namespace std::chrono_literals;
using testing::LambdaView;

TEST(ManualExecutor, RunsTasksInDueOrderWithTheClockAtTheirTime) {
    ManualExecutor executor;
    const auto start = executor.now();
    std::vector<std::string> ran;
    // Builds a task that logs its name with the clock read when it runs, not when it is spawned.
    // The name is captured by copy because the parameter is gone once record returns.
    auto record = [&](std::string name) {
        return [&, name] {
            ran.push_back(name + "@" + std::to_string((executor.now() - start) / 1ms));
        };
    };
    // Spawned out of due order, so a plain first-in, first-out queue would fail. The two tasks due
    // at 150 tie and must keep the order in which they were spawned.
    executor.spawn_after(200ms, record("poll"));
    executor.spawn_after(150ms, record("search"));
    executor.spawn_after(150ms, record("second at 150"));
    TaskHandle cancelled = executor.spawn_after(100ms, record("cancelled"));
    executor.spawn_after(50ms, [&] {
        ran.push_back("re-arm@50");
        executor.spawn_after(100ms, record("re-armed"));  // due at 150, after those already there
    });
    cancelled.cancel();
    // Five tasks were spawned; the cancelled one no longer counts, even though its time has not
    // come.
    EXPECT_EQ(executor.pending_tasks(), 4u);

    // Stops 1 ms short of the tasks due at 150. The clock rests at 149, where advance was told to
    // go, and not at 50, where the last task ran.
    executor.advance(149ms);
    EXPECT_EQ(ran, std::vector<std::string>{"re-arm@50"});
    EXPECT_EQ(executor.now() - start, 149ms);
    // Moves from 149 to 200 in one step, yet the tasks due at 150 must log 150: the clock halts at
    // each due time on the way. The task due exactly at the end, 200, runs too.
    executor.advance(51ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"re-arm@50", "search@150", "second at 150@150",
                                             "re-armed@150", "poll@200"}));
    EXPECT_EQ(executor.pending_tasks(), 0u);
    EXPECT_FALSE(cancelled.pending());

    // Work posted from another thread runs when the executor is next run, on its thread.
    std::thread worker([&] { executor.post([&] { ran.push_back("posted"); }); });
    // After the join the work has surely been posted, so finding "poll@200" still last shows that
    // post only queues and does not run the task on the worker.
    worker.join();
    EXPECT_EQ(ran.back(), "poll@200");
    executor.run_until_idle();
    EXPECT_EQ(ran.back(), "posted");
}

// Runs the event loop until `done` holds or two seconds pass.
template <typename Done>
bool run_until(Done done) {
    // The condition is polled from a timer inside the loop, so timers, posted work and dialog
    // signals keep being delivered while the test waits.
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done()) loop.quit();
    });
    poll.start(1);
    // The loop is the receiver, so Qt drops this shot if the loop is destroyed before the two
    // seconds are up.
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    // Asked once more because the loop may have ended by the time limit; false then means the
    // condition was not reached.
    return done();
}

TEST(SystemPlatform, TimersAndPostedWorkRunOnTheEventLoop) {
    const auto platform = Platform::system();
    Executor& executor = platform->executor();
    std::vector<std::string> ran;
    // The later task is spawned first, so the expected order can only come from the delays.
    executor.spawn_after(30ms, [&] { ran.push_back("later"); });
    executor.spawn_after(5ms, [&] { ran.push_back("sooner"); });
    TaskHandle cancelled = executor.spawn_after(10ms, [&] { ran.push_back("cancelled"); });
    cancelled.cancel();
    const auto ui_thread = std::this_thread::get_id();
    bool posted_on_ui_thread = false;
    std::thread worker([&] {
        // The comparison is made inside the task, so it sees the thread that runs it. Run directly
        // on the worker, it would leave the flag false.
        executor.post([&] { posted_on_ui_thread = std::this_thread::get_id() == ui_thread; });
    });
    worker.join();
    // Had the task cancelled at 10 ms run, it would have come before the one at 30 ms and the list
    // would not match the expected two names.
    ASSERT_TRUE(run_until([&] { return ran.size() == 2 && posted_on_ui_thread; }));
    EXPECT_EQ(ran, (std::vector<std::string>{"sooner", "later"}));
}

TEST(SystemPlatform, ClipboardHoldsPlainText) {
    const auto platform = Platform::system();
    Clipboard& clipboard = platform->clipboard();
    // Covers a two-byte and a four-byte UTF-8 character and a line break; the emoji takes two
    // UTF-16 units in a QString, so a conversion by single units would break it.
    clipboard.write_text("héllo 😀\nsecond line");
    EXPECT_EQ(clipboard.read_text(), "héllo 😀\nsecond line");
    // Cleared through Qt, behind the wrapper's back. The wrapper must then report no text at all,
    // which differs from an empty string.
    QGuiApplication::clipboard()->clear();
    EXPECT_EQ(clipboard.read_text(), std::nullopt);
}

// Hidden dialogs are skipped because one that has closed stays among the top-level widgets until
// it is deleted, and would otherwise be found in place of the next one.
QFileDialog* open_dialog() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(top); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

TEST(SystemPlatform, FileDialogsAnswerOnceWhateverEndsThem) {
    const auto platform = Platform::system();
    std::vector<std::string> answers;
    platform->dialogs().prompt_for_open(
        {"Import subscriptions (OPML)", false, false, {}}, [&](OpenFileAnswer answer) {
            // The answer has two levels: the outer one tells failure from success, the inner one
            // whether anything was chosen. Dismissing the dialog is therefore a success that holds
            // nothing.
            answers.push_back(!answer ? "error" : *answer ? "chosen" : "cancelled");
        });
    QFileDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Import subscriptions (OPML)");
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    dialog->reject();
    ASSERT_TRUE(run_until([&] { return !answers.empty(); }));

    platform->dialogs().prompt_for_save(
        {"Export", std::filesystem::temp_directory_path(), "quillora-subscriptions.opml",
         "export file dialog closed"},
        [&](SaveFileAnswer answer) {
            answers.push_back(answer ? "saved" : answer.error().to_string());
        });
    dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    delete dialog;  // gone without an answer
    // No event loop runs after the delete, so the callback must fire during destruction. The error
    // text is the last string of the request, and each dialog has added exactly one entry.
    EXPECT_EQ(answers, (std::vector<std::string>{"cancelled", "export file dialog closed"}));
}

// A dialog that has closed can stay the active window until its deletion runs (here: a dialog
// rejected, then one opened over it and gone). A dialog opened then lives on after that deletion
// and still answers.
TEST(SystemPlatform, ADialogOpenedAsAnotherClosesOutlivesIt) {
    const auto platform = Platform::system();
    std::vector<std::string> answers;
    const auto record = [&](OpenFileAnswer answer) {
        answers.push_back(!answer ? "error" : *answer ? "chosen" : "cancelled");
    };
    platform->dialogs().prompt_for_open({"First", false, false, {}}, record);
    // A QPointer turns null when its object is destroyed, which lets the test see later which of
    // the dialogs is still alive.
    QPointer<QFileDialog> first = open_dialog();
    ASSERT_NE(first, nullptr);
    first->reject();
    ASSERT_TRUE(run_until([&] { return answers.size() == 1; }));
    platform->dialogs().prompt_for_open({"Second", false, false, {}}, record);
    // Destroys the second dialog without a user's answer, which is reported as an error and gives
    // the middle entry of the expected list.
    delete open_dialog();
    platform->dialogs().prompt_for_open({"Third", false, false, {}}, record);
    QPointer<QFileDialog> third = open_dialog();
    ASSERT_NE(third, nullptr);
    // Forces the pending deferred deletions to run now. Qt destroys children with their parent, so
    // a third dialog parented to the first would vanish here and fail the checks below.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(first.isNull());
    ASSERT_FALSE(third.isNull());
    third->reject();
    ASSERT_TRUE(run_until([&] { return answers.size() == 3; }));
    EXPECT_EQ(answers, (std::vector<std::string>{"cancelled", "error", "cancelled"}));
}

TEST(Appearance, ObserversFollowTheSystemPalette) {
    TestWindow window(std::make_shared<LambdaView>([] { return div(); }), {100, 100});
    // Fixes the starting appearance before the observers register, so the first change they can
    // see is the one to Dark.
    window.set_system_appearance(Appearance::Light);
    std::vector<Appearance> seen;
    int once = 0;
    // Returning true keeps the observer registered, so it sees both real changes, while the one
    // below is dropped after its first call.
    window.window().observe_appearance([&](Window& w) {
        seen.push_back(w.appearance());
        return true;
    });
    window.window().observe_appearance([&](Window&) {
        ++once;
        return false;  // unregisters itself
    });
    window.set_system_appearance(Appearance::Dark);
    window.set_system_appearance(Appearance::Dark);  // no change, no call
    window.set_system_appearance(Appearance::Light);
    EXPECT_EQ(seen, (std::vector<Appearance>{Appearance::Dark, Appearance::Light}));
    EXPECT_EQ(once, 1);
    EXPECT_EQ(window.window().appearance(), Appearance::Light);
}

TEST(Harness, RecordsWhatTheWindowAskedOfTheSystem) {
    TestWindow window(std::make_shared<LambdaView>([] { return div(); }), {100, 100});
    Platform& platform = window.platform();
    std::vector<std::string> answers;
    platform.dialogs().prompt_for_save(
        {"Export", {}, "quillora-subscriptions.opml"}, [&](SaveFileAnswer answer) {
            answers.push_back(answer && *answer ? (*answer)->string() : "cancelled");
        });
    ASSERT_EQ(window.dialogs().save_prompts().size(), 1u);
    EXPECT_EQ(window.dialogs().save_prompts().front().suggested_name,
              "quillora-subscriptions.opml");
    EXPECT_TRUE(answers.empty());  // a dialog answers later, when the user is done
    // Answering runs the callback at once and uses up the waiting prompt, which is why a second
    // answer is refused with false.
    ASSERT_TRUE(window.dialogs().answer_save(std::filesystem::path("/tmp/list.opml")));
    EXPECT_EQ(answers, std::vector<std::string>{"/tmp/list.opml"});
    EXPECT_FALSE(window.dialogs().answer_save(std::nullopt));  // nothing is waiting
    EXPECT_FALSE(window.dialogs().answer_open(std::nullopt));

    // The harness records the address and the quit request, so both can be read back and the test
    // carries on after quit.
    ASSERT_TRUE(platform.browser().open_url("https://example.com/notes"));
    platform.quit();
    EXPECT_EQ(window.opened_urls(), std::vector<std::string>{"https://example.com/notes"});
    EXPECT_EQ(window.quit_requests(), 1);
}

// A title strip as the application draws it: a double click zooms, any other press moves.
TEST(WindowControls, ATitleStripMovesAndZoomsTheWindow) {
    std::vector<int> counts;
    TestWindow window(std::make_shared<LambdaView>([&] {
                          return div().size_full().child(
                              div()
                                  .id("title-strip")
                                  .h(32)
                                  .on_mouse_down(MouseButton::Left,
                                                 [&](const MouseDownEvent& e, EventContext& cx) {
                                                     counts.push_back(e.click_count);
                                                     if (e.click_count == 2) {
                                                         cx.window().title_bar_double_click();
                                                     } else {
                                                         cx.window().start_window_move();
                                                     }
                                                 }));
                      }),
                      {300, 200});
    bool closed = false;
    window.window().on_closed([&] { closed = true; });
    // Two clicks on the same spot with no pause count as 1 and then 2. The first press starts a
    // move and the second takes the zoom branch, hence one of each below.
    ASSERT_TRUE(window.click("title-strip"));
    ASSERT_TRUE(window.click("title-strip"));
    window.window().minimize();
    window.window().close();
    const WindowOperations& ops = window.window_operations();
    EXPECT_EQ(counts, (std::vector<int>{1, 2}));
    EXPECT_EQ(ops.moves, 1);
    EXPECT_EQ(ops.title_bar_double_clicks, 1);
    EXPECT_EQ(ops.minimizes, 1);
    EXPECT_EQ(ops.closes, 1);
    EXPECT_TRUE(closed);
}

TEST(WindowControls, TheNativeWindowMinimisesZoomsAndCloses) {
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    Window& window = app.open_window(std::make_shared<LambdaView>([] { return div(); }),
                                     WindowOptions{"Test", {320, 240}, {0, 0}, 1, nullptr});
    QMainWindow* host = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<QMainWindow*>(top)) host = main;
    }
    ASSERT_NE(host, nullptr);
    bool closed = false;
    window.on_closed([&] { closed = true; });
    // zoom is a toggle: the first call maximises the window and the second restores it.
    window.zoom();
    EXPECT_TRUE(host->isMaximized());
    window.zoom();
    EXPECT_FALSE(host->isMaximized());
    window.minimize();
    EXPECT_TRUE(host->isMinimized());
    window.close();
    EXPECT_TRUE(closed);
    // The widget is read after the close, so closing has to hide it without destroying it on the
    // spot.
    EXPECT_FALSE(host->isVisible());
}

// The menu bar, its menus and a file dialog opened over the window take the application's
// colours, and the system's again when they are withdrawn; the dialog offers the kinds of file
// asked for and then every file.
// The list of files gives the name what the size, kind and date leave, and those three their
// whole texts.
TEST(SystemPlatform, FileDialogColumnsShowTheirWholeTexts) {
    const auto platform = Platform::system();
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / "quillora-dialog-columns";
    // Succeeds as well when the folder is already there, and the files are simply written again.
    std::filesystem::create_directories(folder);
    // The first name is long on purpose: it tempts the name column to take width that the other
    // columns need. Three files also give the row count awaited below.
    for (const char* name : {"subscriptions-exported-from-another-podcast-player.opml",
                             "quillora-subscriptions.opml", "notes.txt"}) {
        std::ofstream(folder / name) << "<opml version=\"2.0\"><body/></opml>";
    }
    platform->dialogs().prompt_for_open({"Import subscriptions (OPML)", false, false, folder},
                                        [](OpenFileAnswer) {});
    QFileDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    auto* view = dialog->findChild<QTreeView*>();
    ASSERT_NE(view, nullptr);
    // Until the folder is read and the columns are laid out.
    ASSERT_TRUE(run_until(
        [&] { return view->model() && view->model()->rowCount(view->rootIndex()) >= 3; }));
    // Lets layout work still queued after the rows arrived run before any column is measured.
    QApplication::processEvents();
    QHeaderView* header = view->header();
    ASSERT_GE(header->count(), 4);
    int used = 0;
    for (int column = 0; column < header->count(); ++column) {
        if (header->isSectionHidden(column)) continue;
        used += header->sectionSize(column);
        // Column 0, the name, is exempt: it gets what is left and may cut its text short. The
        // others must be at least as wide as their size hint.
        if (column > 0) {
            EXPECT_GE(header->sectionSize(column), header->sectionSizeHint(column)) << column;
        }
    }
    // The columns fill the list: no band of it stays empty.
    EXPECT_GE(used, view->viewport()->width() - 2);
    // Optional: with the variable set, the dialog is saved as an image at that path for a look by
    // eye. The checks do not depend on it.
    if (const char* picture = std::getenv("QUILLORA_DIALOG_PICTURE")) {
        dialog->grab().save(QString::fromUtf8(picture));
    }
    // Closed before the folder is removed, so the dialog is not left showing a folder that
    // disappears under it.
    dialog->reject();
    QApplication::processEvents();
    std::filesystem::remove_all(folder);
}

TEST(NativeColors, ReachTheMenusAndTheDialogsOverTheWindow) {
    int argc = 1;
    char name[] = "quillora-test";
    char* argv[] = {name, nullptr};
    App app(argc, argv);
    Platform& platform = app.platform();
    ASSERT_TRUE(platform.register_action("test::Quit"));
    ASSERT_TRUE(platform.set_menus({{"File", {MenuItem::item("Quit", "test::Quit")}}}));
    const NativeColors dark{rgb(0x1e1e2e), rgb(0x11111b), rgb(0xcdd6f4),
                            rgb(0x6c7086), rgb(0x89b4fa), rgb(0x1e1e2e)};
    // Set before the window is opened, so the menu bar and menus must pick the colours up as they
    // are created.
    platform.set_native_colors(dark);
    app.open_window(std::make_shared<LambdaView>([] { return div(); }),
                    WindowOptions{"Test", {320, 240}, {0, 0}, 1, nullptr});
    QMainWindow* host = nullptr;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* main = qobject_cast<QMainWindow*>(top)) host = main;
    }
    ASSERT_NE(host, nullptr);
    const QColor background = QColor::fromRgb(0x1e1e2e);
    EXPECT_EQ(host->menuBar()->palette().color(QPalette::Window), background);
    EXPECT_EQ(host->menuBar()->palette().color(QPalette::WindowText), QColor::fromRgb(0xcdd6f4));
    const auto menus = host->menuBar()->findChildren<QMenu*>();
    ASSERT_EQ(menus.size(), 1);
    EXPECT_EQ(menus.front()->palette().color(QPalette::Window), background);

    // The window is made active first so that the dialog opens over it, as it would in use.
    QApplication::setActiveWindow(host);
    std::vector<std::string> answers;
    platform.dialogs().prompt_for_open(
        {"Import subscriptions (OPML)",
         false,
         false,
         std::filesystem::temp_directory_path(),
         "import file dialog closed",
         {{"OPML files", {"*.opml", "*.xml"}}}},
        [&](OpenFileAnswer answer) { answers.push_back(answer && !*answer ? "cancelled" : "?"); });
    QFileDialog* dialog = open_dialog();
    ASSERT_NE(dialog, nullptr);
    // The request names one kind of file. Its patterns are joined with a space, and the entry for
    // all files is added after it by the dialog service.
    EXPECT_EQ(dialog->nameFilters(), (QStringList{"OPML files (*.opml *.xml)", "All files (*)"}));
    EXPECT_EQ(dialog->directory().absolutePath(),
              QDir(QString::fromStdString(std::filesystem::temp_directory_path().string()))
                  .absolutePath());
    // The dialog's list background is the second colour of the set, while the menus above use the
    // first, so mixing up the two would show here.
    EXPECT_EQ(dialog->palette().color(QPalette::Base), QColor::fromRgb(0x11111b));
    EXPECT_GE(dialog->width(), 860);
    dialog->reject();
    ASSERT_TRUE(run_until([&] { return !answers.empty(); }));
    EXPECT_EQ(answers, std::vector<std::string>{"cancelled"});

    // An empty value withdraws the colours while the window is open. The bar is compared with the
    // application's palette and not a fixed colour, since that depends on the system.
    platform.set_native_colors(std::nullopt);
    EXPECT_EQ(host->menuBar()->palette().color(QPalette::Window),
              QApplication::palette().color(QPalette::Window));
}

}  // namespace
}  // namespace quillora::ui
