// Sync passes from the window: starting one over every local library, the poll's handling of
// sign-in and sync results, and the schedule that starts passes by itself (a pending local change
// after 3 s, else every 30 s while something plays and every 60 s otherwise), with its retry
// wait and the failures that hold it back until the user acts.

#include <fmt/format.h>

#include "detail/player_room.hpp"
#include "library/library_room.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/player/sync_worker.hpp"
#include "root/artwork_service.hpp"
#include "settings/settings_room.hpp"
#include "shell/overlays_room.hpp"
#include "sync/front.hpp"
#include "sync_room.hpp"

namespace quillora::desktop {

namespace {

// Starts sync passes, by request or by schedule, and records how they end. A poll goes through
// poll_automatic_sync to sync_now, which hands the library list to a worker; the answer returns
// through take_sync_result, and the times and failures it records decide when a later poll may
// start the next pass. The sync gate of the playback record is shared with the worker and told
// about sign-in. read_records has to run before a poll, a pass or a sign-in result, because the
// playback pointer is null until then.
constexpr auto kLocalChangeDelay = std::chrono::seconds(3);
constexpr auto kActiveInterval = std::chrono::seconds(30);
constexpr auto kIdleInterval = std::chrono::seconds(60);
constexpr auto kDefaultRetry = std::chrono::seconds(30);

}  // namespace

SyncRoom::SyncRoom(Desktop& desktop, core::Store& store,
                   std::shared_ptr<core::sync_client::TokenStore> tokens,
                   const SettingsRecord& settings, const FocusRecord& focus)
    : desktop_(desktop), store_(store), settings_(settings), focus_(focus) {
    sync_.use_tokens(std::move(tokens));
}

// Keeps addresses, not copies, so both records must stay alive as long as the room uses them.
void SyncRoom::read_records(const PlaybackRecord& playback, const StatusRecord& status) {
    playback_ = &playback;
    status_ = &status;
}

// When the read fails, the summary already in the record stays as it was.
bool SyncRoom::read_sync_status() {
    auto status = store_.sync_status(*sync_.tokens(), settings_.token_store_path());
    if (!status) return false;
    sync_.take_sync_status(std::move(*status));
    return true;
}

void SyncRoom::take_read_status(SyncStatus status) {
    sync_.take_sync_status(std::move(status));
}

// The open library is answered from the summary in the record; the token store is asked by path
// when that says signed out, and the search ends at the first token found.
bool SyncRoom::any_library_signed_in() const {
    if (signed_in()) return true;
    for (const auto& library : settings_.libraries().libraries) {
        if (sync_.tokens()->has_token(library.path)) return true;
    }
    return false;
}

void SyncRoom::token_store_answered(const std::filesystem::path&,
                                    const std::optional<base::Error>& failure) {
    if (failure) {
        desktop_.report_error(fmt::format("Device token: {}", failure->to_string()));
    }
    // Whichever database the answer is about, the open library's summary is read again. The gate
    // follows the new summary, so signed_in() must be asked after the record has taken it.
    if (auto status = store_.sync_status(*sync_.tokens(), settings_.token_store_path())) {
        sync_.take_sync_status(std::move(*status));
        if (playback_state().sync_gate()) playback_state().sync_gate()->set_configured(signed_in());
    }
    // The per-library lines are read only while the libraries panel shows them.
    if (!sync_.library_sync_lines().empty()) refresh_sync_status();
    desktop_.notify();
}

void SyncRoom::mark_local_change() {
    // Keeps the time of the first waiting change, so further edits do not push the pass back: with
    // changes at 0 s and 2 s, the delay is over at 3 s, not at 5 s.
    if (signed_in() && !sync_.first_local_change_at()) sync_.mark_local_change(desktop_.now());
}

void SyncRoom::sync_now() {
    if (sync_.sync_running()) return;
    if (!any_library_signed_in()) return;
    std::vector<player::SyncLibrary> list;
    for (const auto& library : settings_.libraries().libraries) {
        // One token among the libraries is enough to get here, and then all of them go into the
        // list, with the flag marking the open one.
        list.push_back({library.path, library.id == settings_.current_library_id()});
    }
    sync_.begin_sync_run(desktop_.now());
    playback_state().sync_gate()->begin_sync();
    // A handle of its own for the job, which moves it into the worker.
    auto gate = playback_state().sync_gate();
    sync_.note_sync_running(desktop_.worker_starts().start_worker<player::SyncResult>(
        "Sync", "quillora-sync",
        [list = std::move(list), gate,
         tokens = sync_.tokens()](base::Sender<player::SyncResult> tx) mutable {
            player::sync_worker(std::move(tx), std::move(list), std::move(gate), std::move(tokens));
        },
        [](Desktop& d, player::SyncResult result) {
            return d.sync_room().take_sync_result(std::move(result));
        }));
    desktop_.notify();
}

void SyncRoom::sync_now_by_user() {
    if (!signed_in() || sync_.sync_running()) return;
    // sync_now itself tests neither the hold nor the retry time; poll_automatic_sync does, so the
    // release also matters for the automatic passes that follow.
    sync_.release_sync_hold();
    sync_now();
}

bool SyncRoom::take_sign_in_result(SignInResult result) {
    sync_.end_sign_in();
    if (!result) {
        sync_.fail_sign_in(result.error().to_string());
        return true;
    }
    sync_.signed_in_afresh();
    // The new token is needed at once, by the gate and the sync started below; the lists
    // follow.
    if (auto status = store_.sync_status(*sync_.tokens(), settings_.token_store_path())) {
        sync_.take_sync_status(std::move(*status));
    }
    desktop_.library_room().reload(LibraryRoom::report_reload_failure("Reload after sign-in"));
    // Comes after the summary was read again, because signed_in() answers from that summary. If
    // the read failed, the gate gets the value already in the record.
    playback_state().sync_gate()->set_configured(signed_in());
    pair_libraries();
    sync_now();
    desktop_.settings_room().open_settings();
    desktop_.overlays_room().focus_settings_row(kSettingsRowCount);
    focus_.settings_scroll().scroll_to_child(kSyncSectionId, ui::ScrollStrategy::Top);
    bring_application_to_front();
    return true;
}

bool SyncRoom::take_sync_result(player::SyncResult result) {
    desktop_.player_room().engine_sync_finished();
    const auto at = desktop_.now();
    const core::SyncReport& report = result.report;
    if (!report.error) {
        sync_.sync_run_succeeded(at);
    } else {
        const auto kind = report.error->kind;
        // A wait named in the error wins over the default: 120 gives a retry 120 s from now, none
        // gives 30 s.
        const auto retry_at = at + (report.error->retry_after_seconds
                                        ? std::chrono::seconds(*report.error->retry_after_seconds)
                                        : std::chrono::seconds(kDefaultRetry));
        sync_.sync_run_failed(at, SyncFailure{kind, report.error->message},
                              player::blocks_automatic_sync(kind), kind == SyncErrorKind::Network,
                              retry_at);
    }
    desktop_.library_room().fetch_shows_named_by_sync(report.shows_to_fetch);
    // A pass that brought something in needs the full reload; otherwise reading the summary again
    // is enough. The artwork pass restarts even when the reload failed.
    if (report.pulled > 0 || report.applied > 0) {
        desktop_.library_room().reload([](Desktop& d, const base::Status& loaded) {
            if (!loaded) {
                d.report_error(fmt::format("Reload after sync: {}", loaded.error().to_string()));
            }
            d.artwork().restart_artwork_pass();
            d.notify();
        });
    } else if (auto status = store_.sync_status(*sync_.tokens(), settings_.token_store_path())) {
        sync_.take_sync_status(std::move(*status));
    }
    return true;
}

bool SyncRoom::poll_automatic_sync() {
    const auto at = desktop_.now();
    const bool requested = playback_state().sync_gate()->take_sync_request();
    // A retry time equal to now counts as reached. The token lookup stands last, so it is skipped
    // while a pass runs, a hold is set or a retry wait lasts.
    const bool ready = !sync_.sync_running() && !sync_.sync_blocked() &&
                       (!sync_.sync_retry_at() || *sync_.sync_retry_at() <= at) &&
                       any_library_signed_in();
    bool start = false;
    if (ready) {
        // Without an earlier pass one starts at once, which also guarantees that last_sync_at()
        // holds a value where the interval is measured below.
        if (requested || !sync_.last_sync_at()) {
            start = true;
        } else if (sync_.first_local_change_at() &&
                   at - *sync_.first_local_change_at() >= kLocalChangeDelay) {
            start = true;
        } else {
            const bool active = playback_state().playback().episode_id &&
                                !playback_state().playback().paused &&
                                !playback_state().playback().finished;
            const bool loading =
                playback_state().playback().episode_id && playback_state().playback().loading;
            // Loading counts as active even while paused. With the last pass 40 s ago, a playing
            // episode starts one now, and a paused, loaded one waits another 20 s.
            const auto interval = active || loading ? kActiveInterval : kIdleInterval;
            start = at - *sync_.last_sync_at() >= interval;
        }
    }
    if (start) {
        sync_now();
        (void)handle_handoff_events();
        // The handoff events are handled on this path too, but their result is not needed, as the
        // started pass already changes the view.
        return true;
    }
    return handle_handoff_events();
}

}  // namespace quillora::desktop
