#pragma once

// The episode detail's loads as a room of its own: the tab it shows, the chapters and
// transcripts of the episodes loaded or loading, which episodes have a transcript, and the shown
// episode's notes, and it draws the detail pane. The chapters of the playing episode are kept
// loaded; the chapters of the selected episode load once the selection has rested for 400 ms
// (moving quickly through a list starts no worker per row passed); a transcript loads only while
// its tab shows; at most six transcripts stay in memory.
//
// Only this class writes the detail record. A line elsewhere that tries, such as
//     d.detail().show_tab(DetailTab::Chapters);
// does not compile: `Desktop::detail()` and `state()` hand out a const reference, and the record
// is a private member (desktop/tests/room_guards checks both).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/content_workers.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/background.hpp"
#include "quillora/desktop/focus_record.hpp"
#include "quillora/desktop/library_lists_record.hpp"
#include "quillora/desktop/playback_record.hpp"
#include "quillora/desktop/settings_record.hpp"
#include "quillora/desktop/workers_record.hpp"
#include "quillora/ui/element.hpp"

namespace quillora::desktop {

class Desktop;
struct DetailNotes;

namespace testing {
struct TestSeam;
}  // namespace testing

class DetailRoom {
  public:
    // `desktop` starts the room's workers, tells the time and asks for frames; `store` is the
    // open library's connection, through which the notes and the transcripts' presence are read;
    // the records are the ones the room reads: the open library's path, the selection, what the
    // player plays, the detail's scroll handle and the downloads under way.
    DetailRoom(Desktop& desktop, core::Store& store, const SettingsRecord& settings,
               const LibraryListsRecord& lists, const PlaybackRecord& playback,
               const FocusRecord& focus, const WorkersRecord& workers);
    DetailRoom(const DetailRoom&) = delete;
    DetailRoom& operator=(const DetailRoom&) = delete;

    const DetailState& state() const { return detail_; }

    // The tab strip: shows a tab (a transcript starts loading when the episode has one), or the
    // next tab the selected episode offers.
    void show_tab(DetailTab tab);
    void cycle_tab();

    // The shown episode's notes as parsed blocks, read before a frame when the shown episode or
    // its summary (which follows the notes) changes. The read runs on a worker's connection, never
    // on the window's: a frame waits a few milliseconds for it at most, and notes read later are
    // shown when they are in (a read can sleep on the library's locks or on the disk while other
    // connections write, for hundreds of milliseconds).
    void read_notes(const core::EpisodeListing& episode);
    std::shared_ptr<const DetailNotes> notes(const core::EpisodeListing& episode) const;

    // The poll's part: follows the selection and starts the loads it and the player call for;
    // whether the view changed. Then lets go of the transcripts beyond six that are neither
    // selected nor playing.
    bool poll_loads();
    void forget_old_transcripts();

    // ---- the detail pane ----
    // The pane of `episode` (none: a hint). `narrow`: the width left for the detail is small, so
    // the header stacks; `compact_window`: the window is narrow and the detail stands in place
    // of the main pane.
    ui::Element render_episode_detail(const std::optional<core::EpisodeListing>& episode,
                                      bool narrow, bool compact_window) const;
    // Its top bar (back to the list in a narrow window, the queue's moves) and its tab strip.
    ui::Element render_detail_top_bar(const std::optional<core::EpisodeListing>& episode,
                                      bool compact_window) const;
    ui::Element render_detail_tab_strip(const std::string& episode_id,
                                        const std::vector<DetailTab>& tabs,
                                        DetailTab current) const;
    ui::Element render_detail_header(const core::EpisodeListing& episode, bool narrow) const;
    // The header's buttons, which act on the selected episode (the one shown).
    ui::Element render_detail_actions(const core::EpisodeListing& episode, bool played,
                                      bool in_progress) const;
    ui::Element render_detail_media(const core::EpisodeListing& episode, DetailTab tab) const;
    // The Chapters and Transcript tabs of the detail (the Notes tab is render_detail_media's own).
    ui::Element render_detail_chapters(const core::EpisodeListing& episode) const;
    ui::Element render_detail_transcript(const core::EpisodeListing& episode) const;

  private:
    // The tests put loads in as their workers leave them and deliver their answers.
    friend struct testing::TestSeam;

    // The chapters come from `database` (none: the open library's).
    void load_chapters(const std::string& episode_id,
                       std::optional<std::filesystem::path> database = std::nullopt);
    void load_transcript(const std::string& episode_id);
    // The workers' answers (their jobs' handlers).
    bool take_chapters_result(core::ChaptersResult result);
    bool take_transcript_result(core::TranscriptResult result);
    bool take_notes(const std::shared_ptr<DetailNotes>& notes);
    // Shows `notes` when they are of `episode` as the lists hold it now.
    bool show_notes_of(const std::shared_ptr<DetailNotes>& notes,
                       const std::optional<core::EpisodeListing>& episode);

    // Looks for the notes of the read under way a moment later, and again until they are in.
    void watch_notes_read();

    // The read of notes under way, shared with its worker.
    struct NotesRead;

    Desktop& desktop_;
    core::Store& store_;
    const SettingsRecord& settings_;
    const LibraryListsRecord& lists_;
    const PlaybackRecord& playback_;
    const FocusRecord& focus_;
    const WorkersRecord& workers_;
    DetailState detail_;
    std::shared_ptr<NotesRead> notes_read_;
    // The connection the notes' reads share, one read at a time.
    std::shared_ptr<ListReaderConnection> notes_reader_ = std::make_shared<ListReaderConnection>();
};

}  // namespace quillora::desktop
