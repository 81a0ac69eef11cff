// The sync section of the settings in the headless window against a loopback sync server: turning
// sync on in the browser (a fake browser that follows the opened page's return address), by a
// sign-in code and by pasted credentials; sync runs, their results and the automatic schedule;
// turning sync off.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "../src/detail/player_room.hpp"
#include "../src/root/status_room.hpp"
#include "../src/sync/sync_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "loopback_client.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/device_name.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/settings_widgets.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/sync/testing/sync_server.hpp"

namespace quillora::desktop::testing {
namespace {

using namespace std::chrono_literals;
using sync::testing::SyncServer;

// Moves a headless window's clock by hand while worker threads run in real time, and checks both
// the sync state and the text drawn from it. The fixture points the window at `server_` and
// `kAccount` through the environment, so the variables stand before a test starts its window.
// `sign_in_directly` called before `start_settings` gives a window that starts signed in; called
// after, it gives one that has not yet heard of the token. Failures and running passes that a
// server would be slow to produce are put in through `TestSeam`.
constexpr auto kPoll = 200ms;
// The tests use this only as text to compare: the window records the pages it opens in
// `opened_urls()`, and requests go to the callback port alone. Plain http gets through the account
// URL check because the host is this computer.
const std::string kAccount = "http://127.0.0.1:9";

class SyncViewTest : public DesktopTest {
  protected:
    void SetUp() override {
        // Each test body starts its window after this, so the window finds both variables set. The
        // last argument 1 replaces values inherited from the shell.
        DesktopTest::SetUp();
        ::setenv("QUILLORA_SYNC_SERVER", server_.url().c_str(), 1);
        ::setenv("QUILLORA_ACCOUNT_URL", kAccount.c_str(), 1);
    }
    void TearDown() override {
        // Passes and sign-ins run on threads of their own: their answers are awaited first.
        if (view_ && view_->desktop) {
            // The result of the wait is dropped: a worker that does not answer costs 10 s here,
            // and the teardown then goes on. The check above covers a test that ended with no
            // window.
            run_until([&] {
                const Desktop& d = desktop();
                return !d.sync_state().sync_running() && !d.sync_state().sign_in_running() &&
                       !d.sync_state().pairing_in_flight();
            });
        }
        DesktopTest::TearDown();
        ::unsetenv("QUILLORA_SYNC_SERVER");
        ::unsetenv("QUILLORA_ACCOUNT_URL");
    }

    // Clears the error the start may have left, then opens the settings and draws a frame, so that
    // a test can look up elements of the section straight away. A library signed in before this
    // call is seen as signed in from the first frame.
    Desktop& start_settings() {
        Desktop& d = start_listed();
        d.status_room().clear_error();
        d.settings_room().open_settings();
        window().draw();
        return d;
    }
    // Polls, with the clock moving one poll at a time, until `condition` holds (10 s at most).
    bool run_until(const std::function<bool()>& condition) {
        // The limit is real time, while the schedule runs on the window's clock. At 5 ms a round
        // there are at most about 2000 rounds, or 400 s of window time; a wait for 60 s of window
        // time needs 300 rounds, about 1.5 s.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            window().advance_clock(kPoll);
            // Worker threads need real time to make progress, which moving the window's clock does
            // not give them.
            std::this_thread::sleep_for(5ms);
        }
        // The last round may have brought the awaited result just as the time ran out, so the
        // condition gets one more look.
        return condition();
    }
    void click(std::string_view id) {
        // The section may lie below the visible part of the settings. Scrolling alone moves
        // nothing on screen until a frame is laid out, so the draw has to come between the scroll
        // and the click.
        desktop().focus_state().settings_scroll().scroll_to_child(kSyncSectionId,
                                                                  ui::ScrollStrategy::Top);
        window().draw();
        auto clicked = window().click(id);
        EXPECT_TRUE(clicked) << id << ": " << (clicked ? "" : clicked.error().to_string());
        // What the click or key changed in the library is in the lists once the reload is in.
        testing::settle_reload(desktop());
    }
    // Signs the library in behind the window's back, as another program would.
    void sign_in_directly(const SyncServer::Enrolment& enrolment) {
        // Writes the credentials to the library and the token to the token store without telling
        // the window. An `ASSERT_TRUE` that fails in here leaves only this helper, not the test
        // that called it.
        core::sync_client::FileTokenStore tokens;
        ASSERT_TRUE(store().sync_adopt_credentials(
            server_.url(),
            core::sync_client::DeviceCredentials{enrolment.device_id, enrolment.token,
                                                 enrolment.library_id, "Library"},
            tokens, database_));
    }
    // Asks a fresh token store for the entry under this library's path, so the answer is what is
    // stored, not what the window believes.
    bool has_token() { return core::sync_client::FileTokenStore().has_token(database_); }

    // Made anew for each test, as gtest builds one fixture object per test, so enrolments do not
    // carry over. It outlives `TearDown`, which waits for the workers that talk to it.
    SyncServer server_;
};

TEST_F(SyncViewTest, BrowserSignInThroughTheReturnAddress) {
    Desktop& d = start_settings();
    EXPECT_EQ(text_of("sync-turn-on"), "Turn on sync");
    EXPECT_EQ(text_of("sync-description"),
              "Keeps your shows, queue and listening position the same on all your devices. "
              "Everything works without it.");
    EXPECT_EQ(
        d.sync_room().sync_rows(),
        (std::vector<SyncRow>{SyncRow::TurnOn, SyncRow::PasteToggle, SyncRow::AdvancedToggle}));
    click("sync-turn-on");
    ASSERT_TRUE(d.sync_state().browser_connect()) << d.sync_state().sign_in_error().value_or("");
    ASSERT_EQ(window().opened_urls().size(), 1u);
    const std::string page = window().opened_urls().back();
    ASSERT_TRUE(page.starts_with(kAccount + "/connect?device_name=")) << page;
    // The page address carries the return address and the state as query parameters; reading them
    // back is how the test plays the browser's part.
    const std::string query = page.substr(page.find('?') + 1);
    const auto return_url = connect::query_value(query, "return");
    const auto state = connect::query_value(query, "state");
    ASSERT_TRUE(return_url && state);
    ASSERT_TRUE(return_url->starts_with("http://127.0.0.1:"));
    const auto port = static_cast<std::uint16_t>(std::stoi(return_url->substr(17)));

    // Waiting: the minutes count from the start; a second start does nothing.
    window().draw();
    EXPECT_EQ(d.sync_room().sync_rows(),
              (std::vector<SyncRow>{SyncRow::OpenAgain, SyncRow::CancelConnect}));
    EXPECT_EQ(text_of("sync-waiting-text"),
              "Finish in your browser: sign in or create your account, then come back here.");
    // 61 s is just past the first full minute, which is what makes the text count 1.
    window().advance_clock(61s);
    window().draw();
    EXPECT_TRUE(text_of("sync-waiting-text").ends_with(" (1 of 10 minutes)"));
    d.sync_room().connect_in_browser();
    click("sync-open-again");
    // One page from the start and one from "open again" make two; a page opened by the second
    // `connect_in_browser` would have made three.
    ASSERT_EQ(window().opened_urls().size(), 2u);
    EXPECT_EQ(window().opened_urls().back(), page);

    // A wrong callback leaves the wait on; the browser's right one signs the library in.
    EXPECT_EQ(request(port, get("/callback?token=t&state=x&device_id=d")),
              kAccount + "/connect/failed?reason=state_mismatch");
    // The test enrols the device itself, as the account page would do, and hands the token over
    // with the state taken from the opened page. That this request is answered at all shows that
    // the refused one before it did not close the port.
    const auto enrolment = server_.enroll("desk");
    EXPECT_TRUE(request(port, get("/callback?token=" + enrolment.token + "&state=" + *state +
                                  "&device_id=" + enrolment.device_id))
                    .starts_with(kAccount + "/connected?device="));
    // The redirect can reach the browser before the window has taken the credentials, so the
    // signed-in state is polled for, not read at once.
    ASSERT_TRUE(run_until([&] { return d.sync_state().sync_status().signed_in; }))
        << d.sync_state().sign_in_error().value_or("");
    EXPECT_FALSE(d.sync_state().browser_connect());
    EXPECT_TRUE(d.overlays().settings_open());
    EXPECT_EQ(d.overlays().settings_row(), kSettingsRowCount);
    // The first pass starts by itself and its result shows in the section.
    ASSERT_TRUE(run_until([&] {
        return d.sync_state().last_sync_ok_at().has_value() && !d.sync_state().sync_running();
    }));
    window().draw();
    EXPECT_EQ(text_of("sync-status-value"), "Synced just now");
    // The device was enrolled as "desk", yet the section shows this computer's default name.
    EXPECT_EQ(text_of("sync-device-name"), core::default_device_name());
}

TEST_F(SyncViewTest, TheTurnOnSyncCommandOpensTheSectionAndTheBrowser) {
    Desktop& d = start_listed();
    d.run_command(Command::TurnOnSync);
    EXPECT_TRUE(d.overlays().settings_open());
    // The sync section has no number among the ordinary rows: `kSettingsRowCount` as the current
    // row stands for it.
    EXPECT_EQ(d.overlays().settings_row(), kSettingsRowCount);
    ASSERT_TRUE(d.sync_state().browser_connect()) << d.sync_state().sign_in_error().value_or("");
    ASSERT_EQ(window().opened_urls().size(), 1u);
    EXPECT_TRUE(window().opened_urls().back().starts_with(kAccount + "/connect?"));
    // Again while the browser sign-in waits: the section, and no second page.
    d.run_command(Command::TurnOnSync);
    EXPECT_EQ(window().opened_urls().size(), 1u);
    // `TearDown` does not ask about `browser_connect()`, so the test ends the waiting sign-in
    // itself.
    d.sync_room().cancel_connect();
}

// The "Turn on sync" button stands in the value column at its own width, where the other rows'
// choices start, not stretched over the column like a text field.
TEST_F(SyncViewTest, TheTurnOnButtonKeepsItsOwnWidthInTheValueColumn) {
    Desktop& d = start_settings();
    for (const ui::Size size : {ui::Size{1220, 800}, ui::Size{1920, 1080}, ui::Size{2560, 1440}}) {
        const std::string at = fmt::format("at {}x{}", size.width, size.height);
        window().resize(size);
        d.focus_state().settings_scroll().scroll_to_child(kSyncSectionId, ui::ScrollStrategy::Top);
        window().draw();
        // These point into the frame just drawn, so they are looked up again after each resize and
        // draw.
        const ui::Element* button = window().frame().find("sync-turn-on");
        const ui::Element* choice = window().frame().find("global-speed-0");
        const ui::Element* section = window().frame().find(kSyncSectionId);
        ASSERT_TRUE(button && choice && section) << at;
        EXPECT_NEAR(button->bounds().x, choice->bounds().x, 0.5f) << at;
        EXPECT_NEAR(button->bounds().x - section->bounds().x, settings_style::settings_value_column,
                    0.5f)
            << at;
        // Its label and padding, no more.
        ASSERT_EQ(button->children().size(), 1u) << at;
        const float label = button->children().front().bounds().width;
        // The limit is the label plus 12 of padding and one border on either side, with half a
        // unit for rounding. A label 80 wide with a border of 1 may give a button of at most 80 +
        // 2 * 13 + 0.5 = 106.5.
        EXPECT_LE(button->bounds().width, label + 2 * (12 + settings_style::border_width) + 0.5f)
            << at;
    }
}

TEST_F(SyncViewTest, StartingAnEpisodeSyncsFirstWhenAPassIsDue) {
    sign_in_directly(server_.enroll("desk"));
    add_show("https://a.example/feed", "Alpha", 1);
    Desktop& d = start_listed();
    // The start alone must not have begun a pass, or the check after `play_episode` would prove
    // nothing. The clock is not moved in between, so the schedule cannot be what starts it.
    ASSERT_FALSE(d.sync_state().sync_running());
    ASSERT_FALSE(d.library_lists().episodes().empty());
    d.player_room().play_episode(d.library_lists().episodes().front().id);
    EXPECT_TRUE(d.sync_state().sync_running());
}

TEST_F(SyncViewTest, CancelAndStartErrors) {
    Desktop& d = start_settings();
    click("sync-turn-on");
    ASSERT_TRUE(d.sync_state().browser_connect());
    click("sync-cancel-connect");
    EXPECT_FALSE(d.sync_state().browser_connect());
    // The thread ends within 50 ms without an answer, and nothing shows a message.
    for (int i = 0; i < 20; ++i) {
        // Twenty rounds make 200 ms of real time, four times what the thread needs to end, and 4 s
        // of window time for the polls that would bring a late message in.
        std::this_thread::sleep_for(10ms);
        window().advance_clock(kPoll);
    }
    window().draw();
    EXPECT_FALSE(d.sync_state().sign_in_error());
    EXPECT_FALSE(find("sync-connect-error"));
    EXPECT_EQ(text_of("sync-turn-on"), "Turn on sync");

    // An account address that fails the check opens nothing.
    const auto opened = window().opened_urls().size();
    ::setenv("QUILLORA_ACCOUNT_URL", "http://account.example.com", 1);
    // The variable was changed with the window already open, so this also shows that the address
    // is read at each start of a sign-in and not once at launch.
    click("sync-turn-on");
    EXPECT_FALSE(d.sync_state().browser_connect());
    EXPECT_EQ(text_of("sync-connect-error"),
              "account URL must be https (plain http only on this computer)");
    ::setenv("QUILLORA_ACCOUNT_URL", "https://account.example.com/?x=1", 1);
    click("sync-turn-on");
    EXPECT_EQ(text_of("sync-connect-error"),
              "account URL must not contain a query, fragment or control characters");
    // Compared with the count taken before both refused addresses, so neither of them opened a
    // page.
    EXPECT_EQ(window().opened_urls().size(), opened);
}

TEST_F(SyncViewTest, SignInByCodeWithItsErrors) {
    Desktop& d = start_settings();
    click("sync-advanced-toggle");
    ASSERT_TRUE(find("sync-server-input-wrap"));
    // `error` is the beginning of the expected message, since the text for an invalid address goes
    // on with details after the colon.
    struct Case {
        std::string address;
        std::string code;
        std::string error;
    };
    const Case cases[] = {
        {server_.url(), "", "Enter a sign-in code."},
        {"not an address", "code", "invalid server address: "},
        {"http://example.com", "code",
         "refusing a plain http:// server address except on loopback"},
    };
    for (const auto& c : cases) {
        d.focus_state().server_input()->set_text(c.address);
        d.focus_state().sign_in_code_input()->set_text(c.code);
        click("sync-sign-in-button");
        ASSERT_TRUE(d.sync_state().sign_in_error()) << c.address;
        EXPECT_TRUE(d.sync_state().sign_in_error()->starts_with(c.error))
            << *d.sync_state().sign_in_error();
        // The code is wiped even when the attempt is refused, so each try needs a code typed anew.
        EXPECT_EQ(d.focus_state().sign_in_code_input()->text(), "");
        // These refusals are made on the spot, before any worker starts, which is why the error
        // can be read right after the click.
        EXPECT_FALSE(d.sync_state().sign_in_running());
    }
    window().draw();
    EXPECT_TRUE(find("sync-server-error"));

    d.focus_state().server_input()->set_text(server_.url());
    d.focus_state().sign_in_code_input()->set_text(server_.issue_code());
    click("sync-sign-in-button");
    // Checked before `run_until` moves the clock, while the sign-in is still waiting for its
    // answer.
    EXPECT_TRUE(d.sync_state().sign_in_running());
    window().draw();
    EXPECT_EQ(text_of("sync-sign-in-button"), "Signing in\u2026");
    ASSERT_TRUE(run_until([&] { return d.sync_state().sync_status().signed_in; }))
        << d.sync_state().sign_in_error().value_or("");
    EXPECT_FALSE(d.sync_state().sign_in_error());
}

TEST_F(SyncViewTest, PastedCredentials) {
    Desktop& d = start_settings();
    click("sync-paste-toggle");
    ASSERT_TRUE(d.sync_state().paste_code_open());
    const auto enrolment = server_.enroll("desk");
    d.focus_state().device_id_input()->set_text(enrolment.device_id);
    d.focus_state().device_token_input()->set_text("with space");
    click("sync-paste-connect");
    EXPECT_EQ(d.sync_state().sign_in_error(),
              "Copy both the device ID and the device token from your account page.");
    // A refused token stays in its field for correcting, unlike a refused sign-in code, which is
    // cleared.
    EXPECT_EQ(d.focus_state().device_token_input()->text(), "with space");

    // Blanks around the token are cut off, while one inside it is refused as above. The comparison
    // with the stored token at the end shows that neither the spaces nor the line break were kept.
    d.focus_state().device_token_input()->set_text("  " + enrolment.token + "\n");
    click("sync-paste-connect");
    EXPECT_EQ(d.focus_state().device_token_input()->text(), "");
    EXPECT_EQ(d.focus_state().device_id_input()->text(), enrolment.device_id);
    ASSERT_TRUE(run_until([&] { return d.sync_state().sync_status().signed_in; }))
        << d.sync_state().sign_in_error().value_or("");
    EXPECT_FALSE(d.sync_state().paste_code_open());
    EXPECT_EQ(*core::sync_client::FileTokenStore().get(database_), enrolment.token);
}

TEST_F(SyncViewTest, ALibraryWithATokenIsNotSignedInAgain) {
    Desktop& d = start_settings();
    // The token arrives after the window read the library, as from another program.
    sign_in_directly(server_.enroll("first"));
    click("sync-advanced-toggle");
    d.focus_state().server_input()->set_text(server_.url());
    d.focus_state().sign_in_code_input()->set_text(server_.issue_code());
    click("sync-sign-in-button");
    // The window still shows the signed-out rows, so the refusal comes from looking at the
    // library's stored token when the button is pressed, not from the state read at the start.
    EXPECT_EQ(d.sync_state().sign_in_error(), std::string(connect::kAlreadySignedIn));
    EXPECT_FALSE(d.sync_state().sign_in_running());
    click("sync-turn-on");
    EXPECT_FALSE(d.sync_state().browser_connect());
    EXPECT_EQ(d.sync_state().sign_in_error(), std::string(connect::kAlreadySignedIn));
}

TEST_F(SyncViewTest, TurnOffAsksFirstWhileChangesWait) {
    sign_in_directly(server_.enroll("desk"));
    add_show("https://feeds.example.com/one", "One", 2);
    Desktop& d = start_settings();
    ASSERT_TRUE(d.sync_state().sync_status().signed_in);
    // Subscribing after the library was signed in leaves changes to send. Without them this test
    // would not reach the case where turning off asks first.
    ASSERT_GT(d.sync_state().sync_status().pending, 0u);
    // Automatic passes are held back here, so that the changes stay pending.
    testing::TestSeam::mark_sync_blocked(d);
    window().draw();
    EXPECT_EQ(d.sync_room().sync_rows(),
              (std::vector<SyncRow>{SyncRow::ManageAccount, SyncRow::SyncNow, SyncRow::TurnOff}));
    click("sync-manage-account");
    EXPECT_EQ(window().opened_urls().back(), kAccount + "/account");
    // The first click only asks: the token is still there and the button's label changes. The
    // second click removes the token.
    click("sync-turn-off");
    EXPECT_TRUE(has_token());
    window().draw();
    EXPECT_EQ(text_of("sync-turn-off"), "Confirm: turn off sync");
    click("sync-turn-off");
    EXPECT_FALSE(has_token());
    EXPECT_FALSE(d.sync_state().sync_status().signed_in);
    // The block set through the seam above is lifted too, so a later sign-in does not begin with
    // automatic passes held back.
    EXPECT_FALSE(d.sync_state().sync_blocked());
    window().draw();
    EXPECT_EQ(text_of("sync-turn-on"), "Turn on sync");
}

TEST_F(SyncViewTest, ResultsAndTheAutomaticSchedule) {
    sign_in_directly(server_.enroll("desk"));
    Desktop& d = start_settings();
    // The first poll starts the first pass by itself.
    ASSERT_TRUE(run_until([&] {
        return d.sync_state().last_sync_ok_at().has_value() && !d.sync_state().sync_running();
    }));
    const auto first = *d.sync_state().last_sync_at();
    // The window time of the poll that saw the pass end, needed for the upper limit below.
    const auto ended = window().executor().now();

    // Idle: the next pass 60 s after the last start (or at the poll after the pass ended, had
    // it taken longer), not before and not later.
    ASSERT_TRUE(run_until([&] { return *d.sync_state().last_sync_at() != first; }));
    EXPECT_GE(*d.sync_state().last_sync_at() - first, 60s);
    // With the first pass started at 0 s and seen to end at 5 s, the next must start between 60 s
    // and 60.2 s. Had it ended at 75 s, the limit would be 75.2 s. One `kPoll` is allowed because
    // passes start on polls.
    EXPECT_LE(*d.sync_state().last_sync_at(), std::max(first + 60s, ended) + kPoll);
    ASSERT_TRUE(run_until([&] { return !d.sync_state().sync_running(); }));

    // A failure of a kind that needs the user blocks automatic passes; "Sync now" runs anyway.
    const auto fail = [&](SyncErrorKind kind, std::optional<std::uint64_t> retry) {
        // Plays the end of a pass without a worker: the running flag is raised first, as a real
        // pass would have it, and the report then goes through the same handler as a real result.
        core::SyncReport report;
        report.error = core::sync_client::SyncError{kind, "it failed", retry};
        testing::TestSeam::mark_sync_running(d, true);
        ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_sync_result,
                                               player::SyncResult{report}));
        // Takes the result without moving the window's clock, so times computed in the handler can
        // be compared exactly, as the 120 s of the retry delay are below.
        d.poll_workers();
    };
    fail(SyncErrorKind::SignedOut, std::nullopt);
    EXPECT_TRUE(d.sync_state().sync_blocked());
    window().draw();
    EXPECT_EQ(text_of("sync-status-value"), "Signed out on the server. Sign in again.");
    const auto blocked_at = *d.sync_state().last_sync_at();
    // Twice the idle interval of 60 s, so an unblocked schedule would have started a pass.
    window().advance_clock(120s);
    EXPECT_EQ(*d.sync_state().last_sync_at(), blocked_at);
    click("sync-now-button");
    EXPECT_FALSE(d.sync_state().sync_blocked());
    EXPECT_TRUE(d.sync_state().sync_running());
    ASSERT_TRUE(run_until([&] { return !d.sync_state().sync_running(); }));

    // Network failures keep the start of their run; their retry delay holds the schedule back.
    fail(SyncErrorKind::Network, 120);
    const auto since = d.sync_state().sync_network_failing_since();
    ASSERT_TRUE(since);
    EXPECT_FALSE(d.sync_state().sync_blocked());
    // Moves the clock between the two failures, so that a start time written anew by the second
    // one would differ from `since`.
    window().advance_clock(1s);
    fail(SyncErrorKind::Network, std::nullopt);
    EXPECT_EQ(d.sync_state().sync_network_failing_since(), since);
    window().draw();
    EXPECT_EQ(text_of("sync-status-value"), "it failed");
    // A failure of another kind ends the run of network failures, because it is no longer the
    // connection that fails.
    fail(SyncErrorKind::Server, 120);
    EXPECT_FALSE(d.sync_state().sync_network_failing_since());
    const auto retry_at = *d.sync_state().sync_retry_at();
    EXPECT_EQ(retry_at - window().executor().now(), 120s);
    const auto before = *d.sync_state().last_sync_at();
    // 100 s is past the idle interval of 60 s but short of the retry delay of 120 s, so it is the
    // delay that holds the pass back.
    window().advance_clock(100s);
    EXPECT_EQ(*d.sync_state().last_sync_at(), before);
    ASSERT_TRUE(run_until([&] { return *d.sync_state().last_sync_at() != before; }));
    EXPECT_GE(*d.sync_state().last_sync_at(), retry_at);
    ASSERT_TRUE(run_until([&] { return !d.sync_state().sync_running(); }));

    // A local change is synced 3 s later.
    const auto quiet = *d.sync_state().last_sync_at();
    const auto changed_at = window().executor().now();
    testing::TestSeam::mark_local_change_at(d, changed_at);
    window().advance_clock(2s);
    EXPECT_EQ(*d.sync_state().last_sync_at(), quiet);
    ASSERT_TRUE(run_until([&] { return *d.sync_state().last_sync_at() != quiet; }));
    EXPECT_GE(*d.sync_state().last_sync_at() - changed_at, 3s);
    // The last pass started only moments ago and the idle interval is 60 s, so a pass within 4 s
    // can only come from the local change.
    EXPECT_LT(*d.sync_state().last_sync_at() - changed_at, 4s);
    // The pass takes the mark away when it starts; otherwise the same change would call for
    // another pass.
    EXPECT_FALSE(d.sync_state().first_local_change_at());
}

// A second application instance on a library in a home of its own, signed in to the same account.
struct OtherInstance {
    std::shared_ptr<DesktopView> view = std::make_shared<DesktopView>();
    std::unique_ptr<ui::TestWindow> window;

    OtherInstance(const std::filesystem::path& database, DesktopEnvironment environment) {
        std::filesystem::create_directories(database.parent_path());
        auto registry = core::LibraryRegistry::load_or_create(database);
        auto lock = core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner);
        auto store = core::Store::open(database);
        EXPECT_TRUE(registry && lock && store);
        // The window is made around a view whose `desktop` is still empty, because
        // `Desktop::create` needs the window to exist.
        window = std::make_unique<ui::TestWindow>(view, ui::Size{1220, 800}, 1.0f,
                                                  std::make_shared<IconAssets>());
        view->desktop = Desktop::create(
            StartState{Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown),
                       std::move(*store), std::move(*lock), database, std::move(*registry)},
            window->window(), std::move(environment));
    }
    ~OtherInstance() {
        // The desktop was created on this window, so it has to end first. Left to the members' own
        // order, `window` would be destroyed before `view` and the desktop it holds.
        view->desktop.reset();
        window.reset();
    }
    Desktop& d() { return *view->desktop; }
};

TEST_F(SyncViewTest, AShowSubscribedInOneInstanceArrivesInTheOther) {
    const std::string rss =
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Shared</title>"
        "<item><title>Shared 1</title><guid>s1</guid>"
        "<enclosure url=\"http://127.0.0.1:9/a.mp3\" type=\"audio/mpeg\" length=\"1\"/>"
        "</item></channel></rss>";
    // Declared before the second instance and so destroyed after it, which keeps the feed
    // answering for as long as that instance may fetch.
    base::testing::HttpServer feeds([&](httplib::Server& server) {
        server.Get("/shared.xml", [rss](const httplib::Request&, httplib::Response& res) {
            res.set_content(rss, "application/rss+xml");
        });
    });
    sign_in_directly(server_.enroll("laptop"));
    Desktop& a = start_settings();
    const std::filesystem::path other_home = dir_ / "other-home" / "quillora.sqlite";
    std::filesystem::create_directories(other_home.parent_path());
    {
        // `sign_in_directly` works on the fixture's own library, so the other one is signed in
        // here by hand. The block closes this store before the second instance locks and opens the
        // library.
        auto store = core::Store::open(other_home);
        ASSERT_TRUE(store);
        const auto enrolment = server_.enroll("desktop");
        core::sync_client::FileTokenStore tokens;
        ASSERT_TRUE(store->sync_adopt_credentials(
            server_.url(),
            core::sync_client::DeviceCredentials{enrolment.device_id, enrolment.token,
                                                 enrolment.library_id, "Library"},
            tokens, other_home));
    }
    OtherInstance b(other_home, workers_.counting(without_player()));
    ASSERT_TRUE(testing::reload_now(b.d()));
    ASSERT_TRUE(b.d().sync_state().sync_status().signed_in);

    // A show subscribed in the first library, as another connection to it writes it.
    auto a_store = core::Store::open(a.settings_state().database_path());
    ASSERT_TRUE(a_store) << a_store.error().to_string();
    ASSERT_TRUE(a_store->subscribe(feeds.url("/shared.xml"), "Shared"));
    // Started by hand, so the new subscription goes out without waiting for the schedule.
    a.sync_room().sync_now_by_user();
    ASSERT_TRUE(run_until([&] {
        return a.sync_state().last_sync_ok_at().has_value() && !a.sync_state().sync_running();
    })) << (a.sync_state().last_sync_error() ? a.sync_state().last_sync_error()->message : "");
    const auto arrived = [&] {
        for (const auto& show : b.d().library_lists().subscriptions()) {
            if (show.title == "Shared") return true;
        }
        return false;
    };
    // `run_until` moves only the fixture's window, so the second one needs a loop that moves its
    // own clock. Nothing is clicked there: its automatic pass has to bring the show.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!arrived() && std::chrono::steady_clock::now() < deadline) {
        b.window->advance_clock(kPoll);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(arrived());
    const auto settle = std::chrono::steady_clock::now() + 10s;
    // The arrived show may still have a pass or a feed fetch running behind it. Both are given up
    // to 10 s to end before the instance and the feed server go away.
    while ((b.d().sync_state().sync_running() || b.d().workers().feed_fetches_in_flight() > 0) &&
           std::chrono::steady_clock::now() < settle) {
        b.window->advance_clock(kPoll);
        std::this_thread::sleep_for(5ms);
    }
}

// Pictures of the sync section for a person to look at: signed out with the advanced rows open,
// and signed in after a pass. "Sync now" during a pass only gives the keyboard back.
TEST_F(SyncViewTest, PicturesOfTheSyncSectionSignedOutAndSignedIn) {
    {
        // The reference lives only in this block, since the desktop it names is destroyed right
        // after it.
        Desktop& d = start_settings();
        click("sync-advanced-toggle");
        EXPECT_TRUE(d.sync_state().advanced_server_open());
        d.focus_state().settings_scroll().scroll_to_child(kSyncSectionId, ui::ScrollStrategy::Top);
        window().draw();
        // Only the saving is checked; the picture is not compared with anything.
        ASSERT_TRUE(window().paint().save_png(picture_path("sync-signed-out.png")));
    }
    // The window ends and the library is signed in behind its back before the next start.
    view_->desktop.reset();
    window_.reset();
    view_.reset();
    sign_in_directly(server_.enroll("desk"));
    Desktop& d = start_settings();
    ASSERT_TRUE(run_until([&] {
        return d.sync_state().last_sync_ok_at().has_value() && !d.sync_state().sync_running();
    }));
    const auto last = *d.sync_state().last_sync_at();
    testing::TestSeam::mark_sync_running(d, true);
    click("sync-now-button");
    // The time of the last start is unchanged, so the click began no second pass.
    EXPECT_EQ(*d.sync_state().last_sync_at(), last);
    // No worker stands behind the flag, so nothing else would lower it: the picture would show a
    // running pass, and `TearDown` would wait its full 10 s.
    testing::TestSeam::mark_sync_running(d, false);
    d.focus_state().settings_scroll().scroll_to_child(kSyncSectionId, ui::ScrollStrategy::Top);
    window().draw();
    ASSERT_TRUE(window().paint().save_png(picture_path("sync-signed-in.png")));
}

}  // namespace
}  // namespace quillora::desktop::testing
