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
#include "library/person_writes.hpp"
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

void Desktop::write_episode_change(const std::string& episode_id,
                                   std::function<base::Status(core::Store&)> write,
                                   std::function<void(Desktop&)> show, ChangeFailure failure,
                                   bool synced, std::string said) {
    if (!person_writes_) person_writes_ = std::make_unique<PersonWrites>();
    const auto tell = [failure](Desktop& d, std::string text) {
        if (failure == ChangeFailure::Replaces) {
            d.status_room().replace_error(std::move(text));
        } else {
            d.report_error(std::move(text));
        }
    };
    PersonWrite change;
    change.write = std::move(write);
    change.show = std::move(show);
    change.done = [episode_id, tell, synced, said = std::move(said)](
                      Desktop& d, std::uint64_t number, const base::Status& stored) {
        ReloadDone read = [number, tell, synced, stored](Desktop& d, const base::Status& loaded) {
            if (d.person_writes_) d.person_writes_->stop_showing(number);
            if (!loaded) {
                tell(d, fmt::format("Update library: {}", loaded.error().to_string()));
            } else if (stored && synced) {
                d.mark_local_change();
            }
            d.notify();
        };
        // A failed write's change shows no more: the lists read now show what is stored.
        if (!stored) {
            tell(d, fmt::format("Update library: {}", stored.error().to_string()));
        } else if (!said.empty()) {
            d.announce(said);
        }
        // Only the episode's show and the lists every change touches (the queue, the saved
        // list, the counts) are read again; an episode the lists lack, everything.
        const core::EpisodeListing* listed = d.library_lists_.episodes().find(episode_id);
        if (listed == nullptr) {
            d.reload(std::move(read));
        } else {
            d.note_show_changed(listed->subscription_id, false, {episode_id});
            const std::uint64_t generation = d.workers_.ask_reload(false);
            d.workers_.await_reload(generation);
            d.workers_.wait_for_reload(generation, std::move(read));
            d.start_reload_when_due();
        }
        d.notify();
    };
    if (auto queued =
            person_writes_->write(*this, settings_state_.database_path(), std::move(change));
        !queued) {
        tell(*this, fmt::format("Update library: {}", queued.error().to_string()));
    }
    notify();
}

void Desktop::write_person_change(std::filesystem::path database,
                                  std::function<base::Status(core::Store&)> write,
                                  std::function<void(Desktop&)> show,
                                  std::function<void(Desktop&, const base::Status&)> done) {
    if (!person_writes_) person_writes_ = std::make_unique<PersonWrites>();
    PersonWrite change;
    change.write = std::move(write);
    change.show = std::move(show);
    change.done = [done](Desktop& d, std::uint64_t number, const base::Status& stored) {
        // Lists asked for before the write was stored may still bring the old value: the change
        // shows over them until the ones asked for by now are in.
        if (stored && d.workers_.reload_applied() < d.workers_.reload_requested()) {
            d.workers_.wait_for_reload(d.workers_.reload_requested(),
                                       [number](Desktop& d, const base::Status&) {
                                           if (d.person_writes_)
                                               d.person_writes_->stop_showing(number);
                                       });
        } else if (d.person_writes_) {
            d.person_writes_->stop_showing(number);
        }
        if (done) done(d, stored);
        d.notify();
    };
    if (auto queued = person_writes_->write(*this, std::move(database), std::move(change));
        !queued && done) {
        done(*this, base::Status(std::move(queued).error()));
    }
    notify();
}

void Desktop::show_pending_person_changes() {
    if (person_writes_) person_writes_->show_pending(*this);
}

void Desktop::toggle_queued_or_saved(bool saved) {
    if (!library_lists_.selected_episode()) {
        notify();
        return;
    }
    const std::string id = *library_lists_.selected_episode();
    const std::vector<std::string>& ids =
        saved ? library_lists_.saved_ids() : library_lists_.queue_ids();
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
            saved ? d.library_lists_.saved_ids() : d.library_lists_.queue_ids();
        const auto at = std::find(listed.begin(), listed.end(), id);
        if (value && at == listed.end()) {
            listed.insert(saved ? listed.begin() : listed.end(), id);
        } else if (!value && at != listed.end()) {
            listed.erase(at);
        }
        if (saved) {
            d.library_lists_.replace_saved(std::move(listed));
        } else {
            d.library_lists_.replace_queue(std::move(listed));
        }
        d.patch_listed(id, [saved, value](core::EpisodeListing& e) {
            (saved ? e.saved : e.queued) = value;
            if (value) e.current = true;
        });
    };
    std::string said = saved ? (value ? "Saved" : "Removed from saved")
                             : (value ? "Queued" : "Removed from queue");
    write_episode_change(id, std::move(write), std::move(show), ChangeFailure::Replaces, false,
                         std::move(said));
}

void Desktop::reorder_queue(bool down) {
    if (!library_lists_.selected_episode()) return;
    const std::string id = *library_lists_.selected_episode();
    const auto entry =
        std::find(library_lists_.queue_ids().begin(), library_lists_.queue_ids().end(), id);
    if (entry == library_lists_.queue_ids().end()) return;
    const auto index = static_cast<std::size_t>(entry - library_lists_.queue_ids().begin());
    // Up from the first entry is still handed to the store, with target 0; down past the last is
    // clamped by the store.
    const std::size_t target = down ? index + 1 : (index == 0 ? 0 : index - 1);
    auto show = [id, target](Desktop& d) {
        std::vector<std::string> listed = d.library_lists_.queue_ids();
        const auto at = std::find(listed.begin(), listed.end(), id);
        if (at == listed.end()) return;
        listed.erase(at);
        listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(std::min(target, listed.size())),
                      id);
        d.library_lists_.replace_queue(std::move(listed));
    };
    write_episode_change(
        id, [id, target](core::Store& store) { return store.reorder_queue(id, target); },
        std::move(show), ChangeFailure::Appends, true, down ? "Moved down" : "Moved up");
}

void Desktop::toggle_played() {
    if (!library_lists_.selected_episode()) return;
    const std::string id = *library_lists_.selected_episode();
    const core::EpisodeListing* episode = listed_episode(library_lists_.episodes(), id);
    const bool value = episode ? !episode->played : true;
    // The lists show the change at once, so that a second press toggles back rather than
    // repeating the first.
    write_episode_change(
        id, [id, value](core::Store& store) { return store.set_played(id, value); },
        [id, value](Desktop& d) {
            d.patch_listed(id, [value](core::EpisodeListing& e) { e.played = value; });
        },
        ChangeFailure::Appends, true, value ? "Marked played" : "Marked unplayed");
}

void Desktop::toggle_archived() {
    if (!library_lists_.selected_episode()) return;
    const std::string id = *library_lists_.selected_episode();
    const core::EpisodeListing* episode = listed_episode(library_lists_.episodes(), id);
    // Current false is archived.
    const bool value = episode ? !episode->current : true;
    write_episode_change(
        id, [id, value](core::Store& store) { return store.set_episode_current(id, value); },
        [id, value](Desktop& d) {
            d.patch_listed(id, [value](core::EpisodeListing& e) { e.current = value; });
        },
        ChangeFailure::Appends, true, value ? "Unarchived" : "Archived");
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
        write_episode_change(
            id,
            [id](core::Store& store) -> base::Status {
                auto removed = store.remove_download(id);
                if (!removed) return std::move(removed).error();
                return {};
            },
            {}, ChangeFailure::Appends, true, "Download removed");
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
        player_room_->play_episode(std::string(*library_lists_.selected_episode()));
}

}  // namespace quillora::desktop
