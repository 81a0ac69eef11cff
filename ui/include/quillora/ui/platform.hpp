#pragma once

// What the application asks of the system, behind small interfaces: timers and the UI executor,
// the clipboard, open and save dialogs, opening addresses in the browser, quitting, the
// application menus, and the operations of a window on screen. `Platform::system` gives the real
// services through Qt; the headless harness gives services that tests drive.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/ui/color.hpp"
#include "quillora/ui/executor.hpp"
#include "quillora/ui/keymap.hpp"

namespace quillora::ui {

// The light or dark look the system asks of applications.
enum class Appearance : std::uint8_t { Light, Dark };

// The plain-text clipboard.
class Clipboard {
  public:
    virtual ~Clipboard() = default;
    // The clipboard's text; none when it holds no text.
    virtual std::optional<std::string> read_text() const = 0;
    virtual void write_text(std::string_view text) = 0;
};

// A kind of file a dialog offers to show, e.g. {"OPML files", {"*.opml", "*.xml"}}.
struct FileFilter {
    std::string label;
    std::vector<std::string> patterns;
};

struct OpenFileOptions {
    std::string prompt;                              // the dialog's title
    bool directories = false;                        // choose directories instead of files
    bool multiple = false;                           // allow several
    std::optional<std::filesystem::path> directory;  // where it starts
    std::string closed_text = "file dialog closed";  // the error when it goes without an answer
    // The kinds offered, the first chosen; "All files" is always offered after them.
    std::vector<FileFilter> filters{};
};

struct SaveFileOptions {
    std::string prompt;
    std::optional<std::filesystem::path> directory;
    std::string suggested_name;
    std::string closed_text = "file dialog closed";  // the error when it goes without an answer
    std::vector<FileFilter> filters{};
};

// The chosen paths; none when the user cancelled. An error when the dialog failed or went away
// without an answer.
using OpenFileAnswer = base::Result<std::optional<std::vector<std::filesystem::path>>>;
using SaveFileAnswer = base::Result<std::optional<std::filesystem::path>>;

// The platform's file dialogs. Each prompt answers exactly once, later, on the UI thread.
class FileDialogs {
  public:
    virtual ~FileDialogs() = default;
    virtual void prompt_for_open(OpenFileOptions options,
                                 std::function<void(OpenFileAnswer)> answer) = 0;
    virtual void prompt_for_save(SaveFileOptions options,
                                 std::function<void(SaveFileAnswer)> answer) = 0;
};

// Opens web addresses in the user's browser.
class Browser {
  public:
    virtual ~Browser() = default;
    virtual base::Status open_url(std::string_view url) = 0;
};

// What a window asks of the system it is shown on.
class WindowControls {
  public:
    virtual ~WindowControls() = default;
    // Lets the system move the window with the pointer (called while a button is pressed).
    virtual void start_move() = 0;
    // What a double click on a title bar does: maximise, or restore a maximised window.
    virtual void title_bar_double_click() = 0;
    virtual void minimize() = 0;
    // Maximises the window, or restores it when it is maximised.
    virtual void zoom() = 0;
    virtual void close() = 0;
    // The system's standard about box of the application: its name, version and build version
    // (left out when empty).
    virtual void show_about(std::string_view name, std::string_view version,
                            std::string_view build_version) = 0;
};

// One entry of a menu: an action with its label, or a separator.
struct MenuItem {
    std::string label;
    std::string action;  // the action's full name; empty for a separator

    static MenuItem item(std::string label, std::string action) {
        return {std::move(label), std::move(action)};
    }
    static MenuItem separator() { return {}; }
    bool is_separator() const { return action.empty(); }
};

struct Menu {
    std::string title;
    std::vector<MenuItem> items;
};

// The colours of what the system draws for the application (its menu bar and menus, its file
// dialogs), so that they follow the application's own theme.
struct NativeColors {
    Rgba background;
    Rgba field;  // the background of lists and text fields
    Rgba text;
    Rgba muted_text;
    Rgba accent;  // selected items
    Rgba accent_text;

    bool operator==(const NativeColors&) const = default;
};

// The services of one application and what its windows share: the actions, key bindings and
// menus.
class Platform {
  public:
    struct Services {
        std::shared_ptr<Executor> executor;
        std::shared_ptr<Clipboard> clipboard;
        std::shared_ptr<FileDialogs> dialogs;
        std::shared_ptr<Browser> browser;
        std::function<void()> quit;
    };

    explicit Platform(Services services);
    Platform(const Platform&) = delete;
    Platform& operator=(const Platform&) = delete;

    // The system's services through Qt: timers on the event loop, the system clipboard, Qt's file
    // dialogs, the desktop's handler for addresses. Needs the Qt application (see
    // `ensure_application`).
    static std::shared_ptr<Platform> system();

    Executor& executor() const { return *services_.executor; }
    Clipboard& clipboard() const { return *services_.clipboard; }
    FileDialogs& dialogs() const { return *services_.dialogs; }
    Browser& browser() const { return *services_.browser; }
    // Asks the application to quit once the current event is handled.
    void quit() const;

    // Actions and key bindings (see keymap.hpp).
    base::Status register_action(std::string_view name);
    base::Status bind_keys(std::vector<KeyBinding> bindings);
    const Keymap& keymap() const { return keymap_; }

    // The application menus, shown by every window in order. Fails, changing nothing, when an
    // item names an action that is not registered.
    base::Status set_menus(std::vector<Menu> menus);
    const std::vector<Menu>& menus() const { return menus_; }
    // The colours of the menus and dialogs the system draws; none: the system's own.
    void set_native_colors(std::optional<NativeColors> colors);
    const std::optional<NativeColors>& native_colors() const { return native_colors_; }

    // Calls `observer` after every change of the menus, of the key bindings (which give the
    // keystrokes the menus show) or of the native colours, for as long as the returned token is
    // kept.
    std::shared_ptr<void> observe_menus(std::function<void()> observer);

  private:
    void menus_changed();

    Services services_;
    Keymap keymap_;
    std::vector<Menu> menus_;
    std::optional<NativeColors> native_colors_;
    std::vector<std::weak_ptr<std::function<void()>>> menu_observers_;
};

}  // namespace quillora::ui
