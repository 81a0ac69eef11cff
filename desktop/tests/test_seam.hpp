#pragma once

// The tests' one way into the root view's state besides its commands and worker results. Each
// named operation stands for a situation that a test cannot bring about through a command or a
// worker result in a test's time (the keyboard left in a pane, a sync pass under way, lists as a
// read left them) and hands out no record to write: the tests read the state through the
// window's const accessors, and reach a room that is a class through its own interface.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../src/detail/detail_room.hpp"
#include "../src/detail/player_room.hpp"
#include "../src/library/download_service.hpp"
#include "../src/library/library_room.hpp"
#include "../src/root/artwork_service.hpp"
#include "../src/root/status_room.hpp"
#include "../src/search/browse_room.hpp"
#include "../src/search/search_room.hpp"
#include "../src/settings/settings_room.hpp"
#include "../src/shell/overlays_room.hpp"
#include "../src/shell/shell_room.hpp"
#include "../src/sync/sync_room.hpp"
#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop::testing {

struct TestSeam {
    // ---- the jobs ----
    // Waits up to `timeout` for the next result of the job named `work` and hands it to its
    // handler; whether one came.
    static bool await_job(Desktop& d, std::string_view work, std::chrono::milliseconds timeout) {
        return d.workers_.jobs().await(work, timeout, d);
    }
    // A notice a step left, or none (the status room's own interface says it; this keeps the
    // tables of cases short).
    static void show_notice(Desktop& d, std::optional<std::string> notice) {
        if (notice) {
            d.status_room().set_notice(std::move(*notice));
        } else {
            d.status_room().clear_notice();
        }
    }

    // ---- where the keyboard and the selection were left, as clicks leave them ----
    static void select_show(Desktop& d, std::optional<std::string> show_id) {
        d.library_room().lists_.select_show(std::move(show_id));
    }
    // The view shown, without the first-row selection that opening it makes.
    static void show_view(Desktop& d, View view) { d.library_room().lists_.show_view(view); }

    // ---- the window's layout, as the last frame took it ----
    // Where the last frame laid the seek bar out.
    static void lay_out_seek_bar(Desktop& d, std::optional<ui::Bounds> bounds) {
        *d.player_room().playback_.seek_bar_bounds() = bounds;
    }

    // ---- the lists of the open library, as a finished read leaves them ----
    // Each list given replaces the loaded one; a list not given keeps what it holds. The rows
    // are put as they are, not built again from the episodes; what is tallied per show is.
    struct ReadLists {
        std::optional<std::vector<core::SubscriptionSummary>> subscriptions = std::nullopt;
        std::optional<std::vector<core::EpisodeListing>> episodes = std::nullopt;
        std::optional<std::vector<core::EpisodeListing>> continue_listening = std::nullopt;
        std::optional<std::vector<core::EpisodeListing>> rows = std::nullopt;
        std::optional<std::vector<std::string>> queue_ids = std::nullopt;
        std::optional<std::vector<std::string>> saved_ids = std::nullopt;
        std::optional<std::map<std::string, core::DownloadRecord>> downloads = std::nullopt;
        std::optional<std::map<std::string, std::uint64_t>> downloaded_files = std::nullopt;
        std::optional<std::map<std::string, std::string>> refresh_errors = std::nullopt;
    };
    static void put_lists(Desktop& d, ReadLists read) {
        LibraryListsRecord& lists = d.library_room().lists_;
        if (read.subscriptions) (void)lists.replace_subscriptions(std::move(*read.subscriptions));
        if (read.episodes) {
            (void)lists.replace_episodes(ListedEpisodes(std::move(*read.episodes)));
        }
        if (read.continue_listening)
            (void)lists.replace_continue_listening(std::move(*read.continue_listening));
        if (read.rows) lists.replace_rows(std::move(*read.rows));
        if (read.queue_ids) lists.replace_queue(std::move(*read.queue_ids));
        if (read.saved_ids) lists.replace_saved(std::move(*read.saved_ids));
        if (read.downloads || read.downloaded_files) {
            lists.replace_downloads(
                std::move(read.downloads).value_or(lists.downloads()),
                std::move(read.downloaded_files).value_or(lists.downloaded_files()));
        }
        if (read.refresh_errors) lists.replace_refresh_errors(std::move(*read.refresh_errors));
    }

    // ---- the libraries ----
    // The registry as its file holds it after a change this window did not make: a library
    // created or renamed elsewhere, or the account's libraries paired.
    static void put_libraries(Desktop& d, core::LibraryRegistry registry) {
        d.settings_room().settings_.replace_libraries(std::move(registry));
    }
    // The id the window keeps for the open library.
    static void mark_open_library(Desktop& d, std::string id) {
        d.settings_room().settings_.note_current_library(std::move(id));
    }

    // ---- sync: a pass under way, and the local change that waits for one ----
    static void mark_sync_running(Desktop& d, bool running) {
        d.sync_room().sync_.note_sync_running(running);
    }
    static void mark_local_change_at(Desktop& d, std::chrono::steady_clock::time_point at) {
        d.sync_room().sync_.first_local_change_at_ = at;
    }
    static void forget_local_change(Desktop& d) {
        d.sync_room().sync_.first_local_change_at_.reset();
    }
    // Automatic sync held back by a failure that needs the user.
    static void mark_sync_blocked(Desktop& d) { d.sync_room().sync_.sync_blocked_ = true; }
    // A pairing of the libraries with the account under way; quiet: started by the window itself.
    static void mark_pairing(Desktop& d) { d.sync_room().sync_.note_pairing(true); }
    static void mark_pairing_quiet(Desktop& d) { d.sync_room().sync_.note_pairing_quiet(true); }
    // The open library's sync summary as a reload reads it: signed in, or not.
    static void mark_signed_in(Desktop& d, bool signed_in) {
        d.sync_room().sync_.sync_status_.signed_in = signed_in;
    }
    // What the last sync passes left: the failure of the last one (none: it went well) and since
    // when the sync server has been unreachable.
    static void put_sync_failure(
        Desktop& d, std::optional<SyncFailure> failure,
        std::optional<std::chrono::steady_clock::time_point> unreachable_since = std::nullopt) {
        d.sync_room().sync_.last_sync_error_ = std::move(failure);
        d.sync_room().sync_.sync_network_failing_since_ = unreachable_since;
    }
    // An address that a sync pass named, before its fetch starts: its show is not opened and
    // its failure is said as one the next sync tries again.
    static void mark_named_by_sync(Desktop& d, const std::string& feed_url) {
        d.workers_.mark_named_by_sync(feed_url);
    }

    // ---- a search whose results the main pane shows, as a finished search leaves it ----
    static void show_search(Desktop& d, std::optional<SearchState> search) {
        d.search_room().search_.search_ = std::move(search);
    }
    // The palette's highlight, as the arrow keys leave it on row `row`.
    static void highlight_palette_row(Desktop& d, std::size_t row) {
        d.search_room().search_.highlight_palette_entry(row);
    }

    // ---- the directory's chart in the Browse view ----
    // As its loads leave it: the shows of the last answer, whether a load is under way, and the
    // error of the last one that failed.
    static void show_chart(Desktop& d, std::vector<core::directory::ChartShow> shows,
                           bool loading = false, std::optional<std::string> error = std::nullopt) {
        BrowseState& browse = d.browse_room().browse_;
        browse.shows_ = std::move(shows);
        browse.loading_ = loading;
        browse.error_ = std::move(error);
    }
    // A chart load under way whose answer carries `generation`.
    static void mark_chart_load(Desktop& d, std::uint64_t generation) {
        BrowseState& browse = d.browse_room().browse_;
        browse.generation_ = generation;
        browse.loading_ = true;
    }

    // ---- the show preview page, as a finished preview load leaves it ----
    static void show_preview_page(Desktop& d, std::optional<ShowPreview> preview) {
        if (preview) {
            d.library_room().lists_.show_preview_page(std::move(*preview));
        } else {
            d.library_room().close_preview();
        }
    }

    // ---- the episode detail's loads, as their workers leave them ----
    static void put_chapters(Desktop& d, const std::string& episode_id, ChaptersState chapters) {
        d.detail_room().detail_.finish_chapters(episode_id, std::move(chapters));
    }
    // No episode's chapters loaded or asked for yet.
    static void forget_chapters(Desktop& d) { d.detail_room().detail_.chapters_.clear(); }
    // An episode's transcript; none: still loading.
    static void put_transcript(Desktop& d, const std::string& episode_id,
                               std::optional<core::TranscriptResult> transcript) {
        d.detail_room().detail_.transcripts_[episode_id] = std::move(transcript);
    }
    // The library's answer that an episode has a transcript.
    static void mark_transcript_available(Desktop& d, const std::string& episode_id) {
        d.detail_room().detail_.note_transcript_available(episode_id, true);
    }
    // No notes read for the detail yet: the next episode shown reads and splits its notes anew.
    static void forget_shown_notes(Desktop& d) { d.detail_room().detail_.show_notes(nullptr); }

    // ---- the overlays, as their keys leave them ----
    // A context menu open, as a right press or the menu key opens it (for a show that may have
    // gone meanwhile).
    static void open_context_menu(Desktop& d, ContextMenu menu) {
        d.overlays_room().overlays_.open_context_menu(std::move(menu));
    }

    // ---- downloads under way, without a worker behind them ----
    static void mark_downloading(Desktop& d, const std::string& episode_id) {
        d.workers_.mark_downloading(episode_id);
    }
    static void mark_downloading(Desktop& d, std::initializer_list<std::string> episode_ids) {
        for (const std::string& id : episode_ids)
            d.workers_.mark_downloading(id);
    }
    static void forget_downloads(Desktop& d) {
        const std::set<std::string> running = d.workers_.downloading_ids();
        for (const std::string& id : running)
            d.workers_.download_ended(id);
    }

    // ---- other background work under way, without workers behind it ----
    // A refresh of `fetches` addresses under way (none: no refresh runs).
    static void mark_fetches_in_flight(Desktop& d, std::size_t fetches) {
        if (fetches == 0) {
            d.workers_.cancel_feed_refresh();
            return;
        }
        std::vector<std::string> urls;
        for (std::size_t i = 0; i < fetches; ++i)
            urls.push_back("https://feeds.example/in-flight/" + std::to_string(i));
        d.workers_.begin_feed_refresh(urls, false, {}, nullptr);
    }
    static void mark_artwork_pass_running(Desktop& d, bool running, bool fetching = true) {
        d.workers_.mark_artwork_pass_running(running);
        d.workers_.note_artwork_fetching(fetching);
    }
    // No pass for the episodes whose artwork matters now waits for the running one.
    static void mark_no_artwork_pass_wanted(Desktop& d) {
        (void)d.workers_.take_episode_artwork_wish();
    }
    // The episodes whose artwork a pass was asked for already.
    static void mark_artwork_requested(Desktop& d, const std::vector<std::string>& episode_ids) {
        d.workers_.note_artwork_requested(episode_ids);
    }
    // A worker started the way every worker of the window starts, with `in_flight` raised while
    // it runs; its results, if it sent any, would change nothing.
    static bool start_flagged_worker(Desktop& d, std::string_view action, bool& in_flight,
                                     std::string thread_name, std::function<void()> body) {
        return d.worker_starts().start_worker<bool>(
            action, in_flight, std::move(thread_name),
            [body = std::move(body)](base::Sender<bool>) { body(); },
            [](Desktop&, bool) { return false; });
    }

    // ---- what the player's last snapshot said, as the poll takes it ----
    static void load_in_player(Desktop& d, std::optional<std::string> episode_id) {
        d.player_room().playback_.playback_.episode_id = std::move(episode_id);
    }
    static void player_at(Desktop& d, std::uint64_t position_ms) {
        d.player_room().playback_.playback_.position_ms = position_ms;
    }
    static void player_duration(Desktop& d, std::optional<std::uint64_t> duration_ms) {
        d.player_room().playback_.playback_.duration_ms = duration_ms;
    }
    static void player_finished(Desktop& d, bool finished) {
        d.player_room().playback_.playback_.finished = finished;
    }
    static void player_error(Desktop& d, std::optional<std::string> error) {
        d.player_room().playback_.playback_.error = std::move(error);
    }
    static void player_sleep(Desktop& d, std::optional<player::SleepStatus> sleep) {
        d.player_room().playback_.playback_.sleep = std::move(sleep);
    }
    // What the window would ask to draw anew were the engine's snapshot to go from `before` to
    // `after`: "nothing", "player bar" or "window".
    static std::string_view redraw_between(const Desktop& d, const player::Playback& before,
                                           const player::Playback& after) {
        switch (d.player_room().playback_redraw(before, after)) {
            case PlayerRoom::Redraw::Nothing:
                return "nothing";
            case PlayerRoom::Redraw::PlayerBar:
                return "player bar";
            case PlayerRoom::Redraw::Window:
                return "window";
        }
        return "?";
    }
    // A drag of the seek bar under way, last over `position_ms`.
    static void drag_seek_bar(Desktop& d, std::uint64_t position_ms) {
        d.player_room().playback_.drag_seek_to(position_ms);
    }
    // The engine plays from the library `library_id` (none: one the registry does not know), as
    // a start in that library leaves it.
    static void mark_playing_from(Desktop& d, std::optional<std::string> library_id) {
        d.player_room().playback_.note_playback_library(std::move(library_id));
    }
    // What the media controls said when they connected, or could not.
    static void put_media_controls_status(Desktop& d, std::string status) {
        d.player_room().playback_.note_media_controls_status(std::move(status));
    }

    // ---- the engine, driven past the window's commands ----
    // As another program drives it: no sync before playing and no takeover from other devices.
    // The episode comes from the open library.
    static base::Status engine_play(Desktop& d, const std::string& episode_id) {
        auto episode = d.store().episode_by_id(episode_id);
        if (!episode) return episode.error();
        return d.player_room().playback_.player()->play(*episode);
    }

    // ---- worker results ----
    // The result of a worker, sent by a job of its own whose handler is the one the worker's
    // start binds (a room's, reached through the window), for the next poll to take.
    template <typename T>
    [[nodiscard]] static bool deliver(Desktop& d, bool (*handler)(Desktop&, T),
                                      std::type_identity_t<T> result) {
        return d.workers_.jobs().add<T>("Delivered by the test", handler).send(std::move(result));
    }
    // The handlers that the workers' starts bind, for `deliver`.
    static bool take_artwork_result(Desktop& d, core::artwork::ArtworkPassResult result) {
        return d.artwork().take_artwork_result(std::move(result));
    }
    static bool take_chart_result(Desktop& d, core::directory::ChartResult result) {
        return d.browse_room().take_chart_result(std::move(result));
    }
    static bool take_directory_result(Desktop& d, core::directory::DirectorySearchResult result) {
        return d.search_room().take_directory_result(std::move(result));
    }
    static bool take_download_event(Desktop& d, core::DownloadEvent event) {
        return d.downloads().take_download_event(std::move(event));
    }
    static bool take_feed_fetch_result(Desktop& d, feed::FeedFetchResult result) {
        return d.library_room().take_feed_fetch_result(std::move(result));
    }
    static bool take_media_command(Desktop& d, player::MediaCommand command) {
        d.player_room().handle_media_command(command);
        return true;
    }
    static bool take_pairing_result(Desktop& d, base::Result<core::PairingReport> result) {
        return d.sync_room().take_pairing_result(std::move(result));
    }
    static bool take_palette_result(Desktop& d, core::LibrarySearchResult result) {
        return d.search_room().take_palette_result(std::move(result));
    }
    static bool take_preview_artwork(Desktop& d, core::artwork::PreviewArtworkResult result) {
        return d.library_room().take_preview_artwork(std::move(result));
    }
    static bool take_preview_result(Desktop& d, feed::FeedPreviewResult result) {
        return d.library_room().take_preview_result(std::move(result));
    }
    static bool take_sync_result(Desktop& d, player::SyncResult result) {
        return d.sync_room().take_sync_result(std::move(result));
    }
    // The chart load that the start begins against an address where nothing listens: its
    // refusal ends the chart's loading with its error, as the poll applies it, before the test
    // begins rather than in its middle.
    static void take_refused_chart(Desktop& d) {
        (void)d.workers_.jobs().await("Load chart", std::chrono::seconds(20), d);
    }
};

}  // namespace quillora::desktop::testing
