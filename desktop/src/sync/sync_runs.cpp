// Sync passes from the window: starting one over every local library, the poll's handling of
// sign-in and sync results, and the schedule that starts passes by itself (a pending local change
// after 3 s, else every 30 s while something plays and every 60 s otherwise), with its retry
// wait and the failures that hold it back until the user acts.

#include <fmt/format.h>

#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/player/sync_worker.hpp"
#include "shell/overlays_room.hpp"
#include "sync/front.hpp"

namespace quillora::desktop {

namespace {

constexpr auto kLocalChangeDelay = std::chrono::seconds(3);
constexpr auto kActiveInterval = std::chrono::seconds(30);
constexpr auto kIdleInterval = std::chrono::seconds(60);
constexpr auto kDefaultRetry = std::chrono::seconds(30);

}  // namespace

bool Desktop::any_library_signed_in() const {
    if (sync_configured()) return true;
    for (const auto& library : settings_state_.libraries().libraries) {
        if (sync_state_.tokens()->has_token(library.path)) return true;
    }
    return false;
}

void Desktop::token_store_answered(const std::filesystem::path&,
                                   const std::optional<base::Error>& failure) {
    if (failure) {
        report_error(fmt::format("Device token: {}", failure->to_string()));
    }
    if (auto status =
            store().sync_status(*sync_state_.tokens(), settings_state_.token_store_path())) {
        sync_state_.take_sync_status(std::move(*status));
        if (playback_state_.sync_gate())
            playback_state_.sync_gate()->set_configured(sync_configured());
    }
    // The per-library lines are read only while the libraries panel shows them.
    if (!sync_state_.library_sync_lines().empty()) refresh_sync_status();
    notify();
}

void Desktop::mark_local_change() {
    if (sync_configured() && !sync_state_.first_local_change_at())
        sync_state_.mark_local_change(now());
}

void Desktop::sync_now() {
    if (sync_state_.sync_running()) return;
    if (!any_library_signed_in()) return;
    std::vector<player::SyncLibrary> list;
    for (const auto& library : settings_state_.libraries().libraries) {
        list.push_back({library.path, library.id == settings_state_.current_library_id()});
    }
    sync_state_.begin_sync_run(now());
    playback_state_.sync_gate()->begin_sync();
    auto gate = playback_state_.sync_gate();
    sync_state_.note_sync_running(start_worker<player::SyncResult>(
        "Sync", "quillora-sync",
        [list = std::move(list), gate,
         tokens = sync_state_.tokens()](base::Sender<player::SyncResult> tx) mutable {
            player::sync_worker(std::move(tx), std::move(list), std::move(gate), std::move(tokens));
        },
        &Desktop::take_sync_result));
    notify();
}

void Desktop::sync_now_by_user() {
    if (!sync_configured() || sync_state_.sync_running()) return;
    sync_state_.release_sync_hold();
    sync_now();
}

bool Desktop::take_sign_in_result(SignInResult result) {
    sync_state_.end_sign_in();
    if (!result) {
        sync_state_.fail_sign_in(result.error().to_string());
        return true;
    }
    sync_state_.signed_in_afresh();
    // The new token is needed at once, by the gate and the sync started below; the lists
    // follow.
    if (auto status =
            store().sync_status(*sync_state_.tokens(), settings_state_.token_store_path())) {
        sync_state_.take_sync_status(std::move(*status));
    }
    reload(report_reload_failure("Reload after sign-in"));
    playback_state_.sync_gate()->set_configured(sync_configured());
    refresh_libraries();
    sync_now();
    open_settings();
    overlays_room().focus_settings_row(kSettingsRowCount);
    focus_state_.settings_scroll().scroll_to_child(kSyncSectionId, ui::ScrollStrategy::Top);
    bring_application_to_front();
    return true;
}

bool Desktop::take_sync_result(player::SyncResult result) {
    if (playback_state_.player()) (void)playback_state_.player()->sync_finished();
    const auto at = now();
    const core::SyncReport& report = result.report;
    if (!report.error) {
        sync_state_.sync_run_succeeded(at);
    } else {
        const auto kind = report.error->kind;
        const auto retry_at = at + (report.error->retry_after_seconds
                                        ? std::chrono::seconds(*report.error->retry_after_seconds)
                                        : std::chrono::seconds(kDefaultRetry));
        sync_state_.sync_run_failed(at, SyncFailure{kind, report.error->message},
                                    player::blocks_automatic_sync(kind),
                                    kind == SyncErrorKind::Network, retry_at);
    }
    bool queued = false;
    for (const auto& show : report.shows_to_fetch) {
        const std::string& address = show.show;
        const bool subscribed = std::any_of(library_lists_.subscriptions().begin(),
                                            library_lists_.subscriptions().end(),
                                            [&](const auto& s) { return s.feed_url == address; });
        if (subscribed || workers_.sync_fetch_urls().contains(address) ||
            workers_.refreshing_ids().contains(address)) {
            continue;
        }
        workers_.mark_named_by_sync(address);
        workers_.queue_feed_fetch(address);
        queued = true;
    }
    if (queued) refresh_feed();
    if (report.pulled > 0 || report.applied > 0) {
        reload([](Desktop& d, const base::Status& loaded) {
            if (!loaded) {
                d.report_error(fmt::format("Reload after sync: {}", loaded.error().to_string()));
            }
            d.restart_artwork_pass();
            d.notify();
        });
    } else if (auto status =
                   store().sync_status(*sync_state_.tokens(), settings_state_.token_store_path())) {
        sync_state_.take_sync_status(std::move(*status));
    }
    return true;
}

bool Desktop::poll_automatic_sync() {
    const auto at = now();
    const bool requested = playback_state_.sync_gate()->take_sync_request();
    const bool ready = !sync_state_.sync_running() && !sync_state_.sync_blocked() &&
                       (!sync_state_.sync_retry_at() || *sync_state_.sync_retry_at() <= at) &&
                       any_library_signed_in();
    bool start = false;
    if (ready) {
        if (requested || !sync_state_.last_sync_at()) {
            start = true;
        } else if (sync_state_.first_local_change_at() &&
                   at - *sync_state_.first_local_change_at() >= kLocalChangeDelay) {
            start = true;
        } else {
            const bool active = playback_state_.playback().episode_id &&
                                !playback_state_.playback().paused &&
                                !playback_state_.playback().finished;
            const bool loading =
                playback_state_.playback().episode_id && playback_state_.playback().loading;
            const auto interval = active || loading ? kActiveInterval : kIdleInterval;
            start = at - *sync_state_.last_sync_at() >= interval;
        }
    }
    if (start) {
        sync_now();
        (void)handle_handoff_events();
        return true;
    }
    return handle_handoff_events();
}

}  // namespace quillora::desktop
