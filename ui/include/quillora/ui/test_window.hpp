#pragma once

// The headless harness: a window that renders a root view at a chosen viewport size without a
// display (QT_QPA_PLATFORM=offscreen), so that tests can find elements by id, read their
// rectangles, texts and styles, and paint the frame to a PNG.
//
// Tests drive it as a user would: clicks and presses on elements by id, pointer moves, typing,
// keystrokes and input-method composition all go through real Qt events, the same bridge the
// on-screen window uses, and real hit testing. Before each, a frame the view asked for is drawn,
// as the event loop would have painted it. Timers run on a clock the test advances; file dialogs
// wait for the test's answer; opened addresses, window operations and quit requests are recorded.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/ui/executor.hpp"
#include "quillora/ui/frame.hpp"
#include "quillora/ui/platform.hpp"
#include "quillora/ui/window.hpp"

namespace quillora::ui {

namespace detail {
class QtInput;
class ClickCounter;
}  // namespace detail

// A painted frame.
class Snapshot {
  public:
    Snapshot(Size viewport, float scale_factor);
    ~Snapshot();
    Snapshot(Snapshot&&) noexcept;
    Snapshot& operator=(Snapshot&&) noexcept;

    // The colour at a point in logical pixels (the device pixel under it).
    Rgba pixel(Point point) const;
    base::Status save_png(const std::string& path) const;

    // Makes the picture white, at the size of `viewport`; its pixels are kept when the size
    // stays.
    void clear(Size viewport, float scale_factor);
    // Whether the two pictures are alike to the pixel.
    bool same_pixels(const Snapshot& other) const;

    struct Image;
    Image& image() { return *image_; }

  private:
    std::unique_ptr<Image> image_;
    float scale_ = 1;
};

// File dialogs that wait for the test: each prompt stays pending until answered.
class ScriptedFileDialogs : public FileDialogs {
  public:
    void prompt_for_open(OpenFileOptions options,
                         std::function<void(OpenFileAnswer)> answer) override;
    void prompt_for_save(SaveFileOptions options,
                         std::function<void(SaveFileAnswer)> answer) override;

    // Prompts not yet answered, oldest first.
    const std::deque<OpenFileOptions>& open_prompts() const { return open_options_; }
    const std::deque<SaveFileOptions>& save_prompts() const { return save_options_; }
    // Answers the oldest pending prompt; fails when there is none.
    base::Status answer_open(OpenFileAnswer answer);
    base::Status answer_save(SaveFileAnswer answer);

  private:
    std::deque<OpenFileOptions> open_options_;
    std::deque<std::function<void(OpenFileAnswer)>> open_answers_;
    std::deque<SaveFileOptions> save_options_;
    std::deque<std::function<void(SaveFileAnswer)>> save_answers_;
};

// What the window asked of the system, counted.
struct WindowOperations {
    int moves = 0;
    int title_bar_double_clicks = 0;
    int minimizes = 0;
    int zooms = 0;
    int closes = 0;
    // Name, version and build version of each about box shown.
    std::vector<std::array<std::string, 3>> about_panels;
};

// What an input method learns of the focused field through the window's answers to its queries.
struct InputMethodState {
    bool enabled = false;
    bool sensitive = false;
    std::string surrounding_text;  // the text without what is being composed
    int cursor = 0;                // UTF-16 offsets in the surrounding text
    int anchor = 0;
    Bounds cursor_rectangle;
};

class TestWindow {
  public:
    // `frameless`: the window stands for one without a system title bar and frame.
    explicit TestWindow(std::shared_ptr<View> root, Size viewport = {1220, 800},
                        float scale_factor = 1, std::shared_ptr<const AssetSource> assets = {},
                        bool frameless = false);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    Window& window() { return *window_; }
    // Renders and lays out a new frame.
    const Frame& draw() { return window_->draw(); }
    // The current frame (drawn anew when the view asked for it).
    const Frame& frame();
    void resize(Size viewport, float scale_factor = 1) { window_->resize(viewport, scale_factor); }
    // Waits for pictures being decoded, then draws the frame again.
    bool wait_for_images(int timeout_ms = 5000);
    // Paints the current frame.
    Snapshot paint();
    // Paints the current frame over `snapshot`, as a window paints into the surface it keeps
    // between frames rather than a new one each time.
    void paint(Snapshot& snapshot);
    // Paints over `snapshot` only where the current frame differs from the one before it (its
    // `Window::damage`), as the window on screen does; all of it when that is the whole window.
    void paint_damage(Snapshot& snapshot);

    // ---- services ----
    Platform& platform() { return *platform_; }
    ManualExecutor& executor() { return *executor_; }
    ScriptedFileDialogs& dialogs() { return *dialogs_; }
    const std::vector<std::string>& opened_urls() const;
    int quit_requests() const;
    const WindowOperations& window_operations() const;

    // ---- mouse ----
    // Presses and releases the left button over the middle of the visible part of the first
    // element with `id`. Presses close together in time count as double and triple clicks.
    base::Status click(std::string_view id);
    base::Status right_press(std::string_view id);  // the right button, pressed and released
    // Moves the pointer over the element (none: out of the window).
    base::Status hover(std::string_view id);
    void hover(std::optional<Point> position);
    void mouse_down(Point position, MouseButton button = MouseButton::Left);
    void mouse_up(Point position, MouseButton button = MouseButton::Left);
    // Moves the pointer, with the buttons the harness holds down; anywhere, also outside.
    void mouse_move(Point position);
    // A wheel turn over `position`, in logical pixels (positive: towards the top).
    void scroll_wheel(Point position, float delta_y);

    // ---- keyboard ----
    // Presses a keystroke in the keymap notation ("shift-tab", "ctrl-l"); returns whether
    // anything handled it. Fails on a keystroke that does not parse.
    base::Result<bool> press(std::string_view keystroke);
    // Types the text one character at a time, as key presses.
    void type_text(std::string_view text);

    // ---- input method ----
    // Composes `text` (UTF-8) with the cursor at `cursor` (UTF-16, within it; none: at its end).
    void ime_preedit(std::string_view text, std::optional<int> cursor = std::nullopt);
    // Commits `text`, ending the composition.
    void ime_commit(std::string_view text);
    // Commits `text` in place of a stretch counted from the composition's start (or the cursor).
    void ime_replace(std::string_view text, int replacement_start, int replacement_length);
    InputMethodState input_method_state();
    // The UTF-16 offset the input method learns for a point (-1: none).
    int input_method_index_at(Point point);

    // ---- menus ----
    // The text a menu entry shows: its label, then a tab and its keystroke when one is bound.
    base::Result<std::string> menu_entry_text(std::string_view menu, std::string_view label);
    // Chooses a menu entry, which dispatches its action; returns whether it was handled.
    base::Result<bool> choose_menu_entry(std::string_view menu, std::string_view label);

    // ---- time and appearance ----
    void advance_clock(std::chrono::milliseconds step);
    // Sets the application palette to a light or dark one, as the system would.
    void set_system_appearance(Appearance appearance);

  private:
    class Services;

    base::Result<Point> centre_of(std::string_view id);
    std::uint64_t timestamp() const;
    void send_mouse(int type, Point position, MouseButton button);

    std::shared_ptr<ManualExecutor> executor_;
    std::shared_ptr<ScriptedFileDialogs> dialogs_;
    std::shared_ptr<Services> services_;
    std::shared_ptr<Platform> platform_;
    std::unique_ptr<Window> window_;
    std::unique_ptr<detail::QtInput> input_;
    std::optional<Point> pointer_;
    std::vector<MouseButton> held_;
};

// An assistive technology listening, for tests (a headless window reaches no accessibility bus):
// while one lives, windows build their accessible trees each frame and send their events as they
// would to a screen reader, and the events are recorded in order as "focus <name>" (the accessible
// focus moved there), "name <name>" (the focused element's or a status line's name changed) and
// "show <name>" (a status line read out).
class AccessibilityListener {
  public:
    AccessibilityListener();
    ~AccessibilityListener();
    AccessibilityListener(const AccessibilityListener&) = delete;
    AccessibilityListener& operator=(const AccessibilityListener&) = delete;

    // The events recorded since the last take.
    std::vector<std::string> take();

    std::vector<std::string> events;
};

}  // namespace quillora::ui
