// A keystroke that moves the selection in a show page of 10,000 episodes: the key press goes
// through the window's key dispatch, the root's key listener, the command table and the
// dispatcher to the selection move, then one frame is laid out and painted (headless,
// 1,220 x 800). Target: under 8 ms.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../desktop/src/library/library_room.hpp"
#include "desktop_library.hpp"
#include "desktop_reload.hpp"
#include "desktop_start_state.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/ui/test_window.hpp"
#include "support.hpp"
#include "test_seam.hpp"

namespace fs = std::filesystem;
using namespace quillora;
using bench::checked;

namespace {

constexpr int kEpisodes = 10'000;

// The store is opened first so that the file and its tables exist: the second connection is opened
// without the create flag, and the inserts expect the tables.
void fill_library(const fs::path& path) {
    checked(core::Store::open(path));
    auto db = checked(core::sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE));
    // One transaction holds all the inserts, so the 10,000 rows are not each committed on their
    // own. Immediate mode takes the write lock at the start instead of at the first insert.
    auto transaction =
        checked(core::sqlite::Transaction::begin(db, core::sqlite::TransactionMode::Immediate));
    auto show = checked(
        db.prepare("INSERT INTO subscriptions (id, feed_url, title, created_at) VALUES ('show', "
                   "'https://feeds.example.com/show', 'The show', '2026-01-01T00:00:00Z')"));
    checked(show.run());
    // The first parameter fills both the id and the publisher's id, so four bound values serve for
    // the row.
    auto episode = checked(
        db.prepare("INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
                   "published_at) VALUES (?1, 'show', ?1, ?2, ?3, ?4)"));
    // Dates stay valid because days end at 28. Episode 0 is dated 2010-01-01; episode 9,999 gets
    // year 10 + 24, month 1 + 3 and day 1 + 3, so 2034-04-04.
    for (int e = 0; e < kEpisodes; ++e) {
        const std::string id = "episode-" + std::to_string(e);
        char published[32];
        snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + e / 400,
                 1 + e % 12, 1 + e % 28);
        checked(episode.bind_all(id, "Episode title " + id,
                                 "https://media.example.com/" + id + ".mp3",
                                 std::string(published)));
        checked(episode.run());
    }
    checked(transaction.commit());
}

// Built on the first call and reused when the benchmark function runs again. The directory is kept
// in a static because the exit handler captures nothing, and that static is made before the
// handler is registered, so it still exists when the handler runs.
const fs::path& library() {
    static const fs::path database = [] {
        const fs::path dir = bench::fresh_library_dir("commands-");
        fill_library(dir / "quillora.sqlite");
        static const fs::path made = dir;
        std::atexit([] { fs::remove_all(made); });
        ui::ensure_application();
        return dir / "quillora.sqlite";
    }();
    return database;
}

void BM_SelectionMoveInALongList(benchmark::State& state) {
    const fs::path& database = library();
    auto view = std::make_shared<desktop::DesktopView>();
    ui::TestWindow window(view, {1220, 800}, 1.0f, std::make_shared<desktop::IconAssets>());
    // The view and the window come first, since the desktop is created with the window; the view
    // gets its desktop before anything is drawn.
    view->desktop = desktop::Desktop::create(bench::desktop_start_state(database), window.window());
    desktop::Desktop& d = *view->desktop;
    // The lists must be read before the show is opened and a row is taken by index below.
    bench::reload_and_wait(d);
    d.library_room().open_view(desktop::View::Sources, std::string("show"));
    d.library_room().show_current_episodes(false);
    d.library_room().rebuild_rows();
    d.shell_room().give_keyboard_to(desktop::Pane::List);
    // Starting from the middle row, index 5,000 of 10,000, leaves a neighbour on both sides, so
    // neither key meets an end of the list.
    d.library_room().select_episode(
        d.library_lists().rows()[d.library_lists().rows().size() / 2].id);
    // The first frame is drawn here, outside the timing.
    window.draw();

    bool down = true;
    for (auto _ : state) {
        // The two keys alternate, so the selection goes between two neighbouring rows however many
        // iterations are run, and each press is a real move.
        checked(window.press(down ? "j" : "k"));
        window.draw();
        auto frame = window.paint();
        benchmark::DoNotOptimize(frame);
        down = !down;
    }
    state.counters["rows"] = static_cast<double>(d.library_lists().rows().size());
    // The desktop is released while its window still exists: the window is the later local and
    // would otherwise be destroyed first. The reference d must not be used after this.
    view->desktop.reset();
}
BENCHMARK(BM_SelectionMoveInALongList)->Unit(benchmark::kMillisecond);

}  // namespace
