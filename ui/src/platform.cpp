/*
 * Keeps actions, key bindings, menus and native colours, and calls the observers once a change to
 * the last three is stored. Actions have to be registered before the menus that name them.
 */
#include "quillora/ui/platform.hpp"

namespace quillora::ui {

Platform::Platform(Services services) : services_(std::move(services)) {}

void Platform::quit() const {
    if (services_.quit) services_.quit();
}

base::Status Platform::register_action(std::string_view name) {
    return keymap_.register_action(name);
}

base::Status Platform::bind_keys(std::vector<KeyBinding> bindings) {
    QUILLORA_CHECK(keymap_.add(std::move(bindings)));
    menus_changed();
    return {};
}

base::Status Platform::set_menus(std::vector<Menu> menus) {
    // Every item is checked before anything is stored, so an unknown action leaves the old menus
    // in place.
    for (const Menu& menu : menus) {
        for (const MenuItem& item : menu.items) {
            if (!item.is_separator() && !keymap_.has_action(item.action)) {
                return base::Error::format("menu \"{}\", item \"{}\": unknown action \"{}\"",
                                           menu.title, item.label, item.action);
            }
        }
    }
    menus_ = std::move(menus);
    menus_changed();
    return {};
}

void Platform::set_native_colors(std::optional<NativeColors> colors) {
    if (colors == native_colors_) return;
    native_colors_ = colors;
    menus_changed();
}

std::shared_ptr<void> Platform::observe_menus(std::function<void()> observer) {
    auto token = std::make_shared<std::function<void()>>(std::move(observer));
    // The list holds only a weak reference: the observer lives until the caller drops the token.
    menu_observers_.push_back(token);
    return token;
}

void Platform::menus_changed() {
    std::erase_if(menu_observers_, [](const auto& o) { return o.expired(); });
    // The loop runs over a copy, since an observer may add another and change the list.
    const auto observers = menu_observers_;
    for (const auto& weak : observers) {
        if (const auto observer = weak.lock()) (*observer)();
    }
}

}  // namespace quillora::ui
