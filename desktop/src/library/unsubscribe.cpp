// Removing a show, which takes two presses of its Unsubscribe, and the items of the context
// menu: the actions on one show and the sleep-timer choices.

#include <fmt/format.h>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

const core::SubscriptionSummary* find_show(const std::vector<core::SubscriptionSummary>& shows,
                                           const std::string& id) {
    for (const auto& show : shows) {
        if (show.id == id) return &show;
    }
    return nullptr;
}

}  // namespace

void Desktop::unsubscribe(const std::string& show_id) {
    const core::SubscriptionSummary* listed = find_show(library_lists_.subscriptions(), show_id);
    const std::string name = listed ? listed->title : std::string("podcast");

    // The first press only asks; a press for another show asks for that one instead.
    if (overlays_.pending_unsubscribe() != show_id) {
        overlays_room().ask_unsubscribe(show_id);
        status_room().set_notice(fmt::format(
            "Press Unsubscribe again to remove {}, its history and its downloads.", name));
        notify();
        return;
    }
    overlays_room().forget_unsubscribe();

    // The engine lets go of an episode that is about to be deleted: it is shut down and a new,
    // empty one takes its place afterwards.
    const bool stopped_playback = player_room_->let_go_of_show(show_id);

    auto removed = store().unsubscribe(show_id);
    if (!removed) {
        report_error(fmt::format("Unsubscribe failed: {}", removed.error().to_string()));
    } else if (removed->removed) {
        library_room_->forget_show(show_id);
        status_room().clear_error();
        status_room().set_notice(fmt::format("Unsubscribed from {}.", name));
        for (const auto& failure : removed->cleanup_failures) {
            report_error(fmt::format("Could not remove a downloaded file: {}", failure));
        }
        library_room_->reload([](Desktop& d, const base::Status& reloaded) {
            if (!reloaded) {
                d.report_error(fmt::format("Reload library after unsubscribe: {}",
                                           reloaded.error().to_string()));
            }
            d.notify();
        });
        mark_local_change();
    }

    if (stopped_playback) player_room_->start_empty_engine();
    notify();
}

void Desktop::run_context_menu_item(const ContextMenuItem& item) {
    if (!overlays_.context_menu()) return;
    const auto close_menu = [this] {
        overlays_room().close_menu();
        notify();
    };
    const bool sleep_item = std::holds_alternative<player::SleepChoice>(item.action) ||
                            std::holds_alternative<SleepTimerOff>(item.action);
    const auto* show_target = std::get_if<std::string>(&overlays_.context_menu()->target);
    const auto* action = std::get_if<ShowMenuAction>(&item.action);

    if (std::holds_alternative<SleepTimerMenu>(overlays_.context_menu()->target) && sleep_item) {
        close_menu();
        const auto* choice = std::get_if<player::SleepChoice>(&item.action);
        player_room_->set_sleep_timer(choice ? std::optional(*choice) : std::nullopt);
    } else if (show_target && action) {
        const std::string show = *show_target;
        const core::SubscriptionSummary* listed = find_show(library_lists_.subscriptions(), show);
        switch (*action) {
            case ShowMenuAction::Open:
            case ShowMenuAction::ShowSettings:
                close_menu();
                library_room_->reset_list_position();
                library_room_->open_view(View::Sources, show);
                shell_room_->give_keyboard_to(Pane::List);
                if (*action == ShowMenuAction::ShowSettings)
                    library_room_->open_show_settings(true);
                break;
            case ShowMenuAction::TogglePin: {
                close_menu();
                const bool pinned = listed ? !listed->pinned : true;
                auto settings = store().show_settings(show);
                if (!settings) {
                    report_error(
                        fmt::format("Load show settings: {}", settings.error().to_string()));
                    break;
                }
                settings->pinned = pinned;
                library_room_->save_show_settings(show, *settings);
                break;
            }
            case ShowMenuAction::Refresh:
                close_menu();
                if (listed) library_room_->start_feed_refresh({listed->feed_url}, false);
                break;
            case ShowMenuAction::CopyFeedAddress:
                close_menu();
                if (listed) {
                    window_->platform().clipboard().write_text(listed->feed_url);
                    status_room().set_notice("Copied feed address.");
                }
                break;
            case ShowMenuAction::Unsubscribe:
                // A first choice arms the confirmation and keeps the menu open on "Confirm
                // unsubscribe"; the second removes the show and closes it.
                if (overlays_.pending_unsubscribe() == show) {
                    unsubscribe(show);
                    overlays_room().close_menu();
                } else {
                    unsubscribe(show);
                }
                break;
        }
    }
    // An item of the other kind of menu changes nothing but the focus.
    focus_state_.focus_handle().focus(*window_);
    notify();
}

}  // namespace quillora::desktop
