// The Quillora application: finds and locks the library to open, opens its store, builds the
// theme, opens the main window with its menus and key bindings, and runs the event loop. A
// failure before the window opens is printed as "Error: ..." and ends the process with status 1.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "quillora/base/files.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/paths.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/keychain_token_store.hpp"
#include "quillora/desktop/theme.hpp"
#include "quillora/desktop/theme_choice.hpp"
#include "quillora/ui/window.hpp"

namespace {

using namespace quillora;

// `notices`: what start-up found wrong with the libraries and did about it, to tell the person
// once the window is open.
base::Result<desktop::StartState> start_up(std::vector<std::string>& notices) {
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
    notices = std::move(registry->notices);
    const std::filesystem::path current = registry->current().path;
    auto lock = core::LibraryLock::acquire(current, core::LibraryLock::kDesktopOwner);
    if (!lock) return base::Error(lock.error().to_string());
    auto store = core::Store::open(current);
    // On failure the lock goes with this frame, before the error is printed.
    if (!store) return std::move(store).error();
    if (auto checked = store->check_integrity(); !checked) {
        notices.push_back(fmt::format(
            "Library \"{}\" at {}: {}. Changes to it may be lost; keep a copy of the file before "
            "going on.",
            registry->current().name, current.string(), checked.error().to_string()));
    }
    desktop::Theme theme = desktop::Theme::resolve(
        desktop::load_theme_choice(desktop::theme_file_path()), desktop::Appearance::Unknown);
    return desktop::StartState{std::move(theme), std::move(*store), std::move(*lock), current,
                               std::move(*registry)};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> notices;
    auto started = start_up(notices);
    if (!started) {
        fmt::print(stderr, "Error: {}\n", started.error().to_string());
        return 1;
    }
    desktop::StartState& state = *started;

    ui::App app(argc, argv);
    if (auto installed = desktop::install_menus_and_bindings(app.platform()); !installed) {
        fmt::print(stderr, "Could not open Quillora: {}\n", installed.error().to_string());
        return 1;
    }
    ui::WindowOptions options;
    options.title = "Quillora";
    options.size = state.theme.window_size;
    options.assets = std::make_shared<desktop::IconAssets>();
    options.app_id = "quillora";
    options.centred = true;
    auto view = std::make_shared<desktop::DesktopView>();
    ui::Window& window = app.open_window(view, std::move(options));
    ui::Platform& platform = app.platform();
    window.on_closed([&platform] { desktop::quit_application(platform); });
    // The device tokens go to the desktop's Secret Service when one answers on the session bus.
    desktop::DesktopEnvironment environment;
    environment.tokens = desktop::open_token_store();
    view->desktop = desktop::Desktop::create(std::move(state), window, std::move(environment));
    for (std::string& notice : notices)
        view->desktop->report_error(std::move(notice));

    const int status = app.run();
    // Before the application goes, the other devices of the library learn where playback
    // stopped here; the quit waits for that report at most two seconds.
    if (view->desktop) view->desktop->report_playback_at_quit(std::chrono::seconds(2));
    // The root view (and with it the player, which saves the playback position) ends before
    // the application does.
    view->desktop.reset();
    return status;
}
