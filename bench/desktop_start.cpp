// The application's cold start on a library of 50,000 episodes, and on the large one of 60,000
// without and with every show's cover cached (see desktop_library.hpp): from the open store to the
// first painted frame of the main window, headless at 1,220 x 800. Each run takes the lock, opens
// the store, resolves the theme, builds the root view (player on the null audio output, the reads
// of the library's lists started) and paints one frame, as the executable does after its process
// has started. Target: under 400 ms. The lists, read on a worker while the first frame shows, are
// timed apart: until they are in the view (lists_after_ms, target: under 300 ms), until every
// episode is in too (all_episodes_ms), and the longest turn of the UI thread that puts them there
// (apply_ms). The resident memory once they are in is reported as a counter, and the peak resident
// size from the start until then (peak_resident_MB, the largest of the runs; target: under 200 MB):
// a line whose peak is over its target fails, and says so. Each run begins once every thread the
// run before it started has ended (the library's rows, made without the search index, are written
// into it by a worker after the first start's lists are in), so that no run counts what an earlier
// one still holds.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../desktop/src/library/library_room.hpp"
#include "desktop_library.hpp"
#include "desktop_start_state.hpp"
#include "quillora/base/memory.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/library_check.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;

namespace {

// The libraries of the benchmark, as its argument names them.
enum class Library { StartUp = 0, Large = 1, LargeWithCovers = 2 };

const char* library_name(Library kind) {
    switch (kind) {
        case Library::StartUp:
            return "start-up";
        case Library::Large:
            return "large";
        case Library::LargeWithCovers:
            return "large, every cover cached,";
    }
    return "";
}

// A library made once in a directory of its own, removed when the program ends: the start-up
// library of 50,000 episodes, or the large one of 60,000 with notes of real feeds' length, without
// or with every show's cover cached.
fs::path make_library(Library kind) {
    static constexpr const char* kNames[] = {"start-", "start-large-", "start-covers-"};
    const fs::path dir = bench::fresh_library_dir(kNames[static_cast<int>(kind)]);
    if (kind != Library::StartUp) {
        std::optional<fs::path> covers;
        if (kind == Library::LargeWithCovers) covers = dir / ".cache" / "quillora" / "artwork";
        bench::fill_start_library(dir / "quillora.sqlite", bench::kLargeShows,
                                  bench::kLargeEpisodesPerShow, bench::kLargeNotesBytes, covers);
    } else {
        bench::fill_start_library(dir / "quillora.sqlite");
    }
    static std::vector<fs::path> made;
    if (made.empty())
        std::atexit([] {
            for (const fs::path& folder : made)
                fs::remove_all(folder);
        });
    made.push_back(dir);
    ui::ensure_application();
    return dir / "quillora.sqlite";
}

const fs::path& library(Library kind = Library::StartUp) {
    switch (kind) {
        case Library::Large: {
            static const fs::path database = make_library(kind);
            return database;
        }
        case Library::LargeWithCovers: {
            static const fs::path database = make_library(kind);
            return database;
        }
        case Library::StartUp:
            break;
    }
    static const fs::path database = make_library(Library::StartUp);
    return database;
}

constexpr double kPeakResidentTargetMB = 200;

// How many threads this process has.
std::size_t thread_count() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Waits until this process has no more threads than `threads` (at most five minutes).
void wait_for_threads_to_end(std::size_t threads) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (thread_count() > threads && std::chrono::steady_clock::now() < deadline)
        usleep(10000);
}

// Argument 0: the start-up library; 1: the large one; 2: the large one with every cover cached.
void BM_ColdStartToFirstFrame(benchmark::State& state) {
    const auto kind = static_cast<Library>(state.range(0));
    const fs::path& database = library(kind);
    auto assets = std::make_shared<desktop::IconAssets>();
    double peak_mb = 0;
    const std::size_t threads_before = thread_count();

    for (auto _ : state) {
        // Each start is measured from what a process holds before it: the threads of an earlier
        // run end, and the memory that making the library or an earlier run freed goes back to
        // the system first.
        state.PauseTiming();
        wait_for_threads_to_end(threads_before);
        base::release_free_memory();
        state.ResumeTiming();
        bench::restart_peak_resident();
        auto registry = checked(core::LibraryRegistry::load_or_create(database));
        auto lock = checked(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner));
        auto store = checked(core::Store::open(database));
        // As the application does: the check of the file runs beside the start.
        auto check = core::LibraryCheck::start(database);
        desktop::Theme theme = desktop::Theme::resolve(
            desktop::load_theme_choice(desktop::theme_file_path()), desktop::Appearance::Unknown);
        auto view = std::make_shared<desktop::DesktopView>();
        ui::TestWindow window(view, {1220, 800}, 1.0f, assets);
        view->desktop = desktop::Desktop::create(
            desktop::StartState{std::move(theme), std::move(store), std::move(lock), database,
                                std::move(registry), check},
            window.window());
        window.draw();
        auto frame = window.paint();
        benchmark::DoNotOptimize(frame);
        state.PauseTiming();
        // The lists, which come after the first frame.
        const auto lists_started = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration apply{};
        std::optional<std::chrono::steady_clock::time_point> in_view;
        while (view->desktop->library_room().reload_pending()) {
            if (!in_view && !view->desktop->library_lists().library_loading())
                in_view = std::chrono::steady_clock::now();
            const auto before = std::chrono::steady_clock::now();
            if (!view->desktop->library_room().poll_reload_results()) {
                usleep(1000);
                continue;
            }
            apply = std::max(apply, std::chrono::steady_clock::now() - before);
        }
        const auto ms = [](std::chrono::steady_clock::duration span) {
            return std::chrono::duration<double, std::milli>(span).count();
        };
        const auto all_in = std::chrono::steady_clock::now();
        state.counters["lists_after_ms"] = ms(in_view.value_or(all_in) - lists_started);
        state.counters["all_episodes_ms"] = ms(all_in - lists_started);
        // The check, which holds the commits, has answered by then.
        state.counters["check_done"] = check->verdict() ? 1 : 0;
        state.counters["apply_ms"] = ms(apply);
        state.counters["episodes"] =
            static_cast<double>(view->desktop->library_lists().episodes().size());
        state.counters["resident_MB"] = bench::resident_megabytes();
        state.counters["anon_MB"] = bench::resident_part_megabytes("RssAnon");
        state.counters["file_MB"] = bench::resident_part_megabytes("RssFile");
        peak_mb = std::max(peak_mb, bench::resident_part_megabytes("VmHWM"));
        view->desktop.reset();
        state.ResumeTiming();
    }
    state.counters["peak_resident_MB"] = peak_mb;
    const bool over = peak_mb >= kPeakResidentTargetMB;
    std::printf(
        "cold start, %s library: peak resident %.0f MB from the start until every "
        "episode is in, target under %.0f MB: %s\n",
        library_name(kind), peak_mb, kPeakResidentTargetMB, over ? "OVER TARGET" : "met");
    if (over) {
        state.SkipWithError(("peak resident " + std::to_string(static_cast<int>(peak_mb)) +
                             " MB is over the target of 200 MB")
                                .c_str());
    }
}
BENCHMARK(BM_ColdStartToFirstFrame)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// One reload of every list and setting: from the call until the lists are in the view (the reads
// run on a worker; the poll's step puts them in), with the UI thread's part of it (ui_ms).
void BM_Reload(benchmark::State& state) {
    const fs::path& database = library();
    auto view = std::make_shared<desktop::DesktopView>();
    ui::TestWindow window(view, {1220, 800}, 1.0f, std::make_shared<desktop::IconAssets>());
    view->desktop = desktop::Desktop::create(bench::desktop_start_state(database), window.window());
    desktop::Desktop& d = *view->desktop;
    const auto settle = [&d] {
        std::chrono::steady_clock::duration ui{};
        while (d.library_room().reload_pending()) {
            const auto before = std::chrono::steady_clock::now();
            const bool applied = d.library_room().poll_reload_results();
            ui += std::chrono::steady_clock::now() - before;
            if (!applied) usleep(200);
        }
        return ui;
    };
    settle();
    std::chrono::steady_clock::duration ui{};
    for (auto _ : state) {
        const auto before = std::chrono::steady_clock::now();
        d.library_room().reload();
        ui += std::chrono::steady_clock::now() - before;
        ui += settle();
    }
    state.counters["ui_ms"] = std::chrono::duration<double, std::milli>(ui).count() /
                              static_cast<double>(state.iterations());
    view->desktop.reset();
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
