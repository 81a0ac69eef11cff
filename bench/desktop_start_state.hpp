#pragma once

// What the application hands the root view at start-up, for the window benchmarks: the dark
// theme, the library opened and locked, and its registry.

#include <filesystem>
#include <memory>
#include <utility>

#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/window.hpp"
#include "support.hpp"

namespace quillora::bench {

inline desktop::StartState desktop_start_state(const std::filesystem::path& database) {
    return desktop::StartState{
        desktop::Theme::resolve(desktop::ThemeChoice::QuilloraDark, desktop::Appearance::Unknown),
        checked(core::Store::open(database)),
        checked(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner)), database,
        checked(core::LibraryRegistry::load_or_create(database))};
}

// Opens a window of `app` at the theme's size and starts the root view of the library at
// `database` in `view`, as the application does.
inline ui::Window& open_desktop_window(ui::App& app,
                                       const std::shared_ptr<desktop::DesktopView>& view,
                                       const std::filesystem::path& database) {
    desktop::StartState state = desktop_start_state(database);
    ui::WindowOptions options;
    options.size = state.theme.window_size;
    options.assets = std::make_shared<desktop::IconAssets>();
    ui::Window& window = app.open_window(view, std::move(options));
    view->desktop = desktop::Desktop::create(std::move(state), window);
    return window;
}

}  // namespace quillora::bench
