// The Quillora application: reads its command line (--help and --version answer without
// touching anything), makes sure there is a graphical session to open a window on, creates the
// Qt application, finds and locks the library to open, opens its store and starts the check of
// its file on a thread of its own, builds the theme, opens the main window with its menus and key
// bindings, and runs the event loop. A failure before the window opens is printed as
// "Error: ..." and, on a display, shown in a dialog with the same text, and ends the process with
// status 1; a second start while the library is open in a window brings that window to the front
// (through the session bus) and ends with status 0; a command line it does not understand ends it
// with status 2.

#include <fmt/format.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVirtualObject>
#include <QGuiApplication>
#include <QMessageBox>
#include <QVariantMap>
#include <QWindow>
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
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/keychain_token_store.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/desktop/verbose_logs.hpp"
#include "quillora/feed/user_agent.hpp"
#include "quillora/ui/turn_trace.hpp"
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
    "  QUILLORA_TURN_TRACE    a number of milliseconds: prints what each turn of the\n"
    "                         window's thread that long or longer did\n"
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

// What a start that could not reach the window system says. With only a Wayland display named,
// Qt's own words are about X11 ("could not connect to display" with an empty name) when its
// Wayland platform is not installed: the line names the Wayland display and the two ways out.
std::string window_system_failure(const std::string& qt_text) {
    const char* chosen = std::getenv("QT_QPA_PLATFORM");
    // Wayland alone: with a list ("wayland;xcb") the last platform tried may be another.
    const bool wayland_chosen = chosen != nullptr &&
                                std::string_view(chosen).starts_with("wayland") &&
                                std::string_view(chosen).find(';') == std::string_view::npos;
    if ((!is_set("DISPLAY") && is_set("WAYLAND_DISPLAY")) || wayland_chosen) {
        const char* display = std::getenv("WAYLAND_DISPLAY");
        return fmt::format(
            "Quillora could not open a window on the Wayland display WAYLAND_DISPLAY=\"{}\": Qt's "
            "Wayland platform is not installed or could not reach it. Install the qt6-wayland "
            "package, or set DISPLAY to open the window through X11 (XWayland).",
            display != nullptr ? display : "");
    }
    return "Quillora could not open a window on the graphical session: " + qt_text;
}

void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (creating_application && type == QtFatalMsg) {
        fmt::print(
            stderr, "{}\n",
            window_system_failure(last_qt_warning.empty() ? text.toStdString() : last_qt_warning));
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

// Without DBUS_SESSION_BUS_ADDRESS, the D-Bus libraries look for the user's bus in the runtime
// folder and, when there is none but an X display is named, start a bus for that display
// (dbus-launch --autolaunch), whose daemon, and any keyring it activates, outlive the program.
// Quillora uses a bus that runs and starts none: with no bus to find it connects to none (the
// media keys and the keyring are then unavailable, as without a bus). Called before any thread.
void start_no_session_bus() {
    if (is_set("DBUS_SESSION_BUS_ADDRESS")) return;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime) {
        struct stat socket_info {};
        const std::string socket = std::string(runtime) + "/bus";
        if (::stat(socket.c_str(), &socket_info) == 0 && S_ISSOCK(socket_info.st_mode) &&
            socket_info.st_uid == ::getuid()) {
            return;
        }
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", desktop::kNoSessionBus, 1);
}

// The object through which a second start brings this window to the front: the standard
// org.freedesktop.Application interface, at the path named by the application id.
constexpr const char* kApplicationInterface = "org.freedesktop.Application";

QString application_path() {
    return QStringLiteral("/") +
           QString::fromUtf8(kAppId).replace(QLatin1Char('.'), QLatin1Char('/'));
}

void bring_windows_to_front() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->windowState() & Qt::WindowMinimized) window->showNormal();
        window->raise();
        window->requestActivate();
    }
}

class ApplicationObject final : public QDBusVirtualObject {
  public:
    QString introspect(const QString&) const override {
        return QStringLiteral(
            "<interface name=\"org.freedesktop.Application\">"
            "<method name=\"Activate\"><arg type=\"a{sv}\" name=\"platform_data\" "
            "direction=\"in\"/></method>"
            "</interface>");
    }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.interface() != QLatin1String(kApplicationInterface)) return false;
        if (message.member() != QLatin1String("Activate")) return false;
        bring_windows_to_front();
        connection.send(message.createReply());
        return true;
    }
};

// Answers a second start on the session bus, when there is one: it takes the application id as
// its bus name (the first window of this user's session does) and serves Activate.
void answer_second_starts(ApplicationObject& object) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return;
    if (!bus.registerVirtualObject(application_path(), &object)) return;
    (void)bus.interface()->registerService(QString::fromUtf8(kAppId),
                                           QDBusConnectionInterface::DontQueueService,
                                           QDBusConnectionInterface::DontAllowReplacement);
}

// The process id in a lock owner's text ("quillora-desktop (pid 123)"), when it names one.
std::optional<unsigned> holder_pid(const std::optional<std::string>& holder) {
    if (!holder) return std::nullopt;
    const auto at = holder->find("(pid ");
    if (at == std::string::npos) return std::nullopt;
    unsigned pid = 0;
    bool digits = false;
    for (std::size_t i = at + 5; i < holder->size() && (*holder)[i] >= '0' && (*holder)[i] <= '9';
         ++i) {
        pid = pid * 10 + static_cast<unsigned>((*holder)[i] - '0');
        digits = true;
    }
    return digits ? std::optional<unsigned>(pid) : std::nullopt;
}

// Asks the window that holds the library to come to the front: true when the process that holds
// the lock (when the lock names it) answers on the session bus.
bool bring_running_window_to_front(std::optional<unsigned> holder) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || bus.interface() == nullptr) return false;
    const QString name = QString::fromUtf8(kAppId);
    if (const QDBusReply<bool> owned = bus.interface()->isServiceRegistered(name);
        !owned.isValid() || !owned.value()) {
        return false;
    }
    if (holder) {
        const QDBusReply<uint> pid = bus.interface()->servicePid(name);
        if (!pid.isValid() || pid.value() != *holder) return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(name, application_path(),
                                                       QString::fromUtf8(kApplicationInterface),
                                                       QStringLiteral("Activate"));
    call << QVariantMap();
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

// A start failure, printed and, on a display a person looks at, shown in a dialog of the
// platform's kind with the same text: started from a launcher, nobody reads standard error.
void tell_start_failure(const std::string& text) {
    fmt::print(stderr, "Error: {}\n", text);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal")) return;
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Quillora could not start"),
                    QString::fromStdString(text), QMessageBox::Ok);
    box.exec();
}

struct StartFailure {
    StartFailure(base::Error error) : error(std::move(error)) {}  // NOLINT: any error converts
    StartFailure(base::Error error, bool held_elsewhere, std::optional<std::string> holder)
        : error(std::move(error)), held_elsewhere(held_elsewhere), holder(std::move(holder)) {}

    base::Error error;
    // Another process holds the library: the owner's text, when the lock names one.
    bool held_elsewhere = false;
    std::optional<std::string> holder;
};

// What start-up found wrong with the libraries and did about it stays in the registry's notices,
// which the window shows once it is open.
base::Result<desktop::StartState, StartFailure> start_up() {
    auto database = core::paths::database_path();
    if (!database) return StartFailure(std::move(database).error());
    const std::filesystem::path parent = database->parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return StartFailure(base::io_error(error, "create directory", parent));
    }
    auto registry = core::LibraryRegistry::load_at_start(*database);
    if (!registry) return StartFailure(std::move(registry).error());
    const std::filesystem::path current = registry->current().path;
    auto lock = core::LibraryLock::acquire(current, core::LibraryLock::kDesktopOwner);
    if (!lock) {
        const bool elsewhere = lock.error().kind == core::LibraryLockError::Kind::AlreadyLocked;
        return StartFailure{base::Error(lock.error().to_string()), elsewhere, lock.error().holder};
    }
    auto store = core::Store::open(current);
    // On failure the lock goes with this frame, before the error is printed.
    if (!store) return StartFailure(std::move(store).error());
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
    start_no_session_bus();

    // The Qt application comes before the library: when the display cannot be reached, the
    // process ends while it is created, before any library, lock or store has been made.
    QCoreApplication::setApplicationName(QString::fromUtf8(kAppId));
    // The name a person reads and a screen reader speaks.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quillora"));
    creating_application = true;
    ui::App app(argc, argv);
    creating_application = false;
    ui::turn_trace::enable_from_environment();

    auto started = start_up();
    if (!started) {
        const StartFailure& failure = started.error();
        if (failure.held_elsewhere && bring_running_window_to_front(holder_pid(failure.holder))) {
            fmt::print(stderr, "Quillora is already open: its window is brought to the front.\n");
            return 0;
        }
        tell_start_failure(failure.error.to_string());
        return 1;
    }
    desktop::StartState& state = *started;

    if (auto installed = desktop::install_menus_and_bindings(app.platform()); !installed) {
        tell_start_failure("Could not open Quillora: " + installed.error().to_string());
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
    ApplicationObject application_object;
    answer_second_starts(application_object);

    const int status = app.run();
    // Before the application goes, the other devices of the library learn where playback
    // stopped here; the quit waits for that report at most two seconds.
    if (view->desktop) view->desktop->report_playback_at_quit(std::chrono::seconds(2));
    // The root view (and with it the player, which saves the playback position) ends before
    // the application does.
    view->desktop.reset();
    return status;
}
