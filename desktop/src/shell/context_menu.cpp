// The items of the open context menu: the sleep-timer choices, or the actions on one show.

#include "../detail/detail_views.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/player/sleep.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

std::vector<ContextMenuItem> ShellRoom::context_menu_items() const {
    std::vector<ContextMenuItem> items;
    if (!overlays_.context_menu()) return items;
    if (std::holds_alternative<SleepTimerMenu>(overlays_.context_menu()->target)) {
        const auto active = desktop_.playback_state().playback().sleep
                                ? std::optional(desktop_.playback_state().playback().sleep->choice)
                                : std::nullopt;
        // The end of the chapter is offered only while the loaded episode's chapters are known.
        const bool has_chapters =
            desktop_.playback_state().playback().episode_id &&
            !loaded_chapters(desktop_.detail(), *desktop_.playback_state().playback().episode_id)
                 .empty();
        for (const auto& choice : player::sleep::sleep_choices(has_chapters)) {
            items.push_back(
                {choice, player::sleep::sleep_choice_label(choice), false, active == choice});
        }
        items.push_back({MenuSeparator{}, "", false, false});
        items.push_back({SleepTimerOff{}, "Off", false, !active});
        return items;
    }
    const std::string& show = std::get<std::string>(overlays_.context_menu()->target);
    bool pinned = false;
    for (const auto& subscription : lists_.subscriptions()) {
        if (subscription.id == show) pinned = subscription.pinned;
    }
    const bool confirming = overlays_.pending_unsubscribe() == show;
    items.push_back({ShowMenuAction::Open, "Open", false, false});
    items.push_back({ShowMenuAction::ShowSettings, "Show settings", false, false});
    items.push_back({ShowMenuAction::TogglePin, pinned ? "Unpin" : "Pin", false, false});
    items.push_back({ShowMenuAction::Refresh, "Refresh this show", false, false});
    items.push_back({ShowMenuAction::CopyFeedAddress, "Copy feed address", false, false});
    items.push_back({MenuSeparator{}, "", false, false});
    items.push_back({ShowMenuAction::Unsubscribe,
                     confirming ? "Confirm unsubscribe" : "Unsubscribe", confirming, false});
    return items;
}

}  // namespace quillora::desktop
