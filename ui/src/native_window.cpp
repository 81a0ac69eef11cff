#include <QApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <list>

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

// The on-screen host of a Window: paints it, re-renders it when asked, and follows the pointer
// for hover styles and the cursor shape.
class NativeWindow : public QWidget {
  public:
    NativeWindow(std::shared_ptr<View> root, WindowOptions options)
        : window_(std::move(root), std::move(options)) {
        const WindowOptions& o = window_.options();
        setWindowTitle(QString::fromStdString(o.title));
        resize(static_cast<int>(o.size.width), static_cast<int>(o.size.height));
        setMinimumSize(static_cast<int>(o.min_size.width), static_cast<int>(o.min_size.height));
        setMouseTracking(true);
        setAttribute(Qt::WA_OpaquePaintEvent);
        window_.set_render_requested_callback([this] { update(); });
    }

    Window& window() { return window_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        window_.resize({static_cast<float>(width()), static_cast<float>(height())},
                       static_cast<float>(devicePixelRatioF()));
        if (window_.needs_render()) window_.draw();
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        window_.paint(painter);
        setCursor(qt_cursor(window_.frame().cursor()));
    }

    void mouseMoveEvent(QMouseEvent* event) override {
        const QPointF p = event->position();
        follow_pointer(Point{static_cast<float>(p.x()), static_cast<float>(p.y())});
    }

    void leaveEvent(QEvent*) override { follow_pointer(std::nullopt); }

  private:
    void follow_pointer(std::optional<Point> position) {
        if (window_.set_mouse_position(position)) update();
        setCursor(qt_cursor(window_.frame().cursor()));
    }

    Window window_;
};

}  // namespace

struct App::Impl {
    std::unique_ptr<QApplication> application;
    std::list<std::unique_ptr<NativeWindow>> windows;
};

App::App(int& argc, char** argv) : impl_(std::make_unique<Impl>()) {
    if (!QCoreApplication::instance()) {
        impl_->application = std::make_unique<QApplication>(argc, argv);
    }
}

App::~App() {
    impl_->windows.clear();
    impl_->application.reset();
}

Window& App::open_window(std::shared_ptr<View> root, WindowOptions options) {
    auto& host = impl_->windows.emplace_back(
        std::make_unique<NativeWindow>(std::move(root), std::move(options)));
    host->show();
    return host->window();
}

int App::run() {
    return QApplication::exec();
}

}  // namespace quillora::ui
