// Search as you type into a library of 50,000 episodes: a 12-character query typed at 10
// keystrokes a second into the sidebar's search field of the whole window, its lists drawn first
// as at a start. Each keystroke is timed on the UI thread from the key press to the painted frame
// of the window with the results in its main pane (the library search, the row model and the
// render, layout and paint); the directory searches it schedules go to a loopback port where
// nothing listens. Reported, in milliseconds: the worst and the mean keystroke; the first one
// after the start (with the rows still waiting for the search index then); and the first one
// after every episode was left waiting for the index, as a refresh's imports leave them until
// their index is written (search never writes it). Target: every keystroke within 16 ms. Beside
// the worst and the first ones, the UI thread's processor time of that keystroke, which tells
// the work of a keystroke from the time it waited for a processor on a busy machine.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../desktop/src/library/library_room.hpp"
#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/desktop/app_menus.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/desktop/search_record.hpp"
#include "quillora/ui/test_window.hpp"

using namespace quillora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How many episodes wait for the search index in the library at `database`; -1 when it cannot be
// read.
double rows_waiting_for_index(const fs::path& database) {
    auto db = core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READONLY);
    if (!db) return -1;
    auto count = db->prepare("SELECT count(*) FROM episode_search_fresh");
    if (!count || !count->step().value_or(false)) return -1;
    return static_cast<double>(count->get<std::int64_t>(0).value_or(-1));
}

// Marks every episode of the library at `database` as waiting for the search index.
void mark_every_row_waiting(const fs::path& database) {
    auto db = core::sqlite::Connection::open(database.native(), SQLITE_OPEN_READWRITE);
    if (!db || !db->set_busy_timeout(10'000) ||
        !db->execute_batch("INSERT OR IGNORE INTO episode_search_fresh (episode_rowid) "
                           "SELECT rowid FROM episodes")) {
        std::fprintf(stderr, "could not mark the episodes as waiting for the search index\n");
        std::exit(1);
    }
}

// The processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

void BM_TypeQueryIntoLargeLibrary(benchmark::State& state) {
    const fs::path dir = bench::fresh_library_dir("search-", true);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const fs::path database = dir / "quillora.sqlite";
    bench::fill_start_library(database);

    auto view = std::make_shared<desktop::DesktopView>();
    ui::TestWindow window(view, {1220, 800}, 1, std::make_shared<desktop::IconAssets>());
    if (!desktop::install_menus_and_bindings(window.platform())) {
        state.SkipWithError("key bindings");
        return;
    }
    desktop::DesktopEnvironment environment;
    environment.start_player =
        [](const fs::path&, std::shared_ptr<player::SyncGate>) -> base::Result<player::Player> {
        return base::Error("no audio in this benchmark");
    };
    environment.directory_url = "http://127.0.0.1:9";
    view->desktop = desktop::Desktop::create(bench::desktop_start_state(database), window.window(),
                                             std::move(environment));
    desktop::Desktop& d = *view->desktop;
    // The start's lists in view, drawn, as a person sees them before typing.
    (void)d.library_room().reload();
    while (d.library_room().reload_pending()) {
        d.library_room().poll_reload_results();
        std::this_thread::sleep_for(5ms);
    }
    window.draw();
    benchmark::DoNotOptimize(window.paint());

    // One keystroke, timed from the key press to the painted frame: elapsed and processor time.
    // The frame is painted into one picture kept between keystrokes, as the window paints into
    // its backing store.
    ui::Snapshot surface = window.paint();
    struct Timed {
        double ms = 0;
        double cpu_ms = 0;
    };
    const auto keystroke = [&](char c) {
        const double cpu_started = thread_cpu_ms();
        const auto started = std::chrono::steady_clock::now();
        window.type_text(std::string(1, c));
        window.draw();
        window.paint(surface);
        benchmark::DoNotOptimize(surface);
        const Timed timed{
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
                .count(),
            thread_cpu_ms() - cpu_started};
        if (std::getenv("QUILLORA_BENCH_VERBOSE")) {
            std::fprintf(stderr, "key %c: %.1f ms (processor %.1f ms)\n", c, timed.ms,
                         timed.cpu_ms);
        }
        return timed;
    };
    const auto start_typing = [&] {
        d.focus_state().search_input()->set_text("");
        window.advance_clock(5s);
        d.focus_state().search_input()->focus_handle().focus(window.window());
        window.draw();
    };

    const std::string query = "episode titl";
    // The first search after the start, however far the start's worker has written the search
    // index by then: timed once on its own, outside the keystrokes.
    const double waiting_at_start = rows_waiting_for_index(database);
    start_typing();
    const Timed first = keystroke(query[0]);

    double worst_ms = 0;
    double worst_cpu_ms = 0;
    double total_ms = 0;
    std::size_t keystrokes = 0;
    for (auto _ : state) {
        start_typing();
        double typed_ms = 0;
        for (const char c : query) {
            const Timed timed = keystroke(c);
            worst_ms = std::max(worst_ms, timed.ms);
            worst_cpu_ms = std::max(worst_cpu_ms, timed.cpu_ms);
            typed_ms += timed.ms;
            total_ms += timed.ms;
            keystrokes += 1;
            // The next key comes 100 ms later; the poll and the debounce run meanwhile.
            window.advance_clock(100ms);
            d.poll_workers();
        }
        state.SetIterationTime(typed_ms / 1000.0);
    }
    // The hits of the whole query.
    state.counters["hits"] =
        d.search_palette().search()
            ? static_cast<double>(d.search_palette().search()->library_hits.size())
            : 0;

    // The first search after a refresh that left every episode waiting for the search index (as
    // a refresh's imports do until their index is written).
    mark_every_row_waiting(database);
    const double waiting_after_refresh = rows_waiting_for_index(database);
    start_typing();
    const Timed after_refresh = keystroke(query[0]);

    state.counters["first_keystroke_ms"] = first.ms;
    state.counters["first_keystroke_cpu_ms"] = first.cpu_ms;
    state.counters["rows_waiting_at_first_keystroke"] = waiting_at_start;
    state.counters["keystroke_with_rows_waiting_ms"] = after_refresh.ms;
    state.counters["keystroke_with_rows_waiting_cpu_ms"] = after_refresh.cpu_ms;
    state.counters["rows_waiting"] = waiting_after_refresh;
    state.counters["worst_keystroke_ms"] = worst_ms;
    state.counters["worst_keystroke_cpu_ms"] = worst_cpu_ms;
    state.counters["mean_keystroke_ms"] =
        keystrokes ? total_ms / static_cast<double>(keystrokes) : 0;
    view->desktop.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_TypeQueryIntoLargeLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
