// What the user does to the selected episode from the rows and the keyboard: queue, save,
// reorder, mark played, archive, download or remove the download; subscribing to the selected
// directory result; and Enter on what is selected.

#include <fmt/format.h>

#include <algorithm>

#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"

namespace quillora::desktop {

namespace {

const core::EpisodeListing* listed_episode(const ListedEpisodes& episodes, std::string_view id) {
    return episodes.find(id);
}

}  // namespace

void Desktop::finish_episode_change(base::Status stored) {
    if (!stored) {
        report_error(fmt::format("Update library: {}", stored.error().to_string()));
        notify();
        return;
    }
    reload([](Desktop& d, const base::Status& loaded) {
        if (!loaded) {
            d.report_error(fmt::format("Update library: {}", loaded.error().to_string()));
        } else {
            d.mark_local_change();
        }
        d.notify();
    });
    notify();
}

void Desktop::toggle_queued_or_saved(bool saved) {
    if (!library_lists_.selected_episode()) {
        notify();
        return;
    }
    const std::string id = *library_lists_.selected_episode();
    auto toggled = saved ? store().toggle_saved(id) : store().toggle_queue(id);
    if (!toggled) {
        status_room().replace_error(fmt::format("Update library: {}", toggled.error().to_string()));
    } else {
        if (saved) {
            announce(*toggled ? "Saved" : "Removed from saved");
        } else {
            announce(*toggled ? "Queued" : "Removed from queue");
        }
        reload([](Desktop& d, const base::Status& loaded) {
            if (!loaded)
                d.status_room().replace_error(
                    fmt::format("Update library: {}", loaded.error().to_string()));
            d.notify();
        });
    }
    notify();
}

void Desktop::reorder_queue(bool down) {
    if (!library_lists_.selected_episode()) return;
    const auto entry =
        std::find(library_lists_.queue_ids().begin(), library_lists_.queue_ids().end(),
                  *library_lists_.selected_episode());
    if (entry == library_lists_.queue_ids().end()) return;
    const auto index = static_cast<std::size_t>(entry - library_lists_.queue_ids().begin());
    // Up from the first entry is still handed to the store, with target 0; down past the last is
    // clamped by the store.
    const std::size_t target = down ? index + 1 : (index == 0 ? 0 : index - 1);
    finish_episode_change(store().reorder_queue(*library_lists_.selected_episode(), target));
}

void Desktop::toggle_played() {
    if (!library_lists_.selected_episode()) return;
    const std::string id = *library_lists_.selected_episode();
    const core::EpisodeListing* episode = listed_episode(library_lists_.episodes(), id);
    const bool value = episode ? !episode->played : true;
    base::Status stored = store().set_played(id, value);
    // The lists show the change before the reload brings them, so that a second press toggles
    // back rather than repeating the first.
    if (stored) {
        patch_listed(id, [value](core::EpisodeListing& e) { e.played = value; });
        announce(value ? "Marked played" : "Marked unplayed");
    }
    finish_episode_change(std::move(stored));
}

void Desktop::toggle_archived() {
    if (!library_lists_.selected_episode()) return;
    const std::string id = *library_lists_.selected_episode();
    const core::EpisodeListing* episode = listed_episode(library_lists_.episodes(), id);
    // Current false is archived.
    const bool value = episode ? !episode->current : true;
    base::Status stored = store().set_episode_current(id, value);
    if (stored) {
        patch_listed(id, [value](core::EpisodeListing& e) { e.current = value; });
        announce(value ? "Unarchived" : "Archived");
    }
    finish_episode_change(std::move(stored));
}

void Desktop::toggle_download() {
    if (!library_lists_.selected_episode()) return;
    const std::string id = *library_lists_.selected_episode();
    // A running download is neither restarted nor removed.
    if (workers_.downloading_ids().contains(id)) {
        announce("Already downloading");
        return;
    }
    const auto record = library_lists_.downloads().find(id);
    if (record != library_lists_.downloads().end() &&
        record->second.status == core::DownloadStatus::Ready) {
        if (auto removed = store().remove_download(id); !removed) {
            finish_episode_change(std::move(removed).error());
        } else {
            announce("Download removed");
            finish_episode_change({});
        }
        return;
    }
    download_episode(id);
    if (workers_.downloading_ids().contains(id)) announce("Download started");
}

void Desktop::download_playing_episode() {
    if (!playback_state_.playback().episode_id) return;
    download_episode(std::string(*playback_state_.playback().episode_id));
}

bool Desktop::subscribe_selected() {
    // With a show preview open the key subscribes to the previewed show.
    if (library_lists_.show_preview()) {
        subscribe_from_preview(PreviewMode::SubscribeOnly, std::nullopt);
        return true;
    }
    // Otherwise only a directory result selected in the search results can be subscribed to.
    if (focus_state_.focused_pane() != Pane::List || !search_palette().search() ||
        !search_palette().search_rows_present())
        return false;
    const SearchRows layout = search_room().rows();
    if (search_palette().search_selected() >= layout.all_rows.size()) return false;
    const SearchRow& row = layout.all_rows[search_palette().search_selected()];
    if (row.kind != SearchRow::Directory ||
        row.value >= search_palette().search()->directory_results.size()) {
        return false;
    }
    return subscribe_to_directory_feed(
        std::string(search_palette().search()->directory_results[row.value].feed_url));
}

bool Desktop::subscribe_to_directory_feed(const std::string& feed_url) {
    const bool subscribed =
        std::any_of(library_lists_.subscriptions().begin(), library_lists_.subscriptions().end(),
                    [&](const core::SubscriptionSummary& s) { return s.feed_url == feed_url; });
    // Subscribed already, or being fetched: the key is used and nothing more happens.
    if (subscribed || workers_.refreshing_ids().contains(feed_url)) return true;
    start_feed_refresh({feed_url}, false);
    return true;
}

void Desktop::activate_selected() {
    if (focus_state_.focused_pane() == Pane::List && library_lists_.show_preview()) {
        const ShowPreview& preview = *library_lists_.show_preview();
        if (!preview.selected) return;
        if (preview.loaded) {
            const std::size_t count = preview.loaded->all_episodes.size();
            const std::size_t limit = count <= feed::FeedPreview::kNewestShown || preview.show_all
                                          ? count
                                          : feed::FeedPreview::kNewestShown;
            // An episode row subscribes and plays it.
            if (*preview.selected < limit) {
                subscribe_from_preview(
                    PreviewMode::Play,
                    preview.loaded->all_episodes[*preview.selected].enclosure_url);
                return;
            }
        }
        // The row that offers the rest of the feed, or a feed still loading.
        library_lists_.show_all_preview_episodes();
        notify();
        return;
    }
    if (focus_state_.focused_pane() == Pane::List) {
        // Search results and the browse chips and tiles act on their own selection.
        if (search_palette().search()) {
            (void)search_room().activate_selection();
            return;
        }
        if (library_lists_.view() == View::Sources && !library_lists_.selected_show()) {
            if (library_lists_.list_selection() &&
                *library_lists_.list_selection() < library_lists_.subscriptions().size()) {
                open_view(View::Sources,
                          library_lists_.subscriptions()[*library_lists_.list_selection()].id);
            }
            return;
        }
        if (library_lists_.view() == View::Browse) {
            (void)browse_room().activate_selection();
            return;
        }
    }
    if (library_lists_.view() == View::Browse) return;
    if (library_lists_.narrow_layout() && library_lists_.selected_episode() &&
        !library_lists_.detail_in_narrow()) {
        library_lists_.show_detail_in_narrow(true);
        focus_state_.focus_pane(Pane::Detail);
        notify();
        return;
    }
    if (library_lists_.selected_episode())
        play_episode(std::string(*library_lists_.selected_episode()));
}

}  // namespace quillora::desktop
