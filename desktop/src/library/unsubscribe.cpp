// Removing a show, which takes two presses of its Unsubscribe, and the show menu's actions on the
// show: pinning it and copying its feed address.

#include <fmt/format.h>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "shell/overlays_room.hpp"
#include "sync/sync_room.hpp"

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

void LibraryRoom::unsubscribe(const std::string& show_id) {
    const core::SubscriptionSummary* listed = find_show(lists_.subscriptions(), show_id);
    const std::string name = listed ? listed->title : std::string("podcast");

    // The first press only asks; a press for another show asks for that one instead.
    if (overlays().pending_unsubscribe() != show_id) {
        desktop_.overlays_room().ask_unsubscribe(show_id);
        desktop_.status_room().set_notice(fmt::format(
            "Press Unsubscribe again to remove {}, its history and its downloads.", name));
        desktop_.notify();
        return;
    }
    desktop_.overlays_room().forget_unsubscribe();

    // The engine lets go of an episode that is about to be deleted: it is shut down and a new,
    // empty one takes its place afterwards.
    const bool stopped_playback = desktop_.player_room().let_go_of_show(show_id);

    auto removed = desktop_.store().unsubscribe(show_id);
    if (!removed) {
        desktop_.report_error(fmt::format("Unsubscribe failed: {}", removed.error().to_string()));
    } else if (removed->removed) {
        forget_show(show_id);
        desktop_.status_room().clear_error();
        desktop_.status_room().set_notice(fmt::format("Unsubscribed from {}.", name));
        for (const auto& failure : removed->cleanup_failures) {
            desktop_.report_error(fmt::format("Could not remove a downloaded file: {}", failure));
        }
        reload([](Desktop& d, const base::Status& reloaded) {
            if (!reloaded) {
                d.report_error(fmt::format("Reload library after unsubscribe: {}",
                                           reloaded.error().to_string()));
            }
            d.notify();
        });
        desktop_.sync_room().mark_local_change();
    }

    if (stopped_playback) desktop_.player_room().start_empty_engine();
    desktop_.notify();
}

void LibraryRoom::toggle_pinned(const std::string& show_id) {
    const core::SubscriptionSummary* listed = find_show(lists_.subscriptions(), show_id);
    const bool pinned = listed ? !listed->pinned : true;
    auto settings = desktop_.store().show_settings(show_id);
    if (!settings) {
        desktop_.report_error(fmt::format("Load show settings: {}", settings.error().to_string()));
        return;
    }
    settings->pinned = pinned;
    save_show_settings(show_id, *settings);
}

void LibraryRoom::copy_feed_address(const std::string& show_id) {
    const core::SubscriptionSummary* listed = find_show(lists_.subscriptions(), show_id);
    if (!listed) return;
    desktop_.window().platform().clipboard().write_text(listed->feed_url);
    desktop_.status_room().set_notice("Copied feed address.");
}

}  // namespace quillora::desktop
