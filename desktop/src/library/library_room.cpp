// The library room's own steps besides the reloads: its making, the first view, the person's
// changes of episodes, and what a reload changes in the sidebar.

#include "library/library_room.hpp"

#include <fmt/format.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "library/person_writes.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/desktop/desktop.hpp"
#include "root/artwork_service.hpp"
#include "root/status_room.hpp"
#include "shell/overlays_room.hpp"
#include "shell/shell_room.hpp"
#include "sync/sync_room.hpp"

namespace quillora::desktop {

namespace {

// The text of a small file of the window's own; none when it cannot be read.
std::optional<std::string> read_small_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // An empty file leaves the inserting stream marked as failed, but its text is still a valid
    // empty string, so the caller gets an empty text and not none.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// None means that no show is selected or that the selected one is not in the list. A listed show
// with nothing unplayed gives 0, and update_sidebar_after_reload relies on that difference.
std::optional<std::uint64_t> unplayed_of(const std::vector<core::SubscriptionSummary>& shows,
                                         const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    for (const auto& show : shows) {
        if (show.id == *id) return show.unplayed_count;
    }
    return std::nullopt;
}

}  // namespace

LibraryRoom::LibraryRoom(Desktop& desktop, LibraryWork& work) : desktop_(desktop), workers_(work) {}

// Defined here, where PersonWrites is a complete type, because destroying the owned object needs
// its definition.
LibraryRoom::~LibraryRoom() = default;

// Only the addresses are kept, so the records must outlive the room's use of them.
void LibraryRoom::read_records(const SettingsRecord& settings, const SyncRecord& sync,
                               const FocusRecord& focus, const OverlaysRecord& overlays,
                               const SearchRecord& search) {
    settings_ = &settings;
    sync_ = &sync;
    focus_ = &focus;
    overlays_ = &overlays;
    search_ = &search;
}

void LibraryRoom::select_episode(std::optional<std::string> episode_id) {
    lists_.select_episode(std::move(episode_id));
}

void LibraryRoom::select_source_card(std::optional<std::size_t> index) {
    lists_.select_source_card(index);
}

void LibraryRoom::select_preview_row(std::size_t index) {
    lists_.select_preview_row(index);
}

void LibraryRoom::forget_show(const std::string& show_id) {
    // Clears the selection only when it names this show; another selected show, or none, stays as
    // it is.
    if (lists_.selected_show() == show_id) lists_.select_show(std::nullopt);
}

void LibraryRoom::close_preview() {
    lists_.close_preview();
}

void LibraryRoom::show_current_episodes(bool current) {
    lists_.show_current_only(current);
}

void LibraryRoom::open_show_settings(bool open) {
    lists_.open_show_settings(open);
}

void LibraryRoom::show_detail_in_narrow(bool shown) {
    lists_.show_detail_in_narrow(shown);
}

void LibraryRoom::take_layout(bool narrow, float scale_factor) {
    lists_.take_layout(narrow, scale_factor);
}

void LibraryRoom::remember_opml_folder(std::filesystem::path folder) {
    lists_.remember_opml_folder(std::move(folder));
}

void LibraryRoom::read_sidebar_file() {
    const auto caught_up =
        read_small_file(settings_state().theme_path().parent_path() / "sidebar-caught-up");
    // A missing or unreadable file counts as expanded, as does every text but "collapsed". The
    // trim is needed because collapse_caught_up writes the word with a line end.
    lists_.collapse_caught_up(caught_up && base::trim_white_space(*caught_up) == "collapsed");
}

void LibraryRoom::begin_loading() {
    lists_.mark_loading();
}

void LibraryRoom::when_every_episode_listed(ReloadDone done) {
    // Waits for the latest full reload asked for, not for the latest reload of any kind: one that
    // reads only some shows does not list every episode.
    workers_.wait_for_reload(workers_.full_reload_requested(), std::move(done));
}

bool LibraryRoom::poll_reload_results() {
    // The order matters: finished reloads are taken in first, then the answers to the person's
    // writes, which may ask for new reloads, and those can then start in this same poll. The
    // result is joined with |= so that the answers are taken even when a reload has already
    // changed something.
    bool changed = desktop_.worker_starts().jobs().drain(desktop_, kReloadWork);
    // The person's writes answered: each reloads the lists or tells its failure.
    changed |= take_person_write_answers();
    start_reload_when_due();
    release_refresh_memory();
    return changed;
}

void LibraryRoom::open_first_view() {
    lists_.mark_first_view_opened();
    if (!lists_.subscriptions().empty()) {
        // The view is set before the rows are built, and the rows before the selection, which
        // takes the first row's episode or none when there are no rows.
        lists_.show_view(lists_.counts().in_progress > 0 ? View::Continue : View::Sources);
        rebuild_rows();
        lists_.select_episode(lists_.rows().empty()
                                  ? std::nullopt
                                  : std::optional<std::string>(lists_.rows().front().id));
    } else {
        lists_.show_view(View::Browse);
    }
}

// Hands one change of an episode to the person's writes: `write` runs on the store, `show` puts
// the expected outcome into the lists meanwhile. Once the store has answered, the lists are read
// again whether it succeeded or not, and the change stops showing when that read ends. `synced`
// also marks a local change for sync, and a non-empty `said` is announced after a successful
// write.
void LibraryRoom::write_episode_change(const std::string& episode_id,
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
        // Runs when the lists have been read, long after the write's answer is gone, so it holds
        // its own copy of `stored`.
        ReloadDone read = [number, tell, synced, stored](Desktop& d, const base::Status& loaded) {
            // The change is dropped even when the read failed, so it cannot stay over the lists
            // for good. The writes may have been ended by finish_person_writes in the meantime,
            // hence the check.
            if (auto& writes = d.library_room().person_writes_) writes->stop_showing(number);
            if (!loaded) {
                tell(d, fmt::format("Update library: {}", loaded.error().to_string()));
            } else if (stored && synced) {
                // Reached only when the write was stored and the lists were read again; a failure
                // of either leaves sync unmarked.
                d.sync_room().mark_local_change();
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
        LibraryRoom& room = d.library_room();
        const core::EpisodeListing* listed = room.lists_.episodes().find(episode_id);
        if (listed == nullptr) {
            room.reload(std::move(read));
        } else {
            // The show is noted before the reload is asked for, so that the reload numbered here
            // covers it. The callback is tied to that number before the reload is started.
            room.note_show_changed(listed->subscription_id, false, {episode_id});
            const std::uint64_t generation = room.workers_.ask_reload(false);
            room.workers_.await_reload(generation);
            room.workers_.wait_for_reload(generation, std::move(read));
            room.start_reload_when_due();
        }
        d.notify();
    };
    if (auto queued =
            person_writes_->write(desktop_, settings_state().database_path(), std::move(change));
        !queued) {
        // A change that could not be queued gets no reload from here; only the failure is told.
        tell(desktop_, fmt::format("Update library: {}", queued.error().to_string()));
    }
    desktop_.notify();
}

void LibraryRoom::collapse_caught_up(bool collapsed) {
    // The group changes in the view first; if the file cannot be written, the error is reported
    // and the choice still holds in the view.
    lists_.collapse_caught_up(collapsed);
    const auto path = settings_state().theme_path().parent_path() / "sidebar-caught-up";
    if (auto written = base::replace_file(path, collapsed ? "collapsed\n" : "expanded\n");
        !written) {
        desktop_.report_error(fmt::format("Save sidebar setting: {}", written.error().to_string()));
    }
}

// The two arguments describe the selected show as it was before the reload, so the caller must
// take them before the lists are replaced. They are compared here with what the new lists say.
void LibraryRoom::update_sidebar_after_reload(bool listed_before, std::uint64_t unplayed_before) {
    // Titles lower-cased before are taken over: a refresh renames few shows.
    std::map<std::string, std::string> lower_titles;
    const auto& known = lists_.lower_titles();
    for (const auto& show : lists_.subscriptions()) {
        // Shows that share a title share one entry. The map is built afresh, so titles no longer
        // in the library drop out of it.
        if (lower_titles.contains(show.title)) continue;
        const auto before = known.find(show.title);
        lower_titles.emplace(show.title,
                             before != known.end() ? before->second : base::to_lower(show.title));
    }
    lists_.replace_lower_titles(std::move(lower_titles));
    // The order of the sidebar's shows changes only with the lists: sorted here once, not on
    // every frame.
    {
        const ShowGroups groups = sort_show_groups();
        // The groups hold pointers into the subscriptions, and the order keeps positions instead:
        // a pointer to the third show becomes 2. The positions fit only this state of the list, so
        // the lists' version is stored with them.
        const auto* first = lists_.subscriptions().data();
        LibraryListsRecord::SidebarOrder order;
        order.version = lists_.lists_version();
        for (const auto* show : groups.unplayed)
            order.unplayed.push_back(static_cast<std::size_t>(show - first));
        for (const auto* show : groups.caught_up)
            order.caught_up.push_back(static_cast<std::size_t>(show - first));
        lists_.keep_sidebar_order(std::move(order));
    }
    const auto unplayed_now = unplayed_of(lists_.subscriptions(), lists_.selected_show());
    const bool listed_now = unplayed_now.has_value();
    // The active show has just become caught up: its group opens so that it stays in view. The
    // group is never folded here.
    if (lists_.caught_up_collapsed() && listed_now && *unplayed_now == 0 && listed_before &&
        unplayed_before > 0) {
        // For example, 3 unplayed before and 0 now. This goes through the same path as the
        // person's own choice, so the open group is also written to the file.
        collapse_caught_up(false);
    }
    // Only crossing zero counts: from 3 to 1 the show stays in its group, from 1 to 0 or from 0 to
    // 2 it moves to the other.
    const bool changed_group =
        listed_before && listed_now && ((unplayed_before > 0) != (*unplayed_now > 0));
    // The active show is revealed when it appeared in the list, left it or changed its group;
    // otherwise the sidebar is left where it is.
    if ((!listed_before && listed_now) || (listed_before && !listed_now) || changed_group) {
        desktop_.shell_room().reveal_active_show();
    }
}

void LibraryRoom::show_opened_library(View view, std::optional<std::string> show,
                                      std::optional<std::string> episode) {
    // What was found in the other library means nothing here.
    reset_list_position();
    lists_.show_view(view);
    lists_.select_show(std::move(show));
    lists_.select_episode(std::move(episode));
    lists_.open_library_switcher(false);
    desktop_.overlays_room().forget_unsubscribe();

    // The lists of the library left are not shown over the one opened; its own follow. Its sync
    // status is needed at once, by the pairing that may follow.
    clear_lists();
    (void)desktop_.sync_room().read_sync_status();
    // The artwork pass is restarted and the view notified even when the lists could not be loaded.
    reload([](Desktop& d, const base::Status& loaded) {
        if (!loaded) d.report_error(fmt::format("Load library: {}", loaded.error().to_string()));
        d.artwork().restart_artwork_pass();
        d.notify();
    });
}

// Like write_episode_change, but the caller names the database and decides in `done` what follows,
// including any reload. `done` may be empty.
void LibraryRoom::write_person_change(std::filesystem::path database,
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
        LibraryRoom& room = d.library_room();
        // For example, with reload 7 asked for and 5 applied, the change shows until 7 is in. With
        // nothing outstanding, or after a failed write, it stops showing at once.
        if (stored && room.workers_.reload_applied() < room.workers_.reload_requested()) {
            room.workers_.wait_for_reload(room.workers_.reload_requested(),
                                          [number](Desktop& d, const base::Status&) {
                                              if (auto& writes = d.library_room().person_writes_)
                                                  writes->stop_showing(number);
                                          });
        } else if (room.person_writes_) {
            room.person_writes_->stop_showing(number);
        }
        // Runs after a failed change has stopped showing: save_show_settings then puts the stored
        // settings back and shows the pending changes again, which must not include the failed
        // one.
        if (done) done(d, stored);
        d.notify();
    };
    if (auto queued = person_writes_->write(desktop_, std::move(database), std::move(change));
        !queued && done) {
        // `done` was copied into the change above, so it can still be called here, and the caller
        // learns of a failed queueing in the same way as of a failed write.
        done(desktop_, base::Status(std::move(queued).error()));
    }
    desktop_.notify();
}

void LibraryRoom::open_person_writes_ahead() {
    // Later writes find this object and use it, as they make one only when there is none.
    if (!person_writes_) person_writes_ = std::make_unique<PersonWrites>();
    if (auto started = person_writes_->open_ahead(settings_state().database_path()); !started) {
        desktop_.report_error(fmt::format("Update library: {}", started.error().to_string()));
    }
}

void LibraryRoom::show_pending_person_changes() {
    if (person_writes_) person_writes_->show_pending(desktop_);
}

bool LibraryRoom::take_person_write_answers() {
    // False when no write was ever queued or opened ahead, since there is then nothing to ask.
    return person_writes_ && person_writes_->take_answers(desktop_);
}

void LibraryRoom::finish_person_writes() {
    // A later change makes a new object, and callbacks still waiting for a reload check for a
    // missing one.
    person_writes_.reset();
}

}  // namespace quillora::desktop
