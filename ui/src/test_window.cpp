#include "quillora/ui/test_window.hpp"

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPalette>
#include <QTextCharFormat>
#include <cmath>

#include "menu_bar.hpp"
#include "qt_input.hpp"
#include "quillora/base/unicode.hpp"
#include "system_services.hpp"

namespace quillora::ui {

struct Snapshot::Image {
    QImage pixels;
};

Snapshot::Snapshot(Size viewport, float scale_factor) : image_(std::make_unique<Image>()) {
    clear(viewport, scale_factor);
}

// Rounds the device size up so that a fractional edge still gets a pixel: a width of 101 at scale
// 1.25 is 126.25 and becomes 127. The image is reallocated only when that size changes; otherwise
// its old pixels are overwritten by the white fill.
void Snapshot::clear(Size viewport, float scale_factor) {
    const int width = static_cast<int>(std::ceil(viewport.width * scale_factor));
    const int height = static_cast<int>(std::ceil(viewport.height * scale_factor));
    if (image_->pixels.width() != width || image_->pixels.height() != height) {
        image_->pixels = QImage(width, height, QImage::Format_ARGB32_Premultiplied);
    }
    // With the ratio set, a QPainter on this image takes logical coordinates, the same ones that
    // the window and pixel() use.
    image_->pixels.setDevicePixelRatio(scale_factor);
    image_->pixels.fill(Qt::white);
    scale_ = scale_factor;
}

// Compares the images alone; scale_ takes no part.
bool Snapshot::same_pixels(const Snapshot& other) const {
    return image_->pixels == other.image_->pixels;
}

// Defined here because Image is complete only in this file. A moved-from snapshot has no image and
// can only be assigned to or destroyed.
Snapshot::~Snapshot() = default;
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;

// Takes a logical point and reads the device pixel that contains it: (10.4, 3) at scale 2 reads
// pixel (20, 6). A point outside the image gives transparent black, which differs from the opaque
// white background.
Rgba Snapshot::pixel(Point point) const {
    const int x = static_cast<int>(std::floor(point.x * scale_));
    const int y = static_cast<int>(std::floor(point.y * scale_));
    if (!image_->pixels.valid(x, y)) return {0, 0, 0, 0};
    const QColor c = image_->pixels.pixelColor(x, y);
    return {static_cast<float>(c.redF()), static_cast<float>(c.greenF()),
            static_cast<float>(c.blueF()), static_cast<float>(c.alphaF())};
}

base::Status Snapshot::save_png(const std::string& path) const {
    if (!image_->pixels.save(QString::fromStdString(path), "PNG")) {
        return base::Error::format("cannot write PNG file {}", path);
    }
    return {};
}

// Options and answers are queued in step, so the front entries of both belong to the same prompt.
// Nothing is answered until answer_open() is called, and prompts are then served oldest first.
void ScriptedFileDialogs::prompt_for_open(OpenFileOptions options,
                                          std::function<void(OpenFileAnswer)> answer) {
    open_options_.push_back(std::move(options));
    open_answers_.push_back(std::move(answer));
}

void ScriptedFileDialogs::prompt_for_save(SaveFileOptions options,
                                          std::function<void(SaveFileAnswer)> answer) {
    save_options_.push_back(std::move(options));
    save_answers_.push_back(std::move(answer));
}

base::Status ScriptedFileDialogs::answer_open(OpenFileAnswer answer) {
    if (open_answers_.empty()) return base::Error("no open dialog is waiting for an answer");
    // The callback is taken out and both queues are popped before it runs, so it may open another
    // dialog, or answer one, without disturbing the entry being served.
    auto reply = std::move(open_answers_.front());
    open_answers_.pop_front();
    open_options_.pop_front();
    reply(std::move(answer));
    return {};
}

base::Status ScriptedFileDialogs::answer_save(SaveFileAnswer answer) {
    if (save_answers_.empty()) return base::Error("no save dialog is waiting for an answer");
    auto reply = std::move(save_answers_.front());
    save_answers_.pop_front();
    save_options_.pop_front();
    reply(std::move(answer));
    return {};
}

// What the harness records of the system services it stands in for.
class TestWindow::Services : public Browser, public WindowControls {
  public:
    base::Status open_url(std::string_view url) override {
        urls.emplace_back(url);
        return {};
    }
    void start_move() override { ++operations.moves; }
    void title_bar_double_click() override { ++operations.title_bar_double_clicks; }
    void minimize() override { ++operations.minimizes; }
    void zoom() override { ++operations.zooms; }
    void show_about(std::string_view name, std::string_view version,
                    std::string_view build_version) override {
        operations.about_panels.push_back(
            {std::string(name), std::string(version), std::string(build_version)});
    }
    // Counts the request and then tells the window that it has closed. The pointer is null until
    // the TestWindow constructor sets it, and a close before then is only counted.
    void close() override {
        ++operations.closes;
        if (window) window->report_closed();
    }

    std::vector<std::string> urls;
    WindowOperations operations;
    int quits = 0;
    Window* window = nullptr;
};

TestWindow::TestWindow(std::shared_ptr<View> root, Size viewport, float scale_factor,
                       std::shared_ptr<const AssetSource> assets, bool frameless)
    : executor_(std::make_shared<ManualExecutor>()),
      dialogs_(std::make_shared<ScriptedFileDialogs>()),
      services_(std::make_shared<Services>()) {
    // The Qt application has to exist before the clipboard and the window below are created.
    ensure_application();
    // The quit callback holds a bare pointer, so it must not run once the last owner of services_
    // is gone.
    platform_ = std::make_shared<Platform>(
        Platform::Services{executor_, detail::system_clipboard(), dialogs_, services_,
                           [services = services_.get()] { ++services->quits; }});
    WindowOptions options{"Quillora", viewport, {0, 0}, scale_factor, std::move(assets), platform_};
    options.frameless = frameless;
    window_ = std::make_unique<Window>(std::move(root), std::move(options));
    window_->set_controls(services_);
    // close() reaches the window through this pointer, so it is set as soon as the Window exists.
    // QtInput below also refers to the window and must be made after it.
    services_->window = window_.get();
    input_ = std::make_unique<detail::QtInput>(*window_);
}

TestWindow::~TestWindow() = default;

// Draws only when something is pending, so repeated calls without a change return the same frame
// and do not render again.
const Frame& TestWindow::frame() {
    if (window_->needs_render()) return window_->draw();
    return window_->frame();
}

// Draws whatever the wait returned, so that after a timeout the frame still shows the present
// state.
bool TestWindow::wait_for_images(int timeout_ms) {
    const bool idle = window_->wait_for_images(timeout_ms);
    window_->draw();
    return idle;
}

Snapshot TestWindow::paint() {
    const Frame& current = frame();
    Snapshot snapshot(current.viewport(), current.scale_factor());
    // The painter outlives the return expression. Moving a Snapshot moves only the pointer to its
    // heap-held image, so the painter's target stays where it is.
    QPainter painter(&snapshot.image().pixels);
    window_->paint(painter);
    return snapshot;
}

void TestWindow::paint(Snapshot& snapshot) {
    const Frame& current = frame();
    snapshot.clear(current.viewport(), current.scale_factor());
    QPainter painter(&snapshot.image().pixels);
    window_->paint(painter);
}

// Repaints only the damaged area and leaves all other pixels as they are, so the snapshot must
// already hold an earlier painting of this window. It falls back to a full paint when there is no
// damage area or when the image size does not match, for example 800x600 at scale 2 against an
// image that is not 1600x1200.
void TestWindow::paint_damage(Snapshot& snapshot) {
    // Must come before damage(), since drawing a pending frame can change the area reported.
    const Frame& current = frame();
    const std::optional<Bounds> area = window_->damage();
    const QImage& pixels = snapshot.image().pixels;
    if (!area ||
        pixels.width() !=
            static_cast<int>(std::ceil(current.viewport().width * current.scale_factor())) ||
        pixels.height() !=
            static_cast<int>(std::ceil(current.viewport().height * current.scale_factor()))) {
        paint(snapshot);
        return;
    }
    QPainter painter(&snapshot.image().pixels);
    // The old content is wiped first; otherwise translucent or antialiased drawing would blend
    // with what was there before.
    painter.fillRect(QRectF(area->x, area->y, area->width, area->height), Qt::white);
    window_->paint(painter, *area);
}

const std::vector<std::string>& TestWindow::opened_urls() const {
    return services_->urls;
}

int TestWindow::quit_requests() const {
    return services_->quits;
}

const WindowOperations& TestWindow::window_operations() const {
    return services_->operations;
}

// ---- mouse ----

std::uint64_t TestWindow::timestamp() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(executor_->now().time_since_epoch())
            .count());
}

// Aims at the middle of the visible bounds rather than the full bounds, so a partly clipped
// element is still hit. An unknown id and an element with nothing visible give different errors.
base::Result<Point> TestWindow::centre_of(std::string_view id) {
    const Element* element = frame().find(id);
    if (!element) return base::Error::format("no element with id \"{}\"", id);
    const Bounds visible = element->visible_bounds();
    if (visible.empty()) return base::Error::format("element \"{}\" is not visible", id);
    return visible.center();
}

// Builds the event from held_, which the callers update first. As Qt expects, a press therefore
// lists its own button among those held and a release no longer does. For a move the button
// argument is ignored and Qt gets NoButton.
void TestWindow::send_mouse(int type, Point position, MouseButton button) {
    frame();
    Qt::MouseButtons buttons;
    for (const MouseButton held : held_)
        buttons |= detail::qt_button(held);
    const QPointF at(position.x, position.y);
    const auto qt_type = static_cast<QEvent::Type>(type);
    QMouseEvent event(qt_type, at, at,
                      qt_type == QEvent::MouseMove ? Qt::NoButton : detail::qt_button(button),
                      buttons, Qt::NoModifier);
    event.setTimestamp(timestamp());
    switch (event.type()) {
        case QEvent::MouseButtonPress:
            input_->mouse_press(event);
            break;
        case QEvent::MouseButtonRelease:
            input_->mouse_release(event);
            break;
        default:
            input_->mouse_move(event);
            break;
    }
}

void TestWindow::mouse_down(Point position, MouseButton button) {
    pointer_ = position;
    held_.push_back(button);
    send_mouse(QEvent::MouseButtonPress, position, button);
}

void TestWindow::mouse_up(Point position, MouseButton button) {
    pointer_ = position;
    // Removes every copy of the button, so one release is enough even after two presses of the
    // same button.
    std::erase(held_, button);
    send_mouse(QEvent::MouseButtonRelease, position, button);
}

// Buttons still in held_ go along with the move, which makes it a drag. The Left passed here is
// only a filler.
void TestWindow::mouse_move(Point position) {
    pointer_ = position;
    send_mouse(QEvent::MouseMove, position, MouseButton::Left);
}

// The point is found once and used for both events, so the release lands where the press did even
// if the press changes the layout. When the element cannot be found, no event is sent. Both events
// carry the same timestamp unless a handler moves the clock.
base::Status TestWindow::click(std::string_view id) {
    QUILLORA_TRY(const Point at, centre_of(id));
    mouse_down(at);
    mouse_up(at);
    return {};
}

base::Status TestWindow::right_press(std::string_view id) {
    QUILLORA_TRY(const Point at, centre_of(id));
    mouse_down(at, MouseButton::Right);
    mouse_up(at, MouseButton::Right);
    return {};
}

base::Status TestWindow::hover(std::string_view id) {
    QUILLORA_TRY(const Point at, centre_of(id));
    mouse_move(at);
    return {};
}

// Without a position the pointer leaves the window. Held buttons stay in held_, so a later move
// still reports them.
void TestWindow::hover(std::optional<Point> position) {
    if (position) return mouse_move(*position);
    frame();
    pointer_.reset();
    input_->mouse_leave();
}

void TestWindow::scroll_wheel(Point position, float delta_y) {
    frame();
    const QPointF at(position.x, position.y);
    // Qt deltas are whole numbers: the pixel delta is rounded, so 0.4 becomes 0, and the angle
    // delta is twice the result, so 30 pixels give 60.
    const QPoint pixels(0, static_cast<int>(std::lround(delta_y)));
    QWheelEvent event(at, at, pixels, pixels * 120 / 60, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    event.setTimestamp(timestamp());
    input_->wheel(event);
}

// ---- keyboard ----

base::Result<bool> TestWindow::press(std::string_view keystroke) {
    QUILLORA_TRY(const Keystroke stroke, Keystroke::parse(keystroke));
    const auto event = detail::qt_key_event(stroke);
    event->setTimestamp(timestamp());
    return input_->key_press(*event);
}

// Sends one key event per decoded code point, so the two bytes of "é" arrive as a single key. The
// loop relies on decode_utf8() giving a length of at least 1. Whether a key was handled is not
// reported.
void TestWindow::type_text(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = base::decode_utf8(text, i).length;
        const auto event = detail::qt_key_event_typing(text.substr(i, length));
        event->setTimestamp(timestamp());
        input_->key_press(*event);
        i += length;
    }
}

// ---- input method ----

void TestWindow::ime_preedit(std::string_view text, std::optional<int> cursor) {
    frame();
    const QString preedit = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    QTextCharFormat underline;
    underline.setFontUnderline(true);
    const QList<QInputMethodEvent::Attribute> attributes{
        {QInputMethodEvent::TextFormat, 0, static_cast<int>(preedit.size()), underline},
        {QInputMethodEvent::Cursor, cursor.value_or(static_cast<int>(preedit.size())), 1},
    };
    input_->input_method(QInputMethodEvent(preedit, attributes));
}

void TestWindow::ime_commit(std::string_view text) {
    ime_replace(text, 0, 0);
}

// The start is relative to the cursor, so -3 with length 3 replaces the three UTF-16 units before
// it. The event has an empty preedit string, which ends a composition in progress.
void TestWindow::ime_replace(std::string_view text, int replacement_start, int replacement_length) {
    frame();
    QInputMethodEvent event;
    event.setCommitString(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())),
                          replacement_start, replacement_length);
    input_->input_method(event);
}

// Reads the state through the same queries a platform input method would make. A query without an
// answer turns into zero, false or an empty string by QVariant's conversions.
InputMethodState TestWindow::input_method_state() {
    frame();
    InputMethodState state;
    state.enabled = input_->query(Qt::ImEnabled).toBool();
    state.sensitive = (input_->query(Qt::ImHints).toInt() & Qt::ImhSensitiveData) != 0;
    state.surrounding_text = input_->query(Qt::ImSurroundingText).toString().toStdString();
    state.cursor = input_->query(Qt::ImCursorPosition).toInt();
    state.anchor = input_->query(Qt::ImAnchorPosition).toInt();
    const QRectF r = input_->query(Qt::ImCursorRectangle).toRectF();
    state.cursor_rectangle = {static_cast<float>(r.x()), static_cast<float>(r.y()),
                              static_cast<float>(r.width()), static_cast<float>(r.height())};
    return state;
}

int TestWindow::input_method_index_at(Point point) {
    frame();
    const QVariant answer = input_->query(Qt::ImCursorPosition, QPointF(point.x, point.y));
    // An invalid answer becomes -1, because 0 is a real position.
    return answer.isValid() ? answer.toInt() : -1;
}

// ---- menus ----

namespace {

// Matches the texts as a user sees them: Qt writes a literal ampersand as "&&", and whatever
// follows a tab is ignored, so "Cut\tCtrl+X" is found as "Cut". The first match wins, and entries
// inside submenus are not searched. The result belongs to the bar's menus and must not be used
// after the bar is gone.
QAction* find_entry(QMenuBar& bar, std::string_view menu, std::string_view label) {
    const QString title = QString::fromUtf8(menu.data(), static_cast<qsizetype>(menu.size()));
    const QString wanted = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
    for (QAction* top : bar.actions()) {
        if (!top->menu() || top->text().replace(QLatin1String("&&"), QLatin1String("&")) != title) {
            continue;
        }
        for (QAction* entry : top->menu()->actions()) {
            QString shown = entry->text().section(QLatin1Char('\t'), 0, 0);
            if (shown.replace(QLatin1String("&&"), QLatin1String("&")) == wanted) return entry;
        }
    }
    return nullptr;
}

}  // namespace

// Returns the raw text, with any doubled ampersand and any part after a tab that find_entry()
// leaves out of the comparison.
base::Result<std::string> TestWindow::menu_entry_text(std::string_view menu,
                                                      std::string_view label) {
    QMenuBar bar;
    detail::fill_menu_bar(bar, *platform_, [](const Action&) {});
    QAction* entry = find_entry(bar, menu, label);
    if (!entry) return base::Error::format("no menu entry \"{}\" in \"{}\"", label, menu);
    return entry->text().toStdString();
}

base::Result<bool> TestWindow::choose_menu_entry(std::string_view menu, std::string_view label) {
    frame();
    // The callback writes to this local while trigger() runs. It stays false if the entry
    // dispatches no action.
    bool handled = false;
    QMenuBar bar;
    detail::fill_menu_bar(
        bar, *platform_, [&](const Action& action) { handled = window_->dispatch_action(action); });
    QAction* entry = find_entry(bar, menu, label);
    if (!entry) return base::Error::format("no menu entry \"{}\" in \"{}\"", label, menu);
    entry->trigger();
    return handled;
}

// ---- time and appearance ----

void TestWindow::advance_clock(std::chrono::milliseconds step) {
    executor_->advance(step);
}

// The palette belongs to the whole application, so this affects every window in the process and
// lasts until it is set again. Qt derives the remaining colours from the one given.
void TestWindow::set_system_appearance(Appearance appearance) {
    const QColor window =
        appearance == Appearance::Dark ? QColor(0x24, 0x24, 0x28) : QColor(0xef, 0xef, 0xef);
    QApplication::setPalette(QPalette(window));
}

}  // namespace quillora::ui
