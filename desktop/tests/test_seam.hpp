#pragma once

// The tests' one way into the root view's state besides its commands and worker results. Each
// named operation stands for a situation that a test cannot bring about through a command or a
// worker result in a test's time (a person who has read the status lines, the keyboard left in a
// pane, a sync pass under way) and hands out no record to write. The last group, which still
// gives the records themselves, serves the tests not yet moved onto named operations.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "quillora/desktop/desktop.hpp"

namespace quillora::desktop::testing {

struct TestSeam {
    // ---- the status lines, read and gone, or a notice a step left ----
    static void dismiss_error_line(Desktop& d) { d.status_lines_.error_line.reset(); }
    static void dismiss_notice(Desktop& d) { d.status_lines_.notice.reset(); }
    static void show_notice(Desktop& d, std::optional<std::string> notice) {
        d.status_lines_.notice = std::move(notice);
    }

    // ---- where the keyboard and the selection were left, as clicks leave them ----
    static void give_keyboard_to(Desktop& d, Pane pane) { d.library_lists_.focused_pane = pane; }
    static void select_episode(Desktop& d, std::optional<std::string> episode_id) {
        d.library_lists_.selected_episode = std::move(episode_id);
    }
    static void select_show(Desktop& d, std::optional<std::string> show_id) {
        d.library_lists_.selected_show = std::move(show_id);
    }
    // The view shown, without the first-row selection that opening it makes.
    static void show_view(Desktop& d, View view) { d.library_lists_.view = view; }
    // The list filter: current episodes only, or all of them.
    static void show_current_only(Desktop& d, bool current) {
        d.library_lists_.current_filter = current;
    }

    // ---- sync: a pass under way, and the local change that waits for one ----
    static void mark_sync_running(Desktop& d, bool running) {
        d.sync_state_.sync_running = running;
    }
    static void mark_local_change_at(Desktop& d, std::chrono::steady_clock::time_point at) {
        d.sync_state_.first_local_change_at = at;
    }
    static void forget_local_change(Desktop& d) { d.sync_state_.first_local_change_at.reset(); }
    // Automatic sync held back by a failure that needs the user.
    static void mark_sync_blocked(Desktop& d) { d.sync_state_.sync_blocked = true; }
    // A pairing of the libraries with the account under way; quiet: started by the window itself.
    static void mark_pairing(Desktop& d) { d.sync_state_.pairing_in_flight = true; }
    static void mark_pairing_quiet(Desktop& d) { d.sync_state_.pairing_quiet = true; }

    // ---- a search whose results the main pane shows, as a finished search leaves it ----
    static void show_search(Desktop& d, std::optional<SearchState> search) {
        d.search_palette_.search = std::move(search);
    }

    // ---- the show preview page, as a finished preview load leaves it ----
    static void show_preview_page(Desktop& d, std::optional<ShowPreview> preview) {
        d.library_lists_.show_preview = std::move(preview);
    }

    // The episode list scrolled by hand until row `row` is at its top.
    static void scroll_episode_list_to(Desktop& d, std::size_t row) {
        d.focus_state_.episode_list_scroll.scroll_to_item(row, ui::ScrollStrategy::Top);
    }

    // ---- the overlays, as their keys leave them ----
    // The settings overlay scrolled by hand until the part with element id `id` is at its top.
    static void scroll_settings_to(Desktop& d, const char* id) {
        d.focus_state_.settings_scroll.scroll_to_child(id, ui::ScrollStrategy::Top);
    }
    static void focus_settings_row(Desktop& d, std::size_t row) { d.overlays_.settings_row = row; }
    static void open_add_show_row(Desktop& d) { d.overlays_.add_show_open = true; }
    static void show_shortcuts(Desktop& d, bool open) { d.overlays_.shortcuts_open = open; }

    // ---- downloads under way, without a worker behind them ----
    static void mark_downloading(Desktop& d, const std::string& episode_id) {
        d.workers_.downloading_ids.insert(episode_id);
    }
    static void mark_downloading(Desktop& d, std::initializer_list<std::string> episode_ids) {
        d.workers_.downloading_ids.insert(episode_ids);
    }
    static void forget_downloads(Desktop& d) { d.workers_.downloading_ids.clear(); }

    // ---- what the player's last snapshot said, as the poll takes it ----
    static void load_in_player(Desktop& d, std::optional<std::string> episode_id) {
        d.playback_state_.playback.episode_id = std::move(episode_id);
    }
    static void player_at(Desktop& d, std::uint64_t position_ms) {
        d.playback_state_.playback.position_ms = position_ms;
    }
    static void player_duration(Desktop& d, std::optional<std::uint64_t> duration_ms) {
        d.playback_state_.playback.duration_ms = duration_ms;
    }
    static void player_finished(Desktop& d, bool finished) {
        d.playback_state_.playback.finished = finished;
    }

    // ---- worker results ----
    // The result of a worker, sent over its channel for the next poll to take.
    template <typename T>
    [[nodiscard]] static bool deliver(Desktop& d, WorkerChannel<T> WorkersRecord::*channel,
                                      std::type_identity_t<T> result) {
        return (d.workers_.*channel).tx.send(std::move(result));
    }
    // The chart load that the start begins against an address where nothing listens: its
    // refusal ends the chart's loading with its error, as the poll applies it, before the test
    // begins rather than in its middle.
    static void take_refused_chart(Desktop& d) {
        if (auto answer = d.workers_.chart_channel.rx.recv_for(std::chrono::seconds(20));
            answer && answer->generation == d.browse_.generation) {
            d.browse_.loading = false;
            if (!answer->outcome) d.browse_.error = answer->outcome.error().to_string();
        }
    }

    // ---- for the tests that still set up their situations field by field ----
    // These give the records as their owning rooms see them; they go as those tests move onto
    // named operations above.
    static SyncRecord& sync_state(Desktop& d) { return d.sync_state_; }
    static WorkersRecord& workers(Desktop& d) { return d.workers_; }
    static OverlaysRecord& overlays(Desktop& d) { return d.overlays_; }
    static SearchRecord& search_palette(Desktop& d) { return d.search_palette_; }
    static SettingsRecord& settings_state(Desktop& d) { return d.settings_state_; }
    static PlaybackRecord& playback_state(Desktop& d) { return d.playback_state_; }
    static LibraryListsRecord& library_lists(Desktop& d) { return d.library_lists_; }
    static BrowseState& browse(Desktop& d) { return d.browse_; }
    static DetailState& detail(Desktop& d) { return d.detail_; }
};

}  // namespace quillora::desktop::testing
