#pragma once

// A root view on a fresh library of its own in the headless window: the registry, the lock and
// the store are real, as the application makes them at start-up.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "counted_workers.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/ui/test_window.hpp"
#include "reload_wait.hpp"
#include "scratch_dir.hpp"
#include "test_seam.hpp"

namespace quillora::desktop::testing {

class DesktopTest : public ScratchDirTest {
  protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        database_ = dir_ / "library" / "quillora.sqlite";
        ::setenv("QUILLORA_DB", database_.c_str(), 1);
        ::setenv("QUILLORA_MEDIA_DIR", (dir_ / "library" / "media").c_str(), 1);
        ::setenv("QUILLORA_AUDIO_OUTPUT", "null", 1);
        // Chart answers are cached per user: each test keeps its own.
        ::setenv("XDG_CACHE_HOME", (dir_ / "cache").c_str(), 1);
        std::filesystem::create_directories(database_.parent_path());
        auto store = core::Store::open(database_);
        ASSERT_TRUE(store) << store.error().to_string();
        store_.emplace(std::move(*store));
    }

    void TearDown() override {
        // The reads, artwork passes and downloads a root view starts run on threads of their own
        // in the library's folder: they end before it goes.
        if (view_ && view_->desktop) {
            Desktop& d = *view_->desktop;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((d.workers().reload_running() || d.workers().artwork_pass_running() ||
                    d.workers().feed_import_running() || !d.workers().downloading_ids().empty()) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                d.poll_workers();
            }
        }
        if (view_) view_->desktop.reset();
        window_.reset();
        view_.reset();
        // Then those of its workers that were still running when it went.
        workers_.wait_until_done();
        ScratchDirTest::TearDown();
    }

    // The test's own connection to the library, for setting it up before the view starts.
    core::Store& store() { return *store_; }
    // A plain SQLite connection to the library, for changes no store method makes.
    core::sqlite::Connection raw() {
        auto connection = core::sqlite::Connection::open(database_.native(), SQLITE_OPEN_READWRITE);
        EXPECT_TRUE(connection) << connection.error().to_string();
        // The window's workers (artwork passes, downloads) may be writing: wait for them as the
        // store does rather than failing on a busy library.
        EXPECT_TRUE(connection->set_busy_timeout(10'000));
        return std::move(*connection);
    }

    // Adds a show with `count` episodes, newest first by publication time.
    std::string add_show(const std::string& feed_url, const std::string& title, int count) {
        feed::FeedDocument document;
        document.title = title;
        for (int i = 0; i < count; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = feed_url + "#" + std::to_string(i);
            episode.title = title + " episode " + std::to_string(i);
            episode.enclosure_url = feed_url + "/audio/" + std::to_string(i) + ".mp3";
            episode.published_at = "2026-0" + std::to_string(1 + i % 9) + "-01T00:00:00Z";
            document.episodes.push_back(std::move(episode));
        }
        auto id = store().import_feed(feed_url, document);
        EXPECT_TRUE(id) << id.error().to_string();
        return id ? *id : std::string();
    }

    // Starts the root view the way the application does; `environment` stands in for the player
    // and the media directory when a test sets them.
    Desktop& start(DesktopEnvironment environment = without_player(),
                   ui::Size viewport = {1220, 800}) {
        auto registry = core::LibraryRegistry::load_or_create(database_);
        EXPECT_TRUE(registry) << registry.error().to_string();
        auto lock = core::LibraryLock::acquire(database_, core::LibraryLock::kDesktopOwner);
        EXPECT_TRUE(lock) << lock.error().to_string();
        auto store = core::Store::open(database_);
        EXPECT_TRUE(store) << store.error().to_string();
        Theme theme = Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown);
        // The view loads a chart at start; without a directory of the test's own it asks a
        // port where nothing listens, and the start takes that answer so that it does not
        // arrive in the middle of the test.
        const bool own_directory = !environment.directory_url.empty();
        if (!own_directory) environment.directory_url = "http://127.0.0.1:9";
        view_ = std::make_shared<DesktopView>();
        window_ = std::make_unique<ui::TestWindow>(view_, viewport, 1.0f,
                                                   std::make_shared<IconAssets>(), frameless_);
        view_->desktop =
            Desktop::create(StartState{std::move(theme), std::move(*store), std::move(*lock),
                                       database_, std::move(*registry)},
                            window_->window(), workers_.counting(std::move(environment)));
        Desktop& d = *view_->desktop;
        // The lists come from a worker; the view opens on them, then loads its chart.
        if (!settle_at_start_) return d;
        settle_reload(d);
        if (!own_directory && d.browse().loading()) testing::TestSeam::take_refused_chart(d);
        return d;
    }

    // Starts the root view and reloads it once more.
    Desktop& start_listed(DesktopEnvironment environment = without_player()) {
        Desktop& d = start(std::move(environment));
        EXPECT_TRUE(reload_now(d));
        return d;
    }

    // An environment whose player cannot start, for the tests that need no audio.
    static DesktopEnvironment without_player() {
        DesktopEnvironment environment;
        environment.start_player =
            [](const std::filesystem::path&,
               std::shared_ptr<player::SyncGate>) -> base::Result<player::Player> {
            return base::Error("no audio in this test");
        };
        return environment;
    }

    Desktop& desktop() { return *view_->desktop; }
    ui::TestWindow& window() { return *window_; }
    const ui::Element* find(std::string_view id) { return window_->frame().find(id); }
    std::string text_of(std::string_view id) {
        const ui::Element* element = find(id);
        return element ? element->text_content()
                       : std::string("<no element " + std::string(id) + ">");
    }

    std::filesystem::path database_;
    // Whether `start` waits for the first lists (and the chart the view then asks for).
    bool settle_at_start_ = true;
    // Whether `start` opens a window without a system frame.
    bool frameless_ = false;
    std::optional<core::Store> store_;
    std::shared_ptr<DesktopView> view_;
    std::unique_ptr<ui::TestWindow> window_;
    // The workers of the root views the test starts: every view takes its environment through
    // `workers_.counting`.
    CountedWorkers workers_;
};

}  // namespace quillora::desktop::testing
