// The items of the open context menu: the sleep-timer choices, or the actions on one show; and
// the chosen item, run by the room it belongs to.

#include "../detail/detail_views.hpp"
#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/player/sleep.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

// Builds the list afresh from the current state on each call, and returns it empty when no menu is
// open. Key handling looks up the highlighted position in this list, so the order of the items and
// the separators' places matter. The first flag of an item is set just for an armed unsubscribe,
// the second for the sleep choice in force.
std::vector<ContextMenuItem> ShellRoom::context_menu_items() const {
    std::vector<ContextMenuItem> items;
    if (!overlays_.context_menu()) return items;
    if (std::holds_alternative<SleepTimerMenu>(overlays_.context_menu()->target)) {
        const auto active = playback_state().playback().sleep
                                ? std::optional(playback_state().playback().sleep->choice)
                                : std::nullopt;
        // The end of the chapter is offered only while the loaded episode's chapters are known.
        const bool has_chapters =
            playback_state().playback().episode_id &&
            !loaded_chapters(detail(), *playback_state().playback().episode_id).empty();
        // An empty optional equals no choice, so without a timer none of these is marked and "Off"
        // below is marked instead.
        for (const auto& choice : player::sleep::sleep_choices(has_chapters)) {
            items.push_back(
                {choice, player::sleep::sleep_choice_label(choice), false, active == choice});
        }
        items.push_back({MenuSeparator{}, "", false, false});
        items.push_back({SleepTimerOff{}, "Off", false, !active});
        return items;
    }
    const std::string& show = std::get<std::string>(overlays_.context_menu()->target);
    // Stays false when the show is no longer among the subscriptions, so the item then reads
    // "Pin".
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

// Carries out an item only if its kind fits the open menu's target: a sleep item needs the
// sleep-timer menu, a show action needs a show. Anything else, a separator included, reaches the
// end without closing the menu.
void ShellRoom::run_context_menu_item(const ContextMenuItem& item) {
    if (!overlays_.context_menu()) return;
    const auto close_menu = [this] {
        desktop_.overlays_room().close_menu();
        desktop_.notify();
    };
    const bool sleep_item = std::holds_alternative<player::SleepChoice>(item.action) ||
                            std::holds_alternative<SleepTimerOff>(item.action);
    const auto* show_target = std::get_if<std::string>(&overlays_.context_menu()->target);
    const auto* action = std::get_if<ShowMenuAction>(&item.action);
    LibraryRoom& library = desktop_.library_room();
    if (std::holds_alternative<SleepTimerMenu>(overlays_.context_menu()->target) && sleep_item) {
        close_menu();
        // Null here means the item was SleepTimerOff, which is passed on as nullopt to clear the
        // timer.
        const auto* choice = std::get_if<player::SleepChoice>(&item.action);
        desktop_.player_room().set_sleep_timer(choice ? std::optional(*choice) : std::nullopt);
    } else if (show_target && action) {
        // Copied before the menu closes, because show_target points into the open menu's own
        // target and the calls below still need the id.
        const std::string show = *show_target;
        switch (*action) {
            case ShowMenuAction::Open:
            case ShowMenuAction::ShowSettings:
                close_menu();
                library.reset_list_position();
                library.open_view(View::Sources, show);
                give_keyboard_to(Pane::List);
                // The panel belongs to the show just selected, so it is opened after open_view;
                // plain Open stops short of this step.
                if (*action == ShowMenuAction::ShowSettings) library.open_show_settings(true);
                break;
            case ShowMenuAction::TogglePin:
                close_menu();
                library.toggle_pinned(show);
                break;
            case ShowMenuAction::Refresh:
                close_menu();
                // The menu holds just the show's id, so its feed address is looked up here. If the
                // show has gone from the list, nothing is refreshed.
                for (const auto& listed : lists_.subscriptions()) {
                    if (listed.id == show) {
                        library.start_feed_refresh({listed.feed_url}, false);
                        break;
                    }
                }
                break;
            case ShowMenuAction::CopyFeedAddress:
                close_menu();
                library.copy_feed_address(show);
                break;
            case ShowMenuAction::Unsubscribe:
                // A first choice arms the confirmation and keeps the menu open on "Confirm
                // unsubscribe"; the second removes the show and closes it.
                if (overlays_.pending_unsubscribe() == show) {
                    // Here the menu closes after the call, not before as in the other cases: the
                    // pending mark decides what the choice means, and Desktop::dispatch_action
                    // shows that mark being cleared together with a closing menu.
                    library.unsubscribe(show);
                    desktop_.overlays_room().close_menu();
                } else {
                    library.unsubscribe(show);
                }
                break;
        }
    }
    // An item of the other kind of menu changes nothing but the focus.
    focus_.focus_handle().focus(desktop_.window());
    // The first Unsubscribe choice does not go through close_menu, so this is the redraw requested
    // here for its changed label.
    desktop_.notify();
}

}  // namespace quillora::desktop
