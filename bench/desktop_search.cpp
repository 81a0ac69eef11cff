// Search as you type into a library of 50,000 episodes: a 12-character query typed at 10
// keystrokes a second into the search field. Each keystroke is timed on the UI thread from the
// key press to the painted frame of the field and the results (the library search, the row model
// and the render, layout and paint); the directory searches it schedules go to a loopback port
// where nothing listens. Reported: the worst and the mean keystroke, in milliseconds, and the
// first keystroke after the start, with every row of the library still waiting for the search
// index, as while the start's worker writes it (search never writes it; target: 16 ms);
// beside the worst and the first, the UI thread's processor time of that keystroke, which tells
// the work of a keystroke from the time it waited for a processor on a busy machine.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../desktop/src/search/search_room.hpp"
#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"

using namespace quillora;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The processor time of the calling thread, in milliseconds.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// The search field above the search results, as the main pane shows them.
class SearchView : public ui::View {
  public:
    std::shared_ptr<desktop::Desktop> desktop;
    ui::Element render(ui::Window& window) override {
        desktop::Desktop& d = *desktop;
        return ui::div()
            .size_full()
            .flex_col()
            .child(ui::div().p(8).child(d.focus_state().search_input()->render(window)))
            .child(ui::div().flex_1().min_h_0().child(
                d.search_palette().search() ? d.search_room().render_results() : ui::div()));
    }
};

void BM_TypeQueryIntoLargeLibrary(benchmark::State& state) {
    const fs::path dir = bench::fresh_library_dir("search-", true);
    ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    const fs::path database = dir / "quillora.sqlite";
    bench::fill_start_library(database);

    auto view = std::make_shared<SearchView>();
    ui::TestWindow window(view, {1000, 800}, 1, std::make_shared<desktop::IconAssets>());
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
    (void)d.reload();
    window.draw();

    const std::string query = "episode titl";
    // The first search after the start, with every row still waiting for the search index:
    // timed once on its own, outside the keystrokes.
    d.focus_state().search_input()->focus_handle().focus(window.window());
    window.draw();
    const double cold_cpu_started = thread_cpu_ms();
    const auto cold_started = std::chrono::steady_clock::now();
    window.type_text(query.substr(0, 1));
    window.draw();
    benchmark::DoNotOptimize(window.paint());
    const double cold_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_started)
            .count();
    const double cold_cpu_ms = thread_cpu_ms() - cold_cpu_started;
    // The frame is painted into one picture kept between keystrokes, as the window paints into
    // its backing store.
    ui::Snapshot surface = window.paint();
    double worst_ms = 0;
    double worst_cpu_ms = 0;
    double total_ms = 0;
    std::size_t keystrokes = 0;
    for (auto _ : state) {
        d.focus_state().search_input()->set_text("");
        window.advance_clock(5s);
        d.focus_state().search_input()->focus_handle().focus(window.window());
        window.draw();
        double typed_ms = 0;
        for (const char c : query) {
            const double cpu_started = thread_cpu_ms();
            const auto started = std::chrono::steady_clock::now();
            window.type_text(std::string(1, c));
            window.draw();
            window.paint(surface);
            benchmark::DoNotOptimize(surface);
            const double ms = std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
            const double cpu_ms = thread_cpu_ms() - cpu_started;
            if (std::getenv("QUILLORA_BENCH_VERBOSE")) {
                std::fprintf(stderr, "key %c: %.1f ms (processor %.1f ms)\n", c, ms, cpu_ms);
            }
            worst_ms = std::max(worst_ms, ms);
            worst_cpu_ms = std::max(worst_cpu_ms, cpu_ms);
            typed_ms += ms;
            total_ms += ms;
            keystrokes += 1;
            // The next key comes 100 ms later; the poll and the debounce run meanwhile.
            window.advance_clock(100ms);
            d.poll_workers();
        }
        state.SetIterationTime(typed_ms / 1000.0);
    }
    state.counters["cold_first_keystroke_ms"] = cold_ms;
    state.counters["cold_first_keystroke_cpu_ms"] = cold_cpu_ms;
    state.counters["worst_keystroke_ms"] = worst_ms;
    state.counters["worst_keystroke_cpu_ms"] = worst_cpu_ms;
    state.counters["mean_keystroke_ms"] =
        keystrokes ? total_ms / static_cast<double>(keystrokes) : 0;
    state.counters["hits"] =
        d.search_palette().search()
            ? static_cast<double>(d.search_palette().search()->library_hits.size())
            : 0;
    view->desktop.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_TypeQueryIntoLargeLibrary)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace
