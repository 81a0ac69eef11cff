// The window's side of the system it is shown on: the operations its host carries out (move,
// maximise, minimise, close), the closed notice, and the light or dark appearance.

#include <QApplication>
#include <QEvent>
#include <QPalette>

#include "quillora/ui/window.hpp"
#include "window_input.hpp"

namespace quillora::ui {

namespace detail {

Appearance system_appearance() {
    // Qt 6.4 has no colour-scheme query: a dark window background means a dark appearance.
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    return window.lightness() < 128 ? Appearance::Dark : Appearance::Light;
}

namespace {

// Watches every event of the application for a change of its palette or theme.
class AppearanceWatcher : public QObject {
  public:
    explicit AppearanceWatcher(Window& window) : window_(window) {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched == QCoreApplication::instance() &&
            (type == QEvent::ApplicationPaletteChange || type == QEvent::ThemeChange)) {
            window_.set_appearance(system_appearance());
        }
        return false;
    }

  private:
    Window& window_;
};

}  // namespace

std::unique_ptr<QObject> watch_appearance(Window& window) {
    return std::make_unique<AppearanceWatcher>(window);
}

}  // namespace detail

void Window::set_controls(std::shared_ptr<WindowControls> controls) {
    input_->controls = std::move(controls);
}

void Window::start_window_move() {
    // The system takes the pointer over: the press that started the move gets no release.
    input_->presses = {};
    if (input_->controls) input_->controls->start_move();
}

void Window::show_about(std::string_view name, std::string_view version,
                        std::string_view build_version) {
    if (input_->controls) input_->controls->show_about(name, version, build_version);
}

void Window::title_bar_double_click() {
    if (input_->controls) input_->controls->title_bar_double_click();
}

void Window::minimize() {
    if (input_->controls) input_->controls->minimize();
}

void Window::zoom() {
    if (input_->controls) input_->controls->zoom();
}

void Window::close() {
    if (input_->controls) input_->controls->close();
}

void Window::on_closed(std::function<void()> observer) {
    input_->closed_observers.push_back(std::move(observer));
}

void Window::report_closed() {
    const auto observers = input_->closed_observers;
    for (const auto& observer : observers)
        observer();
}

Appearance Window::appearance() const {
    return input_->appearance;
}

void Window::observe_appearance(std::function<bool(Window&)> observer) {
    input_->appearance_observers.push_back(std::move(observer));
}

void Window::set_appearance(Appearance appearance) {
    if (appearance == input_->appearance) return;
    input_->appearance = appearance;
    auto observers = std::move(input_->appearance_observers);
    input_->appearance_observers.clear();
    std::vector<std::function<bool(Window&)>> kept;
    for (auto& observer : observers) {
        if (observer(*this)) kept.push_back(std::move(observer));
    }
    // Observers registered while these ran come after the ones kept.
    for (auto& added : input_->appearance_observers)
        kept.push_back(std::move(added));
    input_->appearance_observers = std::move(kept);
}

}  // namespace quillora::ui
