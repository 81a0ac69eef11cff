// What start-up found wrong, shown in the window as a person meets it: the registry loaded as the
// application loads it, the check of the library file started beside the start as the
// application starts it, and the notices read from the laid-out window.

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/desktop/display_text.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::DesktopTest;
using namespace std::chrono_literals;

// The first text element of `within` (depth first) whose text contains `part`.
const ui::Element* text_containing(const ui::Element& within, std::string_view part) {
    if (within.kind() == ui::Element::Kind::Text &&
        within.text_content().find(part) != std::string::npos)
        return &within;
    for (const ui::Element& child : within.children()) {
        if (const ui::Element* found = text_containing(child, part)) return found;
    }
    return nullptr;
}

class StartNoticesTest : public DesktopTest {
  protected:
    // A library of one show of 400 episodes, then garbled pages in its file: three leaf pages of
    // the episodes table, which opening the library never reads; only the check, and a read of
    // those episodes, find the damage.
    void damage_library() {
        add_show("https://big.example/feed", "Big", 400);
        store_.reset();
        std::vector<std::int64_t> leaves;
        std::int64_t page_size = 0;
        {
            core::sqlite::Connection db = raw();
            ASSERT_TRUE(db.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
            auto size = db.prepare("PRAGMA page_size");
            ASSERT_TRUE(size && size->step().value_or(false));
            page_size = size->get<std::int64_t>(0).value_or(0);
            auto pages = db.prepare(
                "SELECT pageno FROM dbstat WHERE name = 'episodes' AND pagetype = 'leaf' "
                "ORDER BY pageno");
            ASSERT_TRUE(pages) << pages.error().to_string();
            while (pages->step().value_or(false))
                leaves.push_back(pages->get<std::int64_t>(0).value_or(0));
        }
        ASSERT_GT(page_size, 0);
        ASSERT_GE(leaves.size(), 6u);
        std::fstream file(database_, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t i = leaves.size() / 2; i < leaves.size() / 2 + 3; ++i) {
            file.seekp(static_cast<std::streamoff>((leaves[i] - 1) * page_size));
            file << std::string(static_cast<std::size_t>(page_size), '\xA5');
        }
    }

    // Starts the root view as the application does: the registry loaded for a start, the store
    // opened and its check begun, then the window.
    Desktop& start_as_application() {
        auto registry = core::LibraryRegistry::load_at_start(database_);
        EXPECT_TRUE(registry) << registry.error().to_string();
        auto lock = core::LibraryLock::acquire(database_, core::LibraryLock::kDesktopOwner);
        EXPECT_TRUE(lock) << lock.error().to_string();
        auto store = core::Store::open(database_);
        EXPECT_TRUE(store) << store.error().to_string();
        check_ = core::LibraryCheck::start(database_);
        view_ = std::make_shared<DesktopView>();
        window_ = std::make_unique<ui::TestWindow>(view_, ui::Size{1220, 800}, 1.0f,
                                                   std::make_shared<IconAssets>());
        DesktopEnvironment environment = without_player();
        environment.directory_url = "http://127.0.0.1:9";
        view_->desktop = Desktop::create(
            StartState{Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown),
                       std::move(*store), std::move(*lock), database_, std::move(*registry),
                       check_},
            window_->window(), workers_.counting(std::move(environment)));
        return *view_->desktop;
    }

    // Waits until the check has answered and its answer is in the window.
    void wait_for_verdict(Desktop& d) {
        ASSERT_TRUE(testing::TestSeam::await_job(d, "Check library", 20s));
        window().draw();
    }

    std::vector<std::string> notices_in_view() {
        std::vector<std::string> texts;
        for (std::size_t i = 0;; ++i) {
            const ui::Element* notice = find("lasting-notice-" + std::to_string(i));
            if (!notice) return texts;
            texts.push_back(notice->text_content());
        }
    }

    std::shared_ptr<core::LibraryCheck> check_;
};

// A damaged library file is found after the window opens: the window says in plain words which
// library it is, where its file is and that changes are not saved, and a change made in the
// window is refused and never reaches the file.
TEST_F(StartNoticesTest, ADamagedLibraryIsNamedPlainlyAndNothingIsWrittenIntoIt) {
    ASSERT_NO_FATAL_FAILURE(damage_library());
    Desktop& d = start_as_application();
    ASSERT_NO_FATAL_FAILURE(wait_for_verdict(d));
    ASSERT_TRUE(check_->found_damage());

    const std::vector<std::string> notices = notices_in_view();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(d.status_lines().lasting_notices().front(),
              "Library \"Personal\" is damaged, so changes to it are not saved. Keep a copy of its "
              "file before going on: " +
                  database_.string());
    EXPECT_NE(notices[0].find("Library \"Personal\" is damaged, so changes to it are not saved."),
              std::string::npos)
        << notices[0];
    // SQLite's own words stay out of the window.
    for (const std::string_view words : {"Page ", "btree", "error code", "***"}) {
        EXPECT_EQ(notices[0].find(words), std::string::npos) << notices[0];
    }

    // The setting is written on the person's writer; its refusal is told once it answers. The
    // first lists are in first: a failed first load puts its own text in place of the line.
    testing::settle_reload(d);
    d.settings_room().toggle_level_speech(true);
    constexpr std::string_view kRefused =
        "the library file is damaged: changes to it are not saved";
    const auto told = [&] {
        const auto& line = d.status_lines().error_line();
        return line && line->find(kRefused) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!told() && std::chrono::steady_clock::now() < deadline) {
        testing::settle_reload(d);
        if (!d.library_room().poll_reload_results()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_TRUE(told()) << *d.status_lines().error_line();
    auto reader = core::Store::open_existing(database_);
    ASSERT_TRUE(reader) << reader.error().to_string();
    const auto defaults = reader->audio_defaults();
    ASSERT_TRUE(defaults) << defaults.error().to_string();
    EXPECT_FALSE(defaults->level_speech);

    ASSERT_TRUE(window().click("dismiss-lasting-notices"));
    window().draw();
    EXPECT_FALSE(find("lasting-notices"));
}

// Adding a show to a library found damaged, or refreshing one of its shows: the window says that
// the library is damaged, and its notice names the file to keep a copy of; no feed is said to
// have failed for it.
TEST_F(StartNoticesTest, AddingAShowToADamagedLibrarySaysTheLibraryIsDamaged) {
    base::testing::ScriptedServer feeds([](const base::testing::RawRequest& request,
                                           base::testing::Connection& c) {
        const std::string title = request.target == "/fresh" ? "Fresh Show" : "Big";
        const std::string body = "<rss><channel><title>" + title +
                                 "</title><item><guid>1</guid><title>One</title><enclosure "
                                 "url='/a.mp3' type='audio/mpeg'/></item></channel></rss>";
        c.send(base::testing::raw_response(
            200,
            {"Content-Type: application/rss+xml", "Content-Length: " + std::to_string(body.size())},
            body));
    });
    ASSERT_NO_FATAL_FAILURE(damage_library());
    {
        // The show of the library refreshes from the test's server.
        auto db = raw();
        ASSERT_TRUE(db.execute("UPDATE subscriptions SET feed_url = ?1", feeds.url("/big")));
    }
    Desktop& d = start_as_application();
    ASSERT_NO_FATAL_FAILURE(wait_for_verdict(d));
    ASSERT_TRUE(check_->found_damage());
    const std::string notice =
        "Library \"Personal\" is damaged, so changes to it are not saved. Keep a copy of its "
        "file before going on: " +
        database_.string();
    // Dismissed, it comes back when a change is refused; the line of the start (the damaged
    // episodes that could not be read) is dismissed too.
    ASSERT_TRUE(window().click("dismiss-lasting-notices"));
    testing::settle_reload(d);
    d.status_room().clear_error();
    // The notice in view: the path shortened in its middle, the file name kept.
    const auto notice_in_view = [&] {
        const std::vector<std::string> texts = notices_in_view();
        EXPECT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
        if (texts.empty()) return;
        EXPECT_TRUE(
            texts[0].starts_with("Library \"Personal\" is damaged, so changes to it are "
                                 "not saved. Keep a copy of its file before going on: "))
            << texts[0];
        EXPECT_TRUE(texts[0].ends_with("/library/quillora.sqlite")) << texts[0];
    };

    const auto wait_for_feeds = [&] {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (d.workers().feed_fetches_in_flight() != 0 || d.workers().feed_import_running()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(5ms);
            d.poll_workers();
        }
        window().draw();
    };
    // As adding a show by its address starts it.
    d.library_room().start_feed_refresh({feeds.url("/fresh")}, true);
    ASSERT_NO_FATAL_FAILURE(wait_for_feeds());
    const std::string refused =
        "Couldn't add Fresh Show. Library \"Personal\" is damaged, so changes to it are not "
        "saved.";
    EXPECT_EQ(d.status_lines().error_line(), refused);
    EXPECT_EQ(text_of("status-error"), refused);
    const ui::Element* line = text_containing(window().frame().root(), refused);
    ASSERT_TRUE(line);
    EXPECT_FALSE(line->is_truncated());
    EXPECT_EQ(d.status_lines().lasting_notices(), std::vector<std::string>{notice});
    notice_in_view();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("add-show-damaged-library.png")));

    // A refresh of the library's own show: the notice once, no line, no card marked.
    d.library_room().refresh_all_feeds();
    ASSERT_NO_FATAL_FAILURE(wait_for_feeds());
    EXPECT_EQ(d.status_lines().error_line(), std::nullopt);
    EXPECT_TRUE(d.library_lists().refresh_errors().empty());
    EXPECT_EQ(d.status_lines().lasting_notices(), std::vector<std::string>{notice});
    notice_in_view();
    auto reader = core::Store::open_existing(database_);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->list_subscriptions(core::SubscriptionOrder::Title)->size(), 1u);
}

// A sound library: the check answers success, no notice shows and changes are saved.
TEST_F(StartNoticesTest, ASoundLibraryShowsNoNoticeAndKeepsItsChanges) {
    add_show("https://a.example/feed", "Alpha", 3);
    store_.reset();
    Desktop& d = start_as_application();
    ASSERT_NO_FATAL_FAILURE(wait_for_verdict(d));
    EXPECT_FALSE(check_->found_damage());
    EXPECT_FALSE(find("lasting-notices"));
    d.settings_room().toggle_level_speech(true);
    testing::settle_reload(d);
    auto reader = core::Store::open_existing(database_);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->audio_defaults()->level_speech);
}

// A damaged list of libraries and a damaged library at one start, in a data folder deep enough
// that the paths are long: both notices are in view at once at the window's default size, each
// whole (no line of it cut off), the long path shortened in its middle with its file name kept.
TEST_F(StartNoticesTest, EveryStartNoticeIsSeenWholeAtTheDefaultSize) {
    store_.reset();
    database_ = dir_ / "a-data-folder-with-a-rather-long-name" / "and-another-one-below-it" /
                "quillora" / "quillora.sqlite";
    fs::create_directories(database_.parent_path());
    store_.emplace(*core::Store::open(database_));
    ASSERT_NO_FATAL_FAILURE(damage_library());
    const fs::path registry = database_.parent_path() / "libraries.json";
    std::ofstream(registry) << "{ this is no list of libraries";

    Desktop& d = start_as_application();
    ASSERT_NO_FATAL_FAILURE(wait_for_verdict(d));

    const std::vector<std::string> notices = notices_in_view();
    ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(notices);
    EXPECT_NE(notices[0].find("The list of libraries could not be read"), std::string::npos)
        << notices[0];
    EXPECT_NE(notices[0].find("It was kept as "), std::string::npos) << notices[0];
    EXPECT_NE(notices[0].find("\u2026/quillora/libraries.json.damaged"), std::string::npos)
        << notices[0];
    EXPECT_NE(notices[1].find("Library \"Personal\" is damaged"), std::string::npos) << notices[1];
    EXPECT_NE(notices[1].find("\u2026/quillora/quillora.sqlite"), std::string::npos) << notices[1];
    for (const std::string& part : {std::string("It was kept as"), std::string("is damaged")}) {
        const ui::Element* text = text_containing(window().frame().root(), part);
        ASSERT_TRUE(text) << part;
        EXPECT_FALSE(text->is_truncated()) << text->text_content();
        EXPECT_NEAR(text->visible_bounds().height, text->bounds().height, 0.5f)
            << text->text_content();
        EXPECT_NEAR(text->visible_bounds().width, text->bounds().width, 0.5f)
            << text->text_content();
    }
    // The start went on: the lists are in view below the notices.
    EXPECT_TRUE(find("sidebar"));
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("start-notices.png")));
}

// Paths are shortened by whole folders in their middle, keeping the file name and the folders
// above it; a path that fits, and text around it, stay as they are.
TEST(ShortenPath, LeavesOutWholeFoldersInTheMiddle) {
    struct Case {
        std::string path;
        std::size_t max;
        std::string shortened;
    };
    const std::vector<Case> cases = {
        {"/home/me/quillora.sqlite", 60, "/home/me/quillora.sqlite"},
        {"/home/someone/.local/share/quillora/a/very/deep/folder/libraries.json.damaged", 60,
         "/home/someone/\u2026/very/deep/folder/libraries.json.damaged"},
        {"/a-very-long-first-folder-name-indeed/b/c/libraries.json.damaged", 30,
         "\u2026/b/c/libraries.json.damaged"},
        {"/x/a-file-name-much-longer-than-the-limit-itself.sqlite", 20,
         "\u2026/a-file-name-much-longer-than-the-limit-itself.sqlite"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shorten_path_middle(c.path, c.max), c.shortened) << c.path;

    EXPECT_EQ(shorten_paths("It was kept as /home/someone/.local/share/quillora/a/very/deep/folder/"
                            "libraries.json.damaged, and the libraries found are listed.",
                            60),
              "It was kept as /home/someone/\u2026/very/deep/folder/libraries.json.damaged, and "
              "the libraries found are listed.");
    EXPECT_EQ(shorten_paths("read 1/2 of (/short/path.json).", 60),
              "read 1/2 of (/short/path.json).");
}

}  // namespace
}  // namespace quillora::desktop
