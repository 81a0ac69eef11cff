// The episode detail of an episode with 1 MB of show notes and a 10,000-line transcript, in the
// headless window (1,220 x 800):
// - opening it: the selection changes to the episode, then frames are laid out and painted up to
//   the first that shows its notes (read from the library and parsed on a worker). Target: under
//   50 ms.
// - scrolling its transcript: one wheel turn over the detail, then one frame. Target: under 8 ms.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "../desktop/src/detail/detail_room.hpp"
#include "../desktop/src/detail/detail_views.hpp"
#include "../desktop/src/library/library_room.hpp"
#include "desktop_library.hpp"
#include "desktop_reload.hpp"
#include "desktop_start_state.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"
#include "test_seam.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;

namespace {

constexpr std::size_t kNotesBytes = 1 << 20;
constexpr int kTranscriptLines = 10'000;

std::string large_notes() {
    std::string notes;
    for (int i = 0; notes.size() < kNotesBytes; ++i) {
        notes += fmt::format(
            "<p>Part {} of the conversation: at {}:{:02} the guest explains how the tides shape "
            "the coast, see <a href=\"https://example.com/notes/{}\">the notes for part {}</a> "
            "and the map of the bay that the listeners sent in after the last episode.</p>",
            i, (i / 60) % 60, i % 60, i, i);
        if (i % 10 == 0) notes += "<ul><li>A list item with 1:02:03</li><li>Another one</li></ul>";
    }
    return notes;
}

struct Library {
    fs::path database;
    std::string episode_id;
};

const Library& library() {
    static const Library made = [] {
        const fs::path dir = bench::fresh_library_dir("detail-");
        Library library{dir / "quillora.sqlite", {}};
        auto store = checked(core::Store::open(library.database));
        feed::FeedDocument document;
        document.title = "The long show";
        feed::FeedEpisode episode;
        episode.publisher_id = "long";
        episode.title = "The long episode";
        episode.enclosure_url = "https://media.example.com/long.mp3";
        episode.published_at = "2026-01-01T00:00:00Z";
        episode.duration_ms = 4 * 3'600'000;
        episode.show_notes = large_notes();
        document.episodes.push_back(std::move(episode));
        const std::string show =
            checked(store.import_feed("https://feeds.example.com/long", document));
        for (const auto& listed : checked(store.episode_listing())) {
            if (listed.subscription_id == show) library.episode_id = listed.id;
        }
        static const fs::path remove = dir;
        std::atexit([] { fs::remove_all(remove); });
        ui::ensure_application();
        return library;
    }();
    return made;
}

core::TranscriptResult long_transcript(const std::string& episode_id) {
    core::TranscriptResult result;
    result.episode_id = episode_id;
    result.format = core::transcripts::TranscriptFormat::WebVtt;
    result.language = "en";
    std::vector<core::transcripts::TranscriptParagraph> rows;
    rows.reserve(kTranscriptLines);
    for (int i = 0; i < kTranscriptLines; ++i) {
        rows.push_back({static_cast<std::int64_t>(i) * 1'400,
                        i % 7 == 0 ? std::optional<std::string>("Host") : std::nullopt,
                        fmt::format("Line {} of the transcript, where the speaker goes on about "
                                    "the weather and the sea.",
                                    i)});
    }
    result.content = std::move(rows);
    return result;
}

struct Window {
    Window()
        : view(std::make_shared<desktop::DesktopView>()),
          window(view, {1220, 800}, 1.0f, std::make_shared<desktop::IconAssets>()) {
        view->desktop = desktop::Desktop::create(bench::desktop_start_state(library().database),
                                                 window.window());
        desktop::Desktop& d = *view->desktop;
        bench::reload_and_wait(d);
        d.library_room().open_view(desktop::View::Sources,
                                   d.library_lists().subscriptions().front().id);
        d.library_room().show_current_episodes(false);
        d.library_room().rebuild_rows();
        window.draw();
    }
    ~Window() { view->desktop.reset(); }

    std::shared_ptr<desktop::DesktopView> view;
    ui::TestWindow window;
};

// Each iteration: nothing selected (untimed), then the episode selected, up to the first frame
// that shows its notes.
// `forget_notes`: the notes are read and split again, as for an episode not shown before.
void time_opening(benchmark::State& state, Window& w, const std::string& id, bool forget_notes) {
    desktop::Desktop& d = *w.view->desktop;
    for (auto _ : state) {
        state.PauseTiming();
        d.library_room().select_episode(std::nullopt);
        if (forget_notes) desktop::testing::TestSeam::forget_shown_notes(d);
        d.notify();
        w.window.draw();
        state.ResumeTiming();
        d.library_room().select_episode(id);
        d.notify();
        w.window.draw();
        // The notes are read on a worker: a frame that went without them is followed by the one
        // that shows them.
        while (!d.detail().shown_notes() || d.detail().shown_notes()->episode_id != id) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            d.poll_workers();
            d.notify();
            w.window.draw();
        }
        auto frame = w.window.paint();
        benchmark::DoNotOptimize(frame);
    }
}

void BM_OpenDetailWithLargeNotes(benchmark::State& state) {
    Window w;
    time_opening(state, w, library().episode_id, true);
}
BENCHMARK(BM_OpenDetailWithLargeNotes)->Unit(benchmark::kMillisecond);

void BM_OpenDetailOnItsTranscript(benchmark::State& state) {
    Window w;
    desktop::Desktop& d = *w.view->desktop;
    const std::string id = library().episode_id;
    desktop::testing::TestSeam::mark_transcript_available(d, id);
    desktop::testing::TestSeam::put_transcript(d, id, long_transcript(id));
    d.detail_room().show_tab(desktop::DetailTab::Transcript);
    time_opening(state, w, id, false);
}
BENCHMARK(BM_OpenDetailOnItsTranscript)->Unit(benchmark::kMillisecond);

void BM_ScrollTranscript(benchmark::State& state) {
    Window w;
    desktop::Desktop& d = *w.view->desktop;
    const std::string id = library().episode_id;
    desktop::testing::TestSeam::mark_transcript_available(d, id);
    desktop::testing::TestSeam::put_transcript(d, id, long_transcript(id));
    d.detail_room().show_tab(desktop::DetailTab::Transcript);
    d.library_room().select_episode(id);
    d.notify();
    w.window.draw();
    const ui::Element* pane = w.window.frame().find("episode-detail");
    const ui::Point over{pane->bounds().x + pane->bounds().width - 40, 400};
    int turns = 0;
    for (auto _ : state) {
        // Down the transcript for a while, then back up, so every frame moves.
        w.window.scroll_wheel(over, (turns++ / 200) % 2 == 0 ? -120.0f : 120.0f);
        w.window.draw();
        auto frame = w.window.paint();
        benchmark::DoNotOptimize(frame);
    }
    state.counters["offset"] = -d.focus_state().detail_scroll().offset().y;
}
BENCHMARK(BM_ScrollTranscript)->Unit(benchmark::kMillisecond);

}  // namespace
