// The Quillora application: reads its command line (--help and --version answer without
// touching anything), makes sure there is a graphical session to open a window on, creates the
// Qt application, finds and locks the library to open, opens its store and starts the check of
// its file on a thread of its own, builds the theme, opens the main window with its menus and key
// bindings, and runs the event loop. A failure before the
// window opens is printed as "Error: ..." and ends the process with status 1; a command line it
// does not understand ends it with status 2.

#include <fmt/format.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quillora/base/files.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/paths.hpp"
#include "quillora/core/store/library_check.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/keychain_token_store.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/desktop/verbose_logs.hpp"
#include "quillora/feed/user_agent.hpp"
#include "quillora/ui/window.hpp"

namespace {

using namespace quillora;

// The application's id on the desktop: the name of its desktop entry, icon and AppStream data,
// and the window's app id (Wayland) and WM_CLASS (X11), by which the launcher groups the window
// with its entry.
constexpr const char* kAppId = QUILLORA_APP_ID;

constexpr std::string_view kHelp =
    "Usage: quillora [--help | --version]\n"
    "\n"
    "Quillora is a podcast player. Started without options it opens its window on the current\n"
    "library.\n"
    "\n"
    "Options:\n"
    "  -h, --help     print this help and exit\n"
    "      --version  print the version and exit\n"
    "\n"
    "Environment:\n"
    "  QUILLORA_DB            another library database file (created when missing)\n"
    "  QUILLORA_MEDIA_DIR     another media directory\n"
    "  QUILLORA_AUDIO_OUTPUT  \"null\" plays without an audio device\n"
    "  QUILLORA_THEME_FILE    an outside colour palette, followed by the System theme\n"
    "  QUILLORA_SYNC_SERVER   another sync server\n"
    "  QUILLORA_ACCOUNT_URL   another account site\n"
    "  QUILLORA_OPEN_URL_LOG  write the web addresses to open to this file instead\n"
    "  QUILLORA_VERBOSE       \"1\" also prints what the libraries underneath say\n"
    "  QT_QPA_PLATFORM        the window system: \"wayland\" or \"xcb\" (by default the\n"
    "                         session's own)\n";

enum class Invocation { Run, Help, Version, Refused };

// Reads the command line. Anything but the two options is refused with a line that names it,
// printed here.
Invocation read_command_line(int argc, char** argv) {
    bool help = false;
    bool version = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "-h" || argument == "--help") {
            help = true;
        } else if (argument == "--version") {
            version = true;
        } else {
            fmt::print(stderr, "quillora: {} '{}'\nTry 'quillora --help' for more information.\n",
                       argument.starts_with('-') ? "unknown option" : "unexpected argument",
                       argument);
            return Invocation::Refused;
        }
    }
    if (help) return Invocation::Help;
    if (version) return Invocation::Version;
    return Invocation::Run;
}

bool is_set(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Whether the window system Qt will use needs a display server that the environment names. A
// platform chosen in QT_QPA_PLATFORM that draws without one (offscreen, vnc, eglfs, ...) needs
// none; the session's own choice, or xcb and wayland, need DISPLAY or WAYLAND_DISPLAY.
bool lacks_display() {
    if (is_set("DISPLAY") || is_set("WAYLAND_DISPLAY")) return false;
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    if (chosen == nullptr || *chosen == '\0') return true;
    // "wayland;xcb" tries each in turn; "xcb:option" gives options to one.
    const std::string_view platforms = chosen;
    const std::string_view first = platforms.substr(0, platforms.find_first_of(";:"));
    return first == "xcb" || first.starts_with("wayland");
}

// Qt's own messages (warnings about a session's missing folders and services, and the like) go
// to standard error only with verbose logs; its critical and fatal messages always do. While the
// Qt application is being created, a fatal message means the window system could not be
// reached: that ends the process with one line and status 1 rather than an abort. (Only the main
// thread runs then; other threads may send messages later.)
QtMessageHandler qt_default_handler = nullptr;
std::atomic<bool> creating_application = false;
std::string last_qt_warning;

void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (creating_application && type == QtFatalMsg) {
        fmt::print(stderr, "Quillora could not open a window on the graphical session: {}\n",
                   last_qt_warning.empty() ? text.toStdString() : last_qt_warning);
        std::_Exit(1);
    }
    if (creating_application && type == QtWarningMsg) last_qt_warning = text.toStdString();
    if (desktop::verbose_logs() || type == QtCriticalMsg || type == QtFatalMsg) {
        qt_default_handler(type, context, text);
    }
}

// Keeps the chatter of the libraries underneath out of the terminal unless asked for: Qt's
// through a message handler, PipeWire's (which the audio library loads, and which warns about
// every configuration file a session lacks) through its own log level, unless the person set
// one. Called before any thread exists.
void quiet_libraries() {
    qt_default_handler = qInstallMessageHandler(handle_qt_message);
    if (!desktop::verbose_logs()) ::setenv("PIPEWIRE_DEBUG", "0", 0);
}

// What start-up found wrong with the libraries and did about it stays in the registry's notices,
// which the window shows once it is open.
base::Result<desktop::StartState> start_up() {
    auto database = core::paths::database_path();
    if (!database) return std::move(database).error();
    const std::filesystem::path parent = database->parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return base::io_error(error, "create directory", parent);
    }
    auto registry = core::LibraryRegistry::load_at_start(*database);
    if (!registry) return std::move(registry).error();
    const std::filesystem::path current = registry->current().path;
    auto lock = core::LibraryLock::acquire(current, core::LibraryLock::kDesktopOwner);
    if (!lock) return base::Error(lock.error().to_string());
    auto store = core::Store::open(current);
    // On failure the lock goes with this frame, before the error is printed.
    if (!store) return std::move(store).error();
    // The check of the whole file (every page read once, which grows with the library) runs on a
    // thread of its own while the window opens. Every commit into the file waits for its verdict
    // from now on, and a file found damaged is never written into; the window says so.
    auto check = core::LibraryCheck::start(current);
    desktop::Theme theme = desktop::Theme::resolve(
        desktop::load_theme_choice(desktop::theme_file_path()), desktop::Appearance::Unknown);
    return desktop::StartState{std::move(theme), std::move(*store),    std::move(*lock),
                               current,          std::move(*registry), std::move(check)};
}

}  // namespace

int main(int argc, char** argv) {
    switch (read_command_line(argc, argv)) {
        case Invocation::Run:
            break;
        case Invocation::Help:
            fmt::print("{}", kHelp);
            return 0;
        case Invocation::Version:
            fmt::print("Quillora {}\n", feed::user_agent::version);
            return 0;
        case Invocation::Refused:
            return 2;
    }
    // Without a display Qt could only abort: say why in one line, and leave everything as it
    // was.
    if (lacks_display()) {
        fmt::print(stderr,
                   "Quillora needs a graphical session: neither DISPLAY nor WAYLAND_DISPLAY is "
                   "set.\n");
        return 1;
    }
    quiet_libraries();

    // The Qt application comes before the library: when the display cannot be reached, the
    // process ends while it is created, before any library, lock or store has been made.
    QCoreApplication::setApplicationName(QString::fromUtf8(kAppId));
    // The name a person reads and a screen reader speaks.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quillora"));
    creating_application = true;
    ui::App app(argc, argv);
    creating_application = false;

    auto started = start_up();
    if (!started) {
        fmt::print(stderr, "Error: {}\n", started.error().to_string());
        return 1;
    }
    desktop::StartState& state = *started;

    if (auto installed = desktop::install_menus_and_bindings(app.platform()); !installed) {
        fmt::print(stderr, "Could not open Quillora: {}\n", installed.error().to_string());
        return 1;
    }
    ui::WindowOptions options;
    options.title = "Quillora";
    options.size = state.theme.window_size;
    options.assets = std::make_shared<desktop::IconAssets>();
    options.app_id = kAppId;
    options.centred = true;
    auto view = std::make_shared<desktop::DesktopView>();
    ui::Window& window = app.open_window(view, std::move(options));
    ui::Platform& platform = app.platform();
    window.on_closed([&platform] { desktop::quit_application(platform); });
    // The device tokens go to the desktop's Secret Service when one answers on the session bus.
    desktop::DesktopEnvironment environment;
    environment.tokens = desktop::open_token_store();
    view->desktop = desktop::Desktop::create(std::move(state), window, std::move(environment));

    const int status = app.run();
    // Before the application goes, the other devices of the library learn where playback
    // stopped here; the quit waits for that report at most two seconds.
    if (view->desktop) view->desktop->report_playback_at_quit(std::chrono::seconds(2));
    // The root view (and with it the player, which saves the playback position) ends before
    // the application does.
    view->desktop.reset();
    return status;
}
