// The person's changes of the library that the library room carries out: queueing and saving, the
// order of the queue, a show's settings, unsubscribing, and where an OPML export went.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/overlays_room.hpp"

namespace quillora::desktop {

void LibraryRoom::save_show_settings(const std::string& subscription_id,
                                     const core::ShowSettings& settings) {
    // The panel shows the choice at once; it is stored on the person's writer, then the lists
    // follow.
    write_person_change(
        settings_state().database_path(),
        [subscription_id, settings](core::Store& store) {
            return store.set_show_settings(subscription_id, settings);
        },
        [subscription_id, settings](Desktop& d) {
            // The panel holds the settings of the selected show only.
            if (d.library_room().lists_.selected_show() == subscription_id)
                d.library_room().lists_.keep_show_settings(subscription_id, settings);
        },
        [subscription_id](Desktop& d, const base::Status& stored) {
            if (!stored) {
                d.report_error(fmt::format("Save show settings: {}", stored.error().to_string()));
                // The panel shows what the library holds again.
                if (auto kept = d.store().show_settings(subscription_id);
                    kept && d.library_room().lists_.selected_show() == subscription_id) {
                    d.library_room().lists_.keep_show_settings(subscription_id, *kept);
                    d.library_room().show_pending_person_changes();
                }
                return;
            }
            d.library_room().reload([](Desktop& d, const base::Status& reloaded) {
                if (!reloaded) {
                    d.report_error(
                        fmt::format("Save show settings: {}", reloaded.error().to_string()));
                } else {
                    d.player_room().reload_player_audio();
                }
                d.notify();
            });
        });
}

bool LibraryRoom::take_opml_exported(base::Result<std::filesystem::path> written) {
    if (!written) {
        desktop_.report_error(fmt::format("Export OPML: {}", written.error().to_string()));
    } else {
        desktop_.status_room().clear_error();
        desktop_.status_room().set_notice(
            fmt::format("Exported subscriptions to {}.", written->string()));
        lists_.remember_opml_folder(written->parent_path());
    }
    return true;
}

void LibraryRoom::toggle_queued_or_saved(bool saved) {
    if (!lists_.selected_episode()) {
        desktop_.notify();
        return;
    }
    const std::string id = *lists_.selected_episode();
    const std::vector<std::string>& ids = saved ? lists_.saved_ids() : lists_.queue_ids();
    const bool value = std::find(ids.begin(), ids.end(), id) == ids.end();
    // The store toggles what it holds, which is what the lists show unless they are behind; the
    // lists read after the write show the outcome either way.
    auto write = [id, saved](core::Store& store) -> base::Status {
        auto toggled = saved ? store.toggle_saved(id) : store.toggle_queue(id);
        if (!toggled) return std::move(toggled).error();
        return {};
    };
    // A queued or saved episode is current again; the saved list is newest first, the queue
    // takes the episode at its end.
    auto show = [id, saved, value](Desktop& d) {
        std::vector<std::string> listed =
            saved ? d.library_room().lists_.saved_ids() : d.library_room().lists_.queue_ids();
        const auto at = std::find(listed.begin(), listed.end(), id);
        if (value && at == listed.end()) {
            listed.insert(saved ? listed.begin() : listed.end(), id);
        } else if (!value && at != listed.end()) {
            listed.erase(at);
        }
        if (saved) {
            d.library_room().lists_.replace_saved(std::move(listed));
        } else {
            d.library_room().lists_.replace_queue(std::move(listed));
        }
        d.library_room().patch_listed(id, [saved, value](core::EpisodeListing& e) {
            (saved ? e.saved : e.queued) = value;
            if (value) e.current = true;
        });
    };
    std::string said = saved ? (value ? "Saved" : "Removed from saved")
                             : (value ? "Queued" : "Removed from queue");
    write_episode_change(id, std::move(write), std::move(show), ChangeFailure::Replaces, false,
                         std::move(said));
}

void LibraryRoom::reorder_queue(bool down) {
    if (!lists_.selected_episode()) return;
    const std::string id = *lists_.selected_episode();
    const auto entry = std::find(lists_.queue_ids().begin(), lists_.queue_ids().end(), id);
    if (entry == lists_.queue_ids().end()) return;
    const auto index = static_cast<std::size_t>(entry - lists_.queue_ids().begin());
    // Up from the first entry is still handed to the store, with target 0; down past the last is
    // clamped by the store.
    const std::size_t target = down ? index + 1 : (index == 0 ? 0 : index - 1);
    auto show = [id, target](Desktop& d) {
        std::vector<std::string> listed = d.library_room().lists_.queue_ids();
        const auto at = std::find(listed.begin(), listed.end(), id);
        if (at == listed.end()) return;
        listed.erase(at);
        listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(std::min(target, listed.size())),
                      id);
        d.library_room().lists_.replace_queue(std::move(listed));
    };
    write_episode_change(
        id, [id, target](core::Store& store) { return store.reorder_queue(id, target); },
        std::move(show), ChangeFailure::Appends, true, down ? "Moved down" : "Moved up");
}

}  // namespace quillora::desktop
