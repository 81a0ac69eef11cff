// The listeners the root render attaches: the root element's keys, button release and pointer
// moves (which carry a seek-bar drag), and each pane's press, which gives it the keyboard.

#include "detail/player_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

ui::MouseDownListener ShellRoom::focus_pane_on_press(Pane pane) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    return [weak, pane](const ui::MouseDownEvent&, ui::EventContext& context) {
        const auto desktop = weak.lock();
        if (!desktop || context.default_prevented()) return;
        desktop->shell_room().press_in_pane(pane, context.window());
    };
}

void ShellRoom::add_root_listeners(ui::Element& root) const {
    std::weak_ptr<Desktop> weak = desktop_.weak_self();
    root.on_key_down([weak](const ui::KeyDownEvent& event, ui::EventContext& context) {
            if (const auto desktop = weak.lock()) desktop->shell_room().on_key_down(event, context);
        })
        .on_mouse_up(ui::MouseButton::Left,
                     [weak](const ui::MouseUpEvent& event, ui::EventContext& context) {
                         if (const auto desktop = weak.lock())
                             desktop->shell_room().on_mouse_up(event, context);
                     })
        // A seek-bar drag released outside the window still seeks.
        .on_mouse_up_outside(ui::MouseButton::Left,
                             [weak](const ui::MouseUpEvent& event, ui::EventContext& context) {
                                 if (const auto desktop = weak.lock())
                                     desktop->shell_room().on_mouse_up(event, context);
                             })
        .on_mouse_move([weak](const ui::MouseMoveEvent& event, ui::EventContext&) {
            const auto desktop = weak.lock();
            if (!desktop || !desktop->playback_state().seek_drag()) return;
            if (event.pressed_button == ui::MouseButton::Left) {
                desktop->player_room().drag_seek_bar_to(event.position.x);
                return;
            }
            // The button was released outside the window: seek where the drag ended.
            desktop->player_room().end_seek_drag(std::nullopt);
        });
}

}  // namespace quillora::desktop
