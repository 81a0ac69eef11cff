#pragma once

// The status lines as a room of their own: the notice, the error line and the lasting notices
// above the panes, with the status bar that shows them beside what runs in the background. It
// owns the status record; every other room says what happened through the functions below and
// reads the lines through `Desktop::status_lines()`.
//
// Only this class writes the record. A line elsewhere that tries, such as
//     d.status_lines().clear_error();
// does not compile: `Desktop::status_lines()` and `lines()` hand out a const reference, and the
// record is a private member (desktop/tests/room_guards checks both).

#include <optional>
#include <string>
#include <string_view>

#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/status_record.hpp"
#include "quillora/desktop/sync_record.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

class Desktop;

namespace testing {
struct TestSeam;
}  // namespace testing

class StatusRoom {
  public:
    // `desktop` asks for frames and opens what the bar's buttons open; the records are the ones
    // the bar shows: the theme, the background work, a directory search under way, the player's
    // error and the sync state.
    StatusRoom(Desktop& desktop, const SettingsRecord& settings, const WorkersRecord& workers,
               const SearchRecord& search, const PlaybackRecord& playback, const SyncRecord& sync);
    StatusRoom(const StatusRoom&) = delete;
    StatusRoom& operator=(const StatusRoom&) = delete;

    const StatusRecord& lines() const { return status_; }

    // What a step did, in the notice; or no notice.
    void set_notice(std::string text) { status_.set_notice(std::move(text)); }
    void clear_notice() { status_.clear_notice(); }
    // A failure: appended to the error line, or in place of what it held; a failure that no
    // longer holds is taken out of it, and a step that went well may empty it.
    void report_error(std::string text) { status_.append_error(std::move(text)); }
    void replace_error(std::string text) { status_.replace_error(std::move(text)); }
    void withdraw_error(std::string_view text) { status_.withdraw_error(text); }
    void clear_error() { status_.clear_error(); }
    // The status bar's Dismiss: the error line empties.
    void dismiss_error();
    // A notice that stays in view above the panes until the person dismisses them all.
    void report_lasting_notice(std::string text);
    // Takes back a lasting notice that no longer holds (a full disk with room again).
    void withdraw_lasting_notice(std::string_view text) { status_.withdraw_lasting_notice(text); }
    void dismiss_lasting_notices();

    // The bar at the bottom of the window, and the lasting notices above the panes (none when
    // there are none).
    ui::Element render() const;
    std::optional<ui::Element> render_lasting_notices() const;

  private:
    // The tests' stand-in for a person who has read the lines.
    friend struct testing::TestSeam;

    // The parts of the bar: the background work on its left, the message on its right and the
    // sync state beside it.
    ui::Element render_activity() const;
    ui::Element render_message() const;
    std::optional<ui::Element> render_sync_status() const;

    Desktop& desktop_;
    const SettingsRecord& settings_;
    const WorkersRecord& workers_;
    const SearchRecord& search_;
    const PlaybackRecord& playback_;
    const SyncRecord& sync_;
    StatusRecord status_;
};

}  // namespace quillora::desktop
