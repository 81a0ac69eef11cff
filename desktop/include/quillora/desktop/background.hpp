#pragma once

// The parts of the root view's state that background work fills in: the show preview being
// loaded, the directory browse chart, and the episode detail's chapters and transcripts. Each is
// changed by the view that asks for the work and by the worker result poll that applies the
// answer; an answer carries the generation of its request, so that one the view no longer waits
// for is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "quillora/core/content_workers.hpp"
#include "quillora/core/directory/charts.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/preview.hpp"

namespace quillora::desktop {

// The show preview page: a feed looked at before subscribing.
struct ShowPreview {
    // Keyboard or mouse selection in the episode list.
    std::optional<std::size_t> selected;
    std::string feed_url;
    std::string title;
    std::string author;
    std::optional<feed::FeedPreview> loaded;
    // The parsed feed, kept so that subscribing imports it without fetching it again.
    std::optional<feed::FeedDocument> fetched;
    std::optional<std::string> error;
    // What went wrong in the words a refresh of the feed would use; empty where the failure
    // has no kind (the worker could not start).
    std::string error_sentence;
    std::uint64_t generation = 0;
    bool loading = true;
    // Every episode is listed instead of the newest ten.
    bool show_all = false;
};

// What subscribing from a preview does once the feed is in the library.
enum class PreviewMode : std::uint8_t { SubscribeOnly = 0, Play = 1, Queue = 2 };

// The one intent to subscribe to a previewed feed and then play or queue one of its episodes,
// kept until the feed's import produces the subscription. Episodes are matched by their
// enclosure address, since a preview episode has no library id yet.
struct PendingPreviewAction {
    std::string feed_url;
    std::optional<std::string> enclosure_url;
    PreviewMode mode = PreviewMode::SubscribeOnly;

    bool operator==(const PendingPreviewAction&) const = default;
};

namespace testing {
struct TestSeam;
}  // namespace testing

// The Browse view: a genre path, its chart and the selected item (the category chips first,
// then the chart's shows; 19 is the first show below the 19 top-level categories). The search
// room (src/search) changes it through the writers below, with the poll that applies a chart.
class BrowseState {
  public:
    const std::vector<std::uint32_t>& genre_path() const { return genre_path_; }
    std::size_t selected() const { return selected_; }
    const std::vector<core::directory::ChartShow>& shows() const { return shows_; }
    const std::optional<std::string>& error() const { return error_; }
    // The last load failed because the directory could not be reached at all (no connection,
    // no name resolution, no answer in time): nothing the person did wrong.
    bool unreachable() const { return error_ && unreachable_; }
    // The number of the newest chart load; an answer with another one is dropped.
    std::uint64_t generation() const { return generation_; }
    bool loading() const { return loading_; }

    // Starts a chart load in place of the shown chart; returns its number.
    std::uint64_t start_load() {
        generation_ += 1;
        loading_ = true;
        shows_.clear();
        error_.reset();
        return generation_;
    }
    // The answer of the newest load: its shows, or why it failed.
    void chart_loaded(std::vector<core::directory::ChartShow> shows) {
        loading_ = false;
        shows_ = std::move(shows);
        error_.reset();
    }
    void load_failed(std::string error, bool unreachable = false) {
        loading_ = false;
        shows_.clear();
        error_ = std::move(error);
        unreachable_ = unreachable;
    }
    // Forgets the chart and any answer still under way, as for another country.
    void drop_chart() {
        generation_ += 1;
        loading_ = false;
        shows_.clear();
        error_.reset();
    }
    // Descends into a genre, or goes up to its parent.
    void enter_genre(std::uint32_t genre_id) { genre_path_.push_back(genre_id); }
    void leave_genre() {
        if (!genre_path_.empty()) genre_path_.pop_back();
    }
    void select(std::size_t index) { selected_ = index; }

  private:
    // The tests set up a chart as the poll would leave it.
    friend struct testing::TestSeam;

    std::vector<std::uint32_t> genre_path_;
    std::size_t selected_ = 19;
    std::vector<core::directory::ChartShow> shows_;
    std::optional<std::string> error_;
    bool unreachable_ = false;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
};

enum class DetailTab : std::uint8_t { Notes, Chapters, Transcript };

struct DetailNotes;

// The chapters of one episode: being loaded, loaded, or failed with the error text.
struct ChaptersState {
    enum class Kind : std::uint8_t { Loading, Loaded, Failed };
    Kind kind = Kind::Loading;
    std::vector<core::chapters::Chapter> chapters;
    std::string error;

    bool operator==(const ChaptersState&) const = default;
};

namespace testing {
struct TestSeam;
}  // namespace testing

// The episode detail's loads and what it shows: the tab, the chapters and transcripts of the
// episodes loaded or loading (a transcript entry without a result is still loading), which
// episodes have a transcript, the selection as the poll last saw it, and the shown episode's
// notes. The detail room (src/detail) and its loads (src/root/detail_prefetch.cpp) change it
// through the functions below.
class DetailState {
  public:
    using Clock = std::chrono::steady_clock;

    DetailTab tab() const { return tab_; }
    const std::map<std::string, ChaptersState>& chapters() const { return chapters_; }
    const std::map<std::string, std::optional<core::TranscriptResult>>& transcripts() const {
        return transcripts_;
    }
    const std::map<std::string, bool>& transcript_available() const {
        return transcript_available_;
    }
    const std::optional<std::string>& settled_selection() const { return settled_selection_; }
    Clock::time_point selection_changed_at() const { return selection_changed_at_; }
    const std::shared_ptr<const DetailNotes>& shown_notes() const { return shown_notes_; }

    void show_tab(DetailTab tab) { tab_ = tab; }

    // Marks an episode's chapters as loading; false when they are loaded or loading already.
    bool begin_chapters(const std::string& episode_id) {
        return chapters_.try_emplace(episode_id).second;
    }
    void finish_chapters(const std::string& episode_id, ChaptersState state) {
        chapters_[episode_id] = std::move(state);
    }

    // Marks an episode's transcript as loading; false when it is loaded or loading already.
    bool begin_transcript(const std::string& episode_id) {
        return transcripts_.try_emplace(episode_id).second;
    }
    void finish_transcript(const std::string& episode_id, core::TranscriptResult result) {
        transcripts_[episode_id] = std::move(result);
    }
    // Lets go of a loaded transcript, to be read again when it shows.
    void drop_transcript(const std::string& episode_id) { transcripts_.erase(episode_id); }
    void note_transcript_available(const std::string& episode_id, bool available) {
        transcript_available_[episode_id] = available;
    }

    // Follows the selection: when it changed, it is remembered with the time of the change (a
    // selection of nothing keeps the time before).
    void follow_selection(const std::optional<std::string>& selection, Clock::time_point now) {
        if (selection == settled_selection_) return;
        settled_selection_ = selection;
        if (selection) selection_changed_at_ = now;
    }

    // The number of the next notes reading of this window.
    std::uint64_t next_note_reading() { return ++note_readings_; }
    void show_notes(std::shared_ptr<const DetailNotes> notes) { shown_notes_ = std::move(notes); }

  private:
    // The tests' stand-in for worker results (desktop/tests/test_seam.hpp).
    friend struct testing::TestSeam;

    DetailTab tab_ = DetailTab::Notes;
    std::map<std::string, ChaptersState> chapters_;
    std::map<std::string, std::optional<core::TranscriptResult>> transcripts_;
    std::map<std::string, bool> transcript_available_;
    // The selection as the poll last saw it, and when it last changed: the loads of a selected
    // episode wait until it has rested.
    std::optional<std::string> settled_selection_;
    Clock::time_point selection_changed_at_{};

    // The shown episode's notes as parsed blocks, read from the store before a frame when the
    // shown episode or its summary (which follows the notes) changes.
    std::shared_ptr<const DetailNotes> shown_notes_;
    // How many times this window has read notes: each reading is numbered, so that the pane
    // measures its rows anew for another.
    std::uint64_t note_readings_ = 0;
};

}  // namespace quillora::desktop
