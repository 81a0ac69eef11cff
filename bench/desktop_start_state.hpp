#pragma once

// What the application hands the root view at start-up, for the window benchmarks: the dark
// theme, the library opened and locked, and its registry.

#include <filesystem>

#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "support.hpp"

namespace quillora::bench {

inline desktop::StartState desktop_start_state(const std::filesystem::path& database) {
    return desktop::StartState{
        desktop::Theme::resolve(desktop::ThemeChoice::QuilloraDark, desktop::Appearance::Unknown),
        checked(core::Store::open(database)),
        checked(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner)), database,
        checked(core::LibraryRegistry::load_or_create(database))};
}

}  // namespace quillora::bench
