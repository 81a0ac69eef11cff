// A library of the registry whose folder has gone, reached from the window after start-up: by
// switching to it, by the refresh of the other libraries, and by the settings' status lines. The
// window names the library and the path that is missing, stays on the library in view, and makes
// nothing in place of what is gone.

#include <gtest/gtest.h>

#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"

namespace quillora::desktop {
namespace {

namespace fs = std::filesystem;
using testing::DesktopTest;
using namespace std::chrono_literals;

class MissingLibraryTest : public DesktopTest {
  protected:
    // Registers a second library "Work", then takes away the folder its database lies in.
    void SetUp() override {
        DesktopTest::SetUp();
        auto registry = core::LibraryRegistry::load_or_create(database_);
        ASSERT_TRUE(registry) << registry.error().to_string();
        auto work = registry->create("Work");
        ASSERT_TRUE(work) << work.error().to_string();
        work_ = *work;
        folder_ = work_.path.parent_path();
        ASSERT_NE(folder_, database_.parent_path());
        fs::remove_all(folder_);
    }

    // The library in view is still the first one, with its show, and nothing of "Work" was made.
    void expect_stayed(Desktop& d, const std::string& personal) {
        EXPECT_EQ(d.settings_state().current_library_id(), personal);
        EXPECT_EQ(d.settings_state().database_path(), database_);
        ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
        EXPECT_EQ(d.library_lists().subscriptions().front().title, "Alpha");
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder_))) << folder_;
    }

    std::string missing_text() const {
        return "Library \"Work\" was not found at " + work_.path.string() + ".";
    }

    core::LibraryEntry work_;
    fs::path folder_;
};

// Choosing the library in the menu, or the next library by the switch command, names it and its
// path and stays where it was.
TEST_F(MissingLibraryTest, SwitchingToItNamesItsPathAndStays) {
    add_show("http://127.0.0.1:9/feed", "Alpha", 2);
    Desktop& d = start();
    d.status_room().clear_error();
    const std::string personal = d.settings_state().current_library_id();
    for (const bool by_command : {false, true}) {
        SCOPED_TRACE(by_command ? "the switch command" : "the library menu");
        if (by_command) {
            d.settings_room().switch_library();
        } else {
            d.settings_room().open_library(work_.id);
        }
        testing::settle_reload(d);
        ASSERT_TRUE(d.status_lines().error_line());
        EXPECT_EQ(*d.status_lines().error_line(), missing_text());
        expect_stayed(d, personal);
        d.status_room().clear_error();
    }
    // The settings' status line of the library says so too, and opens nothing either.
    d.settings_room().open_settings();
    testing::settle_reload(d);
    bool listed = false;
    for (const auto& [id, text] : d.sync_state().library_sync_lines()) {
        if (id != work_.id) continue;
        listed = true;
        EXPECT_EQ(text, "Unavailable: " + missing_text());
    }
    EXPECT_TRUE(listed);
    expect_stayed(d, personal);
}

// Refresh feeds refreshes the other libraries too: the missing one is named with its path once
// that refresh is over, and nothing is made in its place.
TEST_F(MissingLibraryTest, ARefreshOfTheOtherLibrariesNamesItsPath) {
    add_show("http://127.0.0.1:9/feed", "Alpha", 2);
    Desktop& d = start();
    d.status_room().clear_error();
    const std::string personal = d.settings_state().current_library_id();
    d.library_room().refresh_all_feeds();
    ASSERT_TRUE(testing::TestSeam::await_job(d, "Refresh other libraries", 60s));
    // The show of the library in view was refreshed too (its feed answers nothing here).
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (d.workers().feed_fetches_in_flight() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        d.poll_workers();
        std::this_thread::sleep_for(5ms);
    }
    testing::settle_reload(d);
    ASSERT_TRUE(d.status_lines().error_line());
    EXPECT_NE(d.status_lines().error_line()->find(missing_text()), std::string::npos)
        << *d.status_lines().error_line();
    expect_stayed(d, personal);
}

}  // namespace
}  // namespace quillora::desktop
