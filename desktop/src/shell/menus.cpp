// The application's named actions, its key bindings and its seven menus.

#include <utility>

#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/text_input.hpp"
#include "shell/app_menu_names.hpp"

namespace quillora::desktop {

namespace {

using ui::MenuItem;

// Bindings without a key context apply everywhere in the window, in text fields too.
constexpr std::pair<const char*, const char*> kGlobalBindings[] = {
    {"cmd-,", app_menu::Settings},
    {"cmd-h", app_menu::Hide},
    {"cmd-q", app_menu::Quit},
    {"cmd-shift-a", app_menu::AddShowByUrl},
    {"cmd-shift-i", app_menu::ImportOpml},
    {"cmd-shift-e", app_menu::ExportOpml},
    {"cmd-w", app_menu::CloseWindow},
    {"cmd-k", app_menu::CommandPalette},
    {"cmd-m", app_menu::Minimize},
    {"cmd-/", app_menu::KeyboardShortcuts},
};

// The names that install_menus_and_bindings registers. It covers the app_menu names used by the
// global bindings and by the menus, so a new action needs an entry here as well as a listener on
// the root element. The text_input names of the Edit menu are not in it.
constexpr const char* kAppMenuActions[] = {
    app_menu::About,        app_menu::AddShowByUrl,
    app_menu::CloseWindow,  app_menu::CommandPalette,
    app_menu::ExportOpml,   app_menu::Hide,
    app_menu::ImportOpml,   app_menu::KeyboardShortcuts,
    app_menu::Minimize,     app_menu::NextInQueue,
    app_menu::PlayPause,    app_menu::Quit,
    app_menu::Settings,     app_menu::ShowBrowse,
    app_menu::ShowContinue, app_menu::ShowQueue,
    app_menu::ShowSaved,    app_menu::ShowSources,
    app_menu::SkipBack,     app_menu::SkipForward,
    app_menu::SpeedDown,    app_menu::SpeedUp,
    app_menu::Zoom,
};

// Builds the menus afresh on each call. An item carries only its label and an action name, so what
// it does is decided by whoever listens for that name. The 15 and 30 seconds in the Playback
// labels are fixed text and do not follow a change of the skip lengths elsewhere.
std::vector<ui::Menu> application_menus() {
    // A short name for the factory function; each sep() call below makes a separate separator
    // item.
    const auto sep = MenuItem::separator;
    return {
        {"Quillora",
         {MenuItem::item("About Quillora", app_menu::About), sep(),
          MenuItem::item("Settings\u2026", app_menu::Settings), sep(),
          // Linux desktops have no hiding of the other applications and no showing them again.
          MenuItem::item("Hide Quillora", app_menu::Hide), sep(),
          MenuItem::item("Quit Quillora", app_menu::Quit)}},
        {"File",
         {MenuItem::item("Add Show by URL\u2026", app_menu::AddShowByUrl), sep(),
          MenuItem::item("Import Subscriptions (OPML)\u2026", app_menu::ImportOpml),
          MenuItem::item("Export Subscriptions (OPML)\u2026", app_menu::ExportOpml), sep(),
          MenuItem::item("Close Window", app_menu::CloseWindow)}},
        {"Edit",
         {MenuItem::item("Undo", text_input::Undo), MenuItem::item("Redo", text_input::Redo), sep(),
          MenuItem::item("Cut", text_input::Cut), MenuItem::item("Copy", text_input::Copy),
          MenuItem::item("Paste", text_input::Paste),
          MenuItem::item("Select All", text_input::SelectAll)}},
        {"Playback",
         {MenuItem::item("Play/Pause", app_menu::PlayPause),
          MenuItem::item("Skip Back 15 Seconds", app_menu::SkipBack),
          MenuItem::item("Skip Forward 30 Seconds", app_menu::SkipForward), sep(),
          MenuItem::item("Slower", app_menu::SpeedDown),
          MenuItem::item("Faster", app_menu::SpeedUp), sep(),
          MenuItem::item("Next in Queue", app_menu::NextInQueue)}},
        {"View",
         {MenuItem::item("Continue", app_menu::ShowContinue),
          MenuItem::item("Queue", app_menu::ShowQueue),
          MenuItem::item("Saved", app_menu::ShowSaved),
          MenuItem::item("Sources", app_menu::ShowSources),
          MenuItem::item("Browse", app_menu::ShowBrowse), sep(),
          MenuItem::item("Command Palette\u2026", app_menu::CommandPalette)}},
        {"Window",
         {MenuItem::item("Minimize", app_menu::Minimize), MenuItem::item("Zoom", app_menu::Zoom)}},
        {"Help", {MenuItem::item("Keyboard Shortcuts", app_menu::KeyboardShortcuts)}},
    };
}

}  // namespace

// Runs the setup in a fixed order: text field bindings, action names, global bindings, menus. The
// first step that fails ends it and its status is returned; the steps already done are not undone
// here, so a caller that sees a failure may have a platform that is partly set up.
base::Status install_menus_and_bindings(ui::Platform& platform) {
    if (auto bound = text_input_key_bindings(platform); !bound) return bound;
    for (const char* action : kAppMenuActions) {
        // Names are registered before the bindings and the menus that refer to them are handed to
        // the platform.
        if (auto registered = platform.register_action(action); !registered) return registered;
    }
    // The bindings are gathered first and bound in one call. If the last keystroke in the table
    // did not parse, bind_keys would not be reached and none of the global bindings would be
    // bound.
    std::vector<ui::KeyBinding> bindings;
    for (const auto& [keystroke, action] : kGlobalBindings) {
        auto binding = ui::KeyBinding::parse(keystroke, action);
        // The parse error becomes the returned status, so a mistyped keystroke in the table stops
        // the setup instead of being skipped.
        if (!binding) return std::move(binding).error();
        bindings.push_back(std::move(*binding));
    }
    if (auto bound = platform.bind_keys(std::move(bindings)); !bound) return bound;
    // The menus come last, and their status is the result of the whole setup.
    return platform.set_menus(application_menus());
}

}  // namespace quillora::desktop
