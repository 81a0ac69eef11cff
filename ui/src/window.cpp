#include "quillora/ui/window.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

#include "accessible.hpp"
#include "frame_pass.hpp"
#include "layout.hpp"
#include "quillora/ui/turn_trace.hpp"
#include "window_context.hpp"
#include "window_input.hpp"

namespace quillora::ui {

View::~View() = default;

void View::notify() {
    if (window_) window_->request_render();
}

void View::notify_part(std::string_view id) {
    if (window_) window_->request_render_of(id);
}

Window::Window(std::shared_ptr<View> root, WindowOptions options)
    : root_(std::move(root)),
      options_(std::move(options)),
      viewport_(options_.size),
      scale_(options_.scale_factor) {
    ensure_application();
    platform_ = options_.platform ? options_.platform : Platform::system();
    context_ =
        std::make_unique<detail::WindowContext>(options_.assets, [this] { request_render(); });
    input_ = std::make_unique<detail::WindowInput>();
    accessibility_ = std::make_unique<detail::Accessibility>(*this, input_->index);
    input_->appearance = detail::system_appearance();
    input_->appearance_watcher = detail::watch_appearance(*this);
    if (root_) root_->window_ = this;
}

Window::~Window() {
    input_->tooltip.timer.cancel();
    accessibility_.reset();
    context_.reset();  // waits for pictures being decoded
    if (root_ && root_->window_ == this) root_->window_ = nullptr;
}

void Window::resize(Size viewport, float scale_factor) {
    if (viewport == viewport_ && scale_factor == scale_) return;
    viewport_ = viewport;
    scale_ = scale_factor;
    request_render();
}

void Window::request_render() {
    if (dirty_ && pending_damage_.whole) return;
    dirty_ = true;
    pending_damage_ = Damage{};
    if (on_render_requested_) on_render_requested_();
}

void Window::request_render_of(std::string_view id) {
    if (dirty_ && pending_damage_.whole) return;
    const Element* part = frame_ ? frame_->find(id) : nullptr;
    if (!part) {
        request_render();
        return;
    }
    if (!dirty_) pending_damage_ = Damage{false, {}, {}};
    for (const Damage::Part& asked : pending_damage_.parts) {
        if (asked.id == id) return;
    }
    pending_damage_.parts.push_back({std::string(id), part->bounds()});
    pending_damage_.area = pending_damage_.area.united(part->painted_extent());
    dirty_ = true;
    if (on_render_requested_) on_render_requested_();
}

std::optional<Bounds> Window::damage() const {
    const Damage& damage = dirty_ ? pending_damage_ : drawn_damage_;
    if (damage.whole) return std::nullopt;
    // Whole logical pixels, one more on each side: the neighbours that touch the parts are
    // painted again with them, so that the pixels they share come out as a whole paint's.
    const float left = std::floor(damage.area.x) - 1;
    const float top = std::floor(damage.area.y) - 1;
    return Bounds{left, top, std::ceil(damage.area.right()) + 1 - left,
                  std::ceil(damage.area.bottom()) + 1 - top};
}

const Frame& Window::draw() {
    // Listeners run against the frame that routed their event; a frame asked for meanwhile is
    // drawn after them (the request stays pending).
    if (input_->dispatching > 0 && frame_) return *frame_;
    context_->scale = scale_;
    dirty_ = false;  // a notify during the render asks for the frame after this one
    Damage damage = std::exchange(pending_damage_, Damage{});
    ++renders_;
    const turn_trace::Scope traced("draw");
    std::optional<turn_trace::Scope> step(std::in_place, "render");
    Element tree = root_ ? root_->render(*this) : div();
    step.reset();
    accessibility_->frame_started();
    input_->index.clear();
    step.emplace("frame of the tree");
    frame_.emplace(std::move(tree), viewport_, scale_);
    step.emplace("layout");
    detail::LayoutEngine(*context_).layout_root(frame_->root(), viewport_);
    step.emplace("place");
    detail::FramePass(*context_).place(frame_->root(), viewport_, input_->index);
    step.reset();
    if (!damage.whole) {
        // A part asked for that is gone or moved: the rest of the window may have moved with it.
        for (const Damage::Part& part : damage.parts) {
            const Element* now = frame_->find(part.id);
            if (!now || now->bounds() != part.bounds) {
                damage = Damage{};
                break;
            }
            damage.area = damage.area.united(now->painted_extent());
        }
        // The host learns that it must paint everything (`damage()` is the whole window now).
        if (damage.whole && on_render_requested_) {
            drawn_damage_ = Damage{};
            on_render_requested_();
        }
    }
    resolve_hover();
    // The tooltip of the frame before goes, comes or moves: the rest of the window shows where
    // it was or will be.
    const detail::TooltipState& tip = input_->tooltip;
    const bool tooltip_before = tip.shown;
    const std::string text_before = tip.text;
    update_tooltip(true);
    place_tooltip();
    if (!damage.whole && (tooltip_before || tip.shown) &&
        (tooltip_before != tip.shown || text_before != tip.text)) {
        damage = Damage{};
        if (on_render_requested_) on_render_requested_();
    }
    drawn_damage_ = std::move(damage);
    context_->end_frame();
    accessibility_->frame_drawn(viewport_);
    return *frame_;
}

const Frame& Window::frame() {
    if (!frame_) return draw();
    return *frame_;
}

const Frame& Window::current_frame() {
    if (dirty_) return draw();
    return frame();
}

bool Window::set_mouse_position(std::optional<Point> position) {
    mouse_ = position;
    if (!frame_) return false;
    const bool changed = resolve_hover();
    update_tooltip(false);
    return changed;
}

bool Window::resolve_hover() {
    CursorStyle cursor = CursorStyle::Arrow;
    const bool changed = detail::FramePass(*context_).resolve_hover(frame_->root(), mouse_, cursor);
    frame_->set_cursor(cursor);
    return changed;
}

void Window::paint(QPainter& painter) {
    if (!frame_) draw();
    const turn_trace::Scope traced("paint");
    detail::FramePass(*context_).paint(frame_->root(), painter, viewport_);
    if (Element* tooltip = frame_->tooltip_layer()) {
        detail::FramePass(*context_).paint(*tooltip, painter, viewport_);
    }
}

void Window::paint(QPainter& painter, const Bounds& region) {
    if (!frame_) draw();
    const turn_trace::Scope traced("paint");
    detail::FramePass(*context_).paint(frame_->root(), painter, viewport_, region);
    if (Element* tooltip = frame_->tooltip_layer()) {
        detail::FramePass(*context_).paint(*tooltip, painter, viewport_, region);
    }
}

QAccessibleInterface* Window::accessible() {
    frame();
    return accessibility_->root();
}

void Window::set_accessible_host(QObject* host) {
    accessibility_->set_host(host);
}

void Window::set_render_requested_callback(std::function<void()> callback) {
    on_render_requested_ = std::move(callback);
}

bool Window::wait_for_images(int timeout_ms) {
    const bool idle = context_->images.wait_idle(std::chrono::milliseconds(timeout_ms));
    QCoreApplication::processEvents();  // delivers the decoders' "loaded" notices
    return idle;
}

void ensure_application() {
    if (QCoreApplication::instance()) return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "quillora";
    static char* argv[] = {name, nullptr};
    // Lives for the rest of the process, like the application of a program's main().
    static QApplication* application = new QApplication(argc, argv);
    (void)application;
}

}  // namespace quillora::ui
