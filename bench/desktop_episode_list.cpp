// The main window on a library of 500 shows, one of them with 10,000 episodes (the others have
// 20 each), headless at 1,220 x 800:
// - BM_MainWindowFrameWithLargeShowOpen: one frame (render, layout and paint) of the whole window
//   with the large show open and the sidebar listing the 500 shows. Target: under 8 ms.
// - BM_EpisodeListFrame: the same frame's episode list alone, in a window of the list column's
//   width: the rows in view with their artwork, marks, badges and buttons.
// - BM_OpenLargeShow: opening the large show from the sources grid, up to its first frame.
//   Target: under 50 ms.
// Each reports its 95th percentile in "p95_ms".

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../desktop/src/library/library_room.hpp"
#include "../desktop/src/library/library_view.hpp"
#include "desktop_library.hpp"
#include "desktop_reload.hpp"
#include "desktop_start_state.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"
#include "test_seam.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;

namespace {

constexpr int kShows = 500;
constexpr int kLargeShowEpisodes = 10'000;
constexpr int kOtherShowEpisodes = 20;
// Must name the show that fill_library numbers 0, the one given the large episode count.
const std::string kLargeShow = "show-0";

// Opening the store first leaves a file with its tables for the second connection, which may not
// create one. All rows then go in under a single transaction. The library ends with 10,000 + 499 *
// 20 = 19,980 episodes.
void fill_library(const fs::path& path) {
    checked(core::Store::open(path));
    auto db = checked(core::sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE));
    auto transaction =
        checked(core::sqlite::Transaction::begin(db, core::sqlite::TransactionMode::Immediate));
    auto show = checked(db.prepare(
        "INSERT INTO subscriptions (id, feed_url, title, created_at, description, author) "
        "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z', 'About the show', 'Someone')"));
    // Nine values fill ten columns, as the first serves for both the id and the publisher's id.
    // The order of the values in bind_all has to follow these numbers.
    auto episode = checked(
        db.prepare("INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
                   "published_at, duration_ms, show_notes, summary, notes_text) VALUES (?1, ?2, "
                   "?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    // Used three times for each episode: wrapped in a paragraph as the show notes, cut to 160
    // characters for the summary, and whole as the plain text.
    const std::string notes(600, 'n');
    // Runs on across shows, since episode ids must be unique in the whole library: the large show
    // has 0 to 9,999 and the next show starts at 10,000.
    int next = 0;
    for (int s = 0; s < kShows; ++s) {
        const std::string show_id = "show-" + std::to_string(s);
        checked(show.bind_all(show_id, "https://feeds.example.com/" + show_id,
                              "Show number " + std::to_string(s) + " with a longer name"));
        checked(show.run());
        const int count = s == 0 ? kLargeShowEpisodes : kOtherShowEpisodes;
        for (int e = 0; e < count; ++e, ++next) {
            const std::string id = "episode-" + std::to_string(next);
            char published[32];
            // The year changes with each episode, so insertion order is not date order and the
            // list has real sorting to do. Episode 9,999 of the large show gets year 10 + 15,
            // month 4 and day 4: 2025-04-04.
            std::snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + e % 16,
                          1 + e % 12, 1 + e % 28);
            // Durations grow by a second per episode, from 30 minutes to 11,799,000 ms, about 3
            // hours 17 minutes.
            checked(episode.bind_all(
                id, show_id, "Episode title " + id + " about something worth hearing",
                "https://media.example.com/" + id + ".mp3", std::string(published),
                static_cast<std::int64_t>(1'800'000 + e * 1000), "<p>" + notes + "</p>",
                "A summary of " + id +
                    " that runs over two lines in the row: " + notes.substr(0, 160),
                notes));
            checked(episode.run());
        }
    }
    // Marks are spread by rowid, which counts from 1 in insertion order, so the large show holds
    // rows 1 to 10,000: 1,428 of them get a checkpoint, 20 are queued and 34 saved. The checkpoint
    // at 10 minutes lies inside even the shortest episode. The rowid also gives queue entries
    // distinct ids and positions.
    checked(db.execute_batch(
        "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms) "
        "SELECT id, 'bench', 600000 FROM episodes WHERE rowid % 7 = 0;"
        "INSERT INTO queue_entries (id, episode_id, position) "
        "SELECT 'q-' || rowid, id, rowid FROM episodes WHERE rowid % 500 = 1;"
        "INSERT INTO saved_episodes (episode_id) SELECT id FROM episodes WHERE rowid % 300 = 2;"));
    checked(transaction.commit());
}

// All three benchmarks share this library: the first call fills it, later ones only return its
// path. It is removed when the process exits, through a static path because the handler cannot
// capture one.
const fs::path& library() {
    static const fs::path database = [] {
        const fs::path dir = bench::fresh_library_dir("list-");
        fill_library(dir / "quillora.sqlite");
        static const fs::path made = dir;
        std::atexit([] { fs::remove_all(made); });
        ui::ensure_application();
        return dir / "quillora.sqlite";
    }();
    return database;
}

// The episode list of the open view alone, as the main pane lays it out.
class EpisodeListView : public ui::View {
  public:
    // The list asks the callback only for the rows from first up to last, so a frame's cost
    // follows what is in view and not the 10,000 rows. It scrolls by the desktop's own handle, the
    // one that BM_EpisodeListFrame moves.
    ui::Element render(ui::Window&) override {
        desktop::Desktop& d = *desktop;
        return ui::div()
            .size_full()
            .bg(d.settings_state().theme().background)
            .text_color(d.settings_state().theme().foreground)
            .font_family(d.settings_state().theme().font_family)
            .text_size(13.5f)
            .child(ui::uniform_list("episode-list", d.library_lists().rows().size(), 118,
                                    [&d](std::size_t first, std::size_t last) {
                                        return d.library_view().render_episode_list_items(first,
                                                                                          last);
                                    })
                       .track_scroll(d.focus_state().episode_list_scroll())
                       .size_full());
    }
    // Empty until open_desktop returns, and render dereferences it, so the window must not be
    // drawn before it is set.
    std::shared_ptr<desktop::Desktop> desktop;
};

// A root view on the library, listed, with the large show open and the keyboard on its list.
std::shared_ptr<desktop::Desktop> open_desktop(ui::TestWindow& window) {
    // The window has to exist already, as the desktop is created with it; callers therefore make
    // the view, then the window, and store the result in the view.
    auto d = desktop::Desktop::create(bench::desktop_start_state(library()), window.window());
    // Waits for the lists, as the library is read by then and the show to open can be found in
    // them.
    bench::reload_and_wait(*d);
    d->library_room().open_view(desktop::View::Sources, kLargeShow);
    (*d).library_room().show_current_episodes(false);
    // Comes after both the show and the episode filter are set, so the rows reflect the two
    // together.
    d->library_room().rebuild_rows();
    d->shell_room().give_keyboard_to(desktop::Pane::List);
    return d;
}

void BM_MainWindowFrameWithLargeShowOpen(benchmark::State& state) {
    auto view = std::make_shared<desktop::DesktopView>();
    ui::TestWindow window(view, {1220, 800}, 1.0f, std::make_shared<desktop::IconAssets>());
    view->desktop = open_desktop(window);
    // An untimed first frame, so that one-time work does not count as a sample.
    window.draw();
    bench::WallTimes times;
    for (auto _ : state) {
        times.time([&] {
            // Nothing else changes between iterations; the notification stands for the change that
            // a frame answers.
            view->desktop->notify();
            window.draw();
            auto frame = window.paint();
            benchmark::DoNotOptimize(frame);
        });
    }
    // The benchmark's own time is an average, which would hide slow frames. Of the 200 samples
    // about ten lie above this figure.
    state.counters["p95_ms"] = times.p95();
    state.counters["rows"] = static_cast<double>(view->desktop->library_lists().rows().size());
    state.counters["shows"] =
        static_cast<double>(view->desktop->library_lists().subscriptions().size());
    // Released before the window, which as the later local would otherwise be destroyed while the
    // desktop still exists.
    view->desktop.reset();
}
BENCHMARK(BM_MainWindowFrameWithLargeShowOpen)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_EpisodeListFrame(benchmark::State& state) {
    auto view = std::make_shared<EpisodeListView>();
    ui::TestWindow window(view, {380, 800}, 1.0f, std::make_shared<desktop::IconAssets>());
    view->desktop = open_desktop(window);
    // Half way down, with a row selected, as after some scrolling.
    view->desktop->focus_state().episode_list_scroll().scroll_to_item(5'000,
                                                                      ui::ScrollStrategy::Top);
    (*view->desktop).library_room().select_episode(view->desktop->library_lists().rows()[5'002].id);
    // The selected row 5,002 is two below the row scrolled to the top, so its highlight is part of
    // the frame. This untimed draw also settles the scroll position before measuring.
    window.draw();
    bench::WallTimes times;
    for (auto _ : state) {
        times.time([&] {
            view->desktop->notify();
            window.draw();
            auto frame = window.paint();
            benchmark::DoNotOptimize(frame);
        });
    }
    state.counters["p95_ms"] = times.p95();
    view->desktop.reset();
}
BENCHMARK(BM_EpisodeListFrame)->Unit(benchmark::kMillisecond)->Iterations(200);

// The show is already open after open_desktop, so each iteration first goes back to the grid;
// otherwise the timed call would open what is already shown.
void BM_OpenLargeShow(benchmark::State& state) {
    auto view = std::make_shared<desktop::DesktopView>();
    ui::TestWindow window(view, {1220, 800}, 1.0f, std::make_shared<desktop::IconAssets>());
    view->desktop = open_desktop(window);
    desktop::Desktop& d = *view->desktop;
    bench::WallTimes times;
    for (auto _ : state) {
        state.PauseTiming();
        // No show given means the grid of sources. It is drawn while timing is paused, so the
        // sample holds only the change from grid to list.
        d.library_room().open_view(desktop::View::Sources, std::nullopt);
        window.draw();
        state.ResumeTiming();
        // Opening, layout and painting are one sample, since the target is for the first frame the
        // user sees and not for the call alone.
        times.time([&] {
            d.library_room().open_view(desktop::View::Sources, kLargeShow);
            window.draw();
            auto frame = window.paint();
            benchmark::DoNotOptimize(frame);
        });
    }
    state.counters["p95_ms"] = times.p95();
    // Read after the last iteration has opened the large show again, so it counts that show's rows
    // and not the grid.
    state.counters["rows"] = static_cast<double>(d.library_lists().rows().size());
    view->desktop.reset();
}
BENCHMARK(BM_OpenLargeShow)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace
