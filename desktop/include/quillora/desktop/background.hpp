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

// The Browse view: a genre path, its chart and the selected item (the category chips first,
// then the chart's shows; 19 is the first show below the 19 top-level categories).
struct BrowseState {
    std::vector<std::uint32_t> genre_path;
    std::size_t selected = 19;
    std::vector<core::directory::ChartShow> shows;
    std::optional<std::string> error;
    std::uint64_t generation = 0;
    bool loading = false;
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

// The episode detail's loads. A transcript entry without a result is still loading.
struct DetailState {
    using Clock = std::chrono::steady_clock;

    DetailTab tab = DetailTab::Notes;
    std::map<std::string, ChaptersState> chapters;
    std::map<std::string, std::optional<core::TranscriptResult>> transcripts;
    std::map<std::string, bool> transcript_available;
    // The selection as the poll last saw it, and when it last changed: the loads of a selected
    // episode wait until it has rested.
    std::optional<std::string> settled_selection;
    Clock::time_point selection_changed_at{};

    // The shown episode's notes as parsed blocks, read from the store before a frame when the
    // shown episode or its summary (which follows the notes) changes.
    std::shared_ptr<const DetailNotes> shown_notes;
    // How many times this window has read notes: each reading is numbered, so that the pane
    // measures its rows anew for another.
    std::uint64_t note_readings = 0;
};

}  // namespace quillora::desktop
