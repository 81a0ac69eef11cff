// What the user does to the selected episode from the rows and the keyboard: queue, save,
// reorder, mark played, archive, download or remove the download; subscribing to the selected
// directory result; and Enter on what is selected.

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "library/person_writes.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/status_room.hpp"
#include "search/browse_room.hpp"
#include "search/search_room.hpp"
#include "shell/shell_room.hpp"

namespace quillora::desktop {

namespace {

const core::EpisodeListing* listed_episode(const ListedEpisodes& episodes, std::string_view id) {
    return episodes.find(id);
}

}  // namespace

void LibraryRoom::toggle_played() {
    if (!lists_.selected_episode()) return;
    const std::string id = *lists_.selected_episode();
    const core::EpisodeListing* episode = listed_episode(lists_.episodes(), id);
    const bool value = episode ? !episode->played : true;
    // The lists show the change at once, so that a second press toggles back rather than
    // repeating the first.
    write_episode_change(
        id, [id, value](core::Store& store) { return store.set_played(id, value); },
        [id, value](Desktop& d) {
            d.library_room().patch_listed(id,
                                          [value](core::EpisodeListing& e) { e.played = value; });
        },
        LibraryRoom::ChangeFailure::Appends, true, value ? "Marked played" : "Marked unplayed");
}

void LibraryRoom::toggle_archived() {
    if (!lists_.selected_episode()) return;
    const std::string id = *lists_.selected_episode();
    const core::EpisodeListing* episode = listed_episode(lists_.episodes(), id);
    // Current false is archived.
    const bool value = episode ? !episode->current : true;
    write_episode_change(
        id, [id, value](core::Store& store) { return store.set_episode_current(id, value); },
        [id, value](Desktop& d) {
            d.library_room().patch_listed(id,
                                          [value](core::EpisodeListing& e) { e.current = value; });
        },
        LibraryRoom::ChangeFailure::Appends, true, value ? "Unarchived" : "Archived");
}

bool LibraryRoom::subscribe_selected() {
    // With a show preview open the key subscribes to the previewed show.
    if (lists_.show_preview()) {
        subscribe_from_preview(PreviewMode::SubscribeOnly, std::nullopt);
        return true;
    }
    // Otherwise only a directory result selected in the search results can be subscribed to.
    if (focus_state().focused_pane() != Pane::List || !search_palette().search() ||
        !search_palette().search_rows_present())
        return false;
    const SearchRows layout = desktop_.search_room().rows();
    if (search_palette().search_selected() >= layout.all_rows.size()) return false;
    const SearchRow& row = layout.all_rows[search_palette().search_selected()];
    if (row.kind != SearchRow::Directory ||
        row.value >= search_palette().search()->directory_results.size()) {
        return false;
    }
    return subscribe_to_directory_feed(
        std::string(search_palette().search()->directory_results[row.value].feed_url));
}

bool LibraryRoom::subscribe_to_directory_feed(const std::string& feed_url) {
    const bool subscribed =
        std::any_of(lists_.subscriptions().begin(), lists_.subscriptions().end(),
                    [&](const core::SubscriptionSummary& s) { return s.feed_url == feed_url; });
    // Subscribed already, or being fetched: the key is used and nothing more happens.
    if (subscribed || workers_.refreshing_ids().contains(feed_url)) return true;
    start_feed_refresh({feed_url}, false);
    return true;
}

void LibraryRoom::activate_selected() {
    if (focus_state().focused_pane() == Pane::List && lists_.show_preview()) {
        const ShowPreview& preview = *lists_.show_preview();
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
        show_all_preview_episodes();
        return;
    }
    if (focus_state().focused_pane() == Pane::List) {
        // Search results and the browse chips and tiles act on their own selection.
        if (search_palette().search()) {
            (void)desktop_.search_room().activate_selection();
            return;
        }
        if (lists_.view() == View::Sources && !lists_.selected_show()) {
            if (lists_.list_selection() &&
                *lists_.list_selection() < lists_.subscriptions().size()) {
                open_view(View::Sources, lists_.subscriptions()[*lists_.list_selection()].id);
            }
            return;
        }
        if (lists_.view() == View::Browse) {
            (void)desktop_.browse_room().activate_selection();
            return;
        }
    }
    if (lists_.view() == View::Browse) return;
    if (lists_.narrow_layout() && lists_.selected_episode() && !lists_.detail_in_narrow()) {
        show_detail_in_narrow(true);
        desktop_.shell_room().give_keyboard_to(Pane::Detail);
        desktop_.notify();
        return;
    }
    if (lists_.selected_episode())
        desktop_.player_room().play_episode(std::string(*lists_.selected_episode()));
}

}  // namespace quillora::desktop
