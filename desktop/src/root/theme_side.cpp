// The theme choice applied to the root view and its text inputs.

#include <fmt/format.h>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop {

// The choice is recorded before it is saved, so when the save fails the theme is still applied and
// the error line tells of the failure. Picking the current choice again writes nothing.
void Desktop::set_theme(ThemeChoice choice) {
    if (choice == settings_state_.theme_choice()) return;
    settings_state_.choose_theme(choice);
    if (auto saved = save_theme_choice(settings_state_.theme_path(), choice); !saved) {
        report_error(fmt::format("Save theme: {}", saved.error().to_string()));
    }
    apply_theme();
}

void Desktop::apply_theme() {
    const Appearance appearance =
        window_->appearance() == ui::Appearance::Dark ? Appearance::Dark : Appearance::Light;
    Theme resolved = Theme::resolve(settings_state_.theme_choice(), appearance);
    if (resolved == settings_state_.theme()) return;
    // This comes before the steps below because they read the theme back from settings_state_;
    // `resolved` has been moved from by then.
    settings_state_.apply_theme(std::move(resolved));
    window_->platform().set_native_colors(settings_state_.theme().native_colors());
    for (const auto* input :
         {&focus_state_.add_feed_input(), &focus_state_.search_input(),
          &focus_state_.palette_input(), &focus_state_.library_name_input(),
          &focus_state_.server_input(), &focus_state_.sign_in_code_input(),
          &focus_state_.device_token_input(), &focus_state_.device_id_input()}) {
        // An unset input is skipped. An input missing from this list would keep its old colors
        // after a change of theme.
        if (*input) (*input)->set_theme(settings_state_.theme());
    }
    notify();
}

void Desktop::theme_option_chip(std::vector<OptionChip>& chips, ThemeChoice choice) const {
    // The click handler holds a weak pointer, so a chip does not keep the desktop alive.
    std::weak_ptr<Desktop> weak = weak_self();
    chips.push_back(OptionChip{
        .id = fmt::format("global-theme-{}", theme_choice_id(choice)),
        .label = std::string(theme_choice_label(choice)),
        .selected = choice == settings_state_.theme_choice(),
        .on_click =
            [weak, choice] {
                if (const auto desktop = weak.lock()) desktop->set_theme(choice);
            },
    });
}

}  // namespace quillora::desktop
