// The on-screen host of a Window: a Qt main window with the application menus and a canvas that
// paints the frame, re-renders it when asked, and feeds it Qt's mouse, key and input-method
// events.

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QInputMethod>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPaintEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <list>

#include "menu_bar.hpp"
#include "native_palette.hpp"
#include "qt_input.hpp"
#include "quillora/ui/turn_trace.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::ui {

namespace {

Qt::CursorShape qt_cursor(CursorStyle style) {
    switch (style) {
        case CursorStyle::Arrow:
            return Qt::ArrowCursor;
        case CursorStyle::PointingHand:
            return Qt::PointingHandCursor;
        case CursorStyle::IBeam:
            return Qt::IBeamCursor;
        case CursorStyle::ResizeLeftRight:
            return Qt::SizeHorCursor;
        case CursorStyle::ResizeUpDown:
            return Qt::SizeVerCursor;
        case CursorStyle::OpenHand:
            return Qt::OpenHandCursor;
        case CursorStyle::ClosedHand:
            return Qt::ClosedHandCursor;
        case CursorStyle::NotAllowed:
            return Qt::ForbiddenCursor;
    }
    return Qt::ArrowCursor;
}

// Room kept around a window's own area for the title bar and frame that the window manager adds.
constexpr QSize kFrameAllowance(16, 48);

// What the screen leaves a window's own area: its free area (what panels and docks leave) less
// the frame.
QSize room_on(const QScreen* screen) {
    if (!screen) return QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    return screen->availableGeometry().size() - kFrameAllowance;
}

QSize qsize(Size size) {
    return QSize(static_cast<int>(size.width), static_cast<int>(size.height));
}

// The smallest rectangle of whole logical pixels that holds `bounds`.
QRect enclosing_rect(const Bounds& bounds) {
    const int left = static_cast<int>(std::floor(bounds.x));
    const int top = static_cast<int>(std::floor(bounds.y));
    const int right = static_cast<int>(std::ceil(bounds.right()));
    const int bottom = static_cast<int>(std::ceil(bounds.bottom()));
    return QRect(left, top, std::max(0, right - left), std::max(0, bottom - top));
}

}  // namespace

namespace detail {

class Canvas : public QWidget {
    Q_OBJECT

  public:
    explicit Canvas(Window& window) : window_(window), input_(window) {
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
        setAttribute(Qt::WA_InputMethodEnabled);
        setFocusPolicy(Qt::StrongFocus);
        // A frame that changes one part of the window repaints only that part.
        window_.set_render_requested_callback([this] {
            if (const std::optional<Bounds> area = window_.damage()) {
                update(enclosing_rect(*area));
            } else {
                update();
            }
        });
    }

    // Qt's input method asks through this form for the character at a point.
    Q_INVOKABLE QVariant inputMethodQuery(Qt::InputMethodQuery query, QVariant argument) const {
        return input_.query(query, argument);
    }
    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override {
        return input_.query(query);
    }

  protected:
    void paintEvent(QPaintEvent* event) override {
        const turn_trace::Scope traced("paint event");
        window_.resize({static_cast<float>(width()), static_cast<float>(height())},
                       static_cast<float>(devicePixelRatioF()));
        if (window_.needs_render()) window_.draw();
        // A key may have drawn the frame already (keys route through the current state).
        const bool new_frame = window_.renders() != painted_renders_;
        painted_renders_ = window_.renders();
        // Qt keeps what was painted before and asks for the area that changed (the damage of
        // the frames since, or what was uncovered): only that is painted again.
        QPainter painter(this);
        const QRect area = event->rect();
        painter.fillRect(area, Qt::white);
        if (area.contains(rect())) {
            window_.paint(painter);
        } else {
            window_.paint(painter,
                          {static_cast<float>(area.x()), static_cast<float>(area.y()),
                           static_cast<float>(area.width()), static_cast<float>(area.height())});
        }
        follow_cursor();
        // The focused field, its text and where it is drawn may have changed with the frame.
        if (new_frame && hasFocus()) QGuiApplication::inputMethod()->update(Qt::ImQueryAll);
    }

    void mousePressEvent(QMouseEvent* event) override {
        input_.mouse_press(*event);
        update();
    }
    // Qt sends the second press of a double click as a double click of its own.
    void mouseDoubleClickEvent(QMouseEvent* event) override { mousePressEvent(event); }
    void mouseReleaseEvent(QMouseEvent* event) override {
        input_.mouse_release(*event);
        update();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (input_.mouse_move(*event)) update();
        follow_cursor();
    }
    void leaveEvent(QEvent*) override {
        if (input_.mouse_leave()) update();
        follow_cursor();
    }
    void wheelEvent(QWheelEvent* event) override { input_.wheel(*event); }
    void keyPressEvent(QKeyEvent* event) override {
        if (!input_.key_press(*event)) event->ignore();
    }
    void inputMethodEvent(QInputMethodEvent* event) override {
        input_.input_method(*event);
        event->accept();
    }
    // Tab and Shift-Tab reach the view instead of moving Qt's focus between widgets.
    bool focusNextPrevChild(bool) override { return false; }

  private:
    void follow_cursor() { setCursor(qt_cursor(window_.frame().cursor())); }

    Window& window_;
    QtInput input_;
    std::uint64_t painted_renders_ = 0;
};

namespace {

class QtWindowControls : public WindowControls {
  public:
    explicit QtWindowControls(QWidget& widget) : widget_(widget) {}

    void start_move() override {
        if (QWindow* handle = widget_.windowHandle()) handle->startSystemMove();
    }
    void title_bar_double_click() override { zoom(); }
    void show_about(std::string_view name, std::string_view version,
                    std::string_view build_version) override {
        QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
                       QStringLiteral("\nVersion ") +
                       QString::fromUtf8(version.data(), static_cast<qsizetype>(version.size()));
        if (!build_version.empty()) {
            text += QStringLiteral(" (") +
                    QString::fromUtf8(build_version.data(),
                                      static_cast<qsizetype>(build_version.size())) +
                    QStringLiteral(")");
        }
        QMessageBox::about(&widget_,
                           QStringLiteral("About ") +
                               QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())),
                           text);
    }
    void minimize() override { widget_.showMinimized(); }
    void zoom() override {
        if (widget_.isMaximized()) {
            widget_.showNormal();
        } else {
            widget_.showMaximized();
        }
    }
    void close() override { widget_.close(); }

  private:
    QWidget& widget_;
};

class WindowHost : public QMainWindow {
  public:
    WindowHost(std::shared_ptr<View> root, WindowOptions options)
        : window_(std::move(root), std::move(options)) {
        const WindowOptions& o = window_.options();
        setWindowTitle(QString::fromStdString(o.title));
        // However large the size asked for (or the screen's scale makes it), the window opens
        // within the screen.
        const QSize room = room_on(QGuiApplication::primaryScreen());
        resize(qsize(o.size).boundedTo(room));
        setMinimumSize(qsize(o.min_size).boundedTo(room));
        if (o.frameless) setWindowFlag(Qt::FramelessWindowHint);
        if (!o.app_id.empty())
            QGuiApplication::setDesktopFileName(QString::fromStdString(o.app_id));
        canvas_ = new Canvas(window_);
        window_.set_accessible_host(canvas_);
        setCentralWidget(canvas_);
        canvas_->setFocus();
        window_.set_controls(std::make_shared<QtWindowControls>(*this));
        build_menus();
        menus_token_ = window_.platform().observe_menus([this] { build_menus(); });
    }

    ~WindowHost() override {
        // The canvas goes first: it holds on to the window, which is destroyed before the
        // widgets that QMainWindow still owns.
        delete canvas_;
        window_.set_controls(nullptr);
    }

    Window& window() { return window_; }

  protected:
    void closeEvent(QCloseEvent* event) override {
        QMainWindow::closeEvent(event);
        if (event->isAccepted()) window_.report_closed();
    }

  private:
    void build_menus() {
        // The menu bar, its menus and the dialogs opened over this window take its palette.
        const auto& colors = window_.platform().native_colors();
        setPalette(colors ? native_palette(*colors) : QPalette());
        fill_menu_bar(
            *menuBar(), window_.platform(),
            [this](const Action& action) {
                window_.dispatch_action(action);
                canvas_->update();
            },
            [this] { return_keys_after_menu(); });
        menuBar()->setVisible(!window_.platform().menus().empty());
    }

    // A menu closed with Esc leaves Qt's menu bar holding the keyboard (in its keyboard
    // navigation, with nothing shown highlighted), swallowing the next keys. Once no menu is open
    // (the closing one may be giving way to its neighbour), the keys go back to the canvas.
    void return_keys_after_menu() {
        QTimer::singleShot(0, canvas_, [this] {
            if (QApplication::activePopupWidget()) return;
            menuBar()->setActiveAction(nullptr);
            canvas_->setFocus(Qt::OtherFocusReason);
        });
    }

    Window window_;
    Canvas* canvas_ = nullptr;
    std::shared_ptr<void> menus_token_;
};

}  // namespace
}  // namespace detail

struct App::Impl {
    std::unique_ptr<QApplication> application;
    std::shared_ptr<Platform> platform;
    std::list<std::unique_ptr<detail::WindowHost>> windows;
};

App::App(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    if (!QCoreApplication::instance()) {
        impl_->application = std::make_unique<QApplication>(argc, argv);
    }
    impl_->platform = Platform::system();
}

App::~App() {
    impl_->windows.clear();
    impl_->platform.reset();
    impl_->application.reset();
}

Platform& App::platform() {
    return *impl_->platform;
}

Window& App::open_window(std::shared_ptr<View> root, WindowOptions options) {
    if (!options.platform) options.platform = impl_->platform;
    auto& host = impl_->windows.emplace_back(
        std::make_unique<detail::WindowHost>(std::move(root), std::move(options)));
    if (host->window().options().centred) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            // The window and its frame together in the middle of the free area.
            const QRect free = screen->availableGeometry();
            const QSize framed = host->size() + kFrameAllowance;
            host->move(free.topLeft() + QPoint(std::max(0, (free.width() - framed.width()) / 2),
                                               std::max(0, (free.height() - framed.height()) / 2)));
        }
    }
    host->show();
    return host->window();
}

int App::run() {
    return QApplication::exec();
}

}  // namespace quillora::ui

#include "native_window.moc"
