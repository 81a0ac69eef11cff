// The application's cold start on a library of 50,000 episodes (500 shows of 100, about 1 KB of
// notes each): from the open store to the first painted frame of the main window, headless at
// 1,220 x 800. Each run takes the lock, opens the store, resolves the theme, builds the root view
// (player on the null audio output, reload of every list) and paints one frame, as the executable
// does after its process has started. Target: under 400 ms. The resident memory after the start
// is reported as a counter (target: under 200 MB).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;

namespace {

constexpr int kShows = 500;
constexpr int kEpisodesPerShow = 100;

void fill_library(const fs::path& path) {
    checked(core::Store::open(path));
    auto db = checked(core::sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE));
    auto transaction =
        checked(core::sqlite::Transaction::begin(db, core::sqlite::TransactionMode::Immediate));
    auto show = checked(db.prepare(
        "INSERT INTO subscriptions (id, feed_url, title, created_at, description, author) "
        "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z', 'About the show', 'Someone')"));
    auto episode = checked(
        db.prepare("INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
                   "published_at, show_notes, summary, notes_text) VALUES (?1, ?2, ?1, ?3, ?4, ?5, "
                   "?6, ?7, ?8)"));
    const std::string notes(1024, 'n');
    for (int s = 0; s < kShows; ++s) {
        const std::string show_id = "show-" + std::to_string(s);
        checked(show.bind_all(show_id, "https://feeds.example.com/" + show_id,
                              "Show number " + std::to_string(s)));
        checked(show.run());
        for (int e = 0; e < kEpisodesPerShow; ++e) {
            const std::string id = "episode-" + std::to_string(s * kEpisodesPerShow + e);
            char published[32];
            snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + e / 12,
                     1 + e % 12, 1 + s % 28);
            checked(episode.bind_all(
                id, show_id, "Episode title " + id, "https://media.example.com/" + id + ".mp3",
                std::string(published), "<p>" + notes + "</p>", notes.substr(0, 240), notes));
            checked(episode.run());
        }
    }
    checked(transaction.commit());
}

double resident_megabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// The library the benchmarks share, made once in a directory of its own.
const fs::path& library() {
    static const fs::path database = [] {
        const fs::path dir =
            fs::temp_directory_path() / ("quillora-bench-start-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        ::setenv("QUILLORA_DB", (dir / "quillora.sqlite").c_str(), 1);
        ::setenv("QUILLORA_AUDIO_OUTPUT", "null", 1);
        ::setenv("HOME", dir.c_str(), 1);
        fill_library(dir / "quillora.sqlite");
        static const fs::path made = dir;
        std::atexit([] { fs::remove_all(made); });
        ui::ensure_application();
        return dir / "quillora.sqlite";
    }();
    return database;
}

void BM_ColdStartToFirstFrame(benchmark::State& state) {
    const fs::path& database = library();
    auto assets = std::make_shared<desktop::IconAssets>();

    for (auto _ : state) {
        auto registry = checked(core::LibraryRegistry::load_or_create(database));
        auto lock = checked(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner));
        auto store = checked(core::Store::open(database));
        desktop::Theme theme = desktop::Theme::resolve(
            desktop::load_theme_choice(desktop::theme_file_path()), desktop::Appearance::Unknown);
        auto view = std::make_shared<desktop::DesktopView>();
        ui::TestWindow window(view, {1220, 800}, 1.0f, assets);
        view->desktop = desktop::Desktop::create(
            desktop::StartState{std::move(theme), std::move(store), std::move(lock), database,
                                std::move(registry)},
            window.window());
        window.draw();
        auto frame = window.paint();
        benchmark::DoNotOptimize(frame);
        state.PauseTiming();
        state.counters["episodes"] = static_cast<double>(view->desktop->episodes.size());
        state.counters["resident_MB"] = resident_megabytes();
        view->desktop.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ColdStartToFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);

// The part of the start that reads the library: one reload of every list and setting.
void BM_Reload(benchmark::State& state) {
    const fs::path& database = library();
    auto view = std::make_shared<desktop::DesktopView>();
    ui::TestWindow window(view, {1220, 800}, 1.0f, std::make_shared<desktop::IconAssets>());
    view->desktop = desktop::Desktop::create(
        desktop::StartState{
            desktop::Theme::resolve(desktop::ThemeChoice::QuilloraDark,
                                    desktop::Appearance::Unknown),
            checked(core::Store::open(database)),
            checked(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner)),
            database, checked(core::LibraryRegistry::load_or_create(database))},
        window.window());
    for (auto _ : state)
        checked(view->desktop->reload());
    view->desktop.reset();
}
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
