// Two devices, each the real application on a library of its own under a display of its own,
// signed in to one account of a loopback sync server that outlives both: a show added on one
// arrives on the other, playback on one is continued on the other, which pauses the first, and
// an episode archived on one is archived on the other.

#include <httplib.h>

#include <map>
#include <memory>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "session.hpp"

namespace quillora::desktop::end_to_end {
namespace {

using base::testing::HttpServer;
using sync::testing::SyncServer;

std::string night_feed() {
    std::string xml =
        "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Night Trains</title>"
        "<description>Sleeper services across the continent.</description>";
    for (int i = 3; i >= 1; --i) {
        xml += "<item><guid>night-" + std::to_string(i) + "</guid><title>Night train " +
               std::to_string(i) + "</title><pubDate>" + std::to_string(i) +
               " Jun 2026 22:00:00 GMT</pubDate><enclosure url=\"/audio/" + std::to_string(i) +
               ".wav\" type=\"audio/wav\"/></item>";
    }
    return xml + "</channel></rss>";
}

// One device: a display, a session bus and the application in a home of its own.
struct Device {
    Device(const fs::path& root, const std::string& name)
        : display(root / name), app(display, bus, root / name) {}

    testing::SessionBus bus;
    XDisplay display;
    App app;
};

class EndToEndSync : public ::testing::Test {
  protected:
    void SetUp() override {
        player::testing::write_wav(root_ / "tone.wav", 600);
        tone_ = read_text(root_ / "tone.wav");
    }

    // A device `name`, whose library is signed in to the account beforehand when `signed_in`.
    std::unique_ptr<Device> device(const std::string& name, bool signed_in) {
        fs::create_directories(root_ / name);
        auto made = std::make_unique<Device>(root_, name);
        EXPECT_FALSE(made->bus.address().empty());
        EXPECT_FALSE(made->display.name().empty());
        if (!signed_in) return made;
        const fs::path database = made->app.database();
        fs::create_directories(database.parent_path());
        const SyncServer::Enrolment enrolment = sync_.enroll(name);
        tokens_[name] = enrolment.token;
        auto store = core::Store::open(database);
        EXPECT_TRUE(store) << store.error().to_string();
        if (store) {
            core::sync_client::FileTokenStore tokens;
            const auto adopted = store->sync_adopt_credentials(
                sync_.url(),
                core::sync_client::DeviceCredentials{enrolment.device_id, enrolment.token,
                                                     enrolment.library_id, "Library"},
                tokens, database);
            EXPECT_TRUE(adopted) << adopted.error().to_string();
        }
        return made;
    }

    // Requests of the device `name` to `path` whose body holds `text`.
    std::size_t requests(const std::string& name, const std::string& path,
                         const std::string& text = "") const {
        std::size_t found = 0;
        for (const auto& request : sync_.requests()) {
            if (request.path == path && request.authorization == "Bearer " + tokens_.at(name) &&
                request.body.find(text) != std::string::npos) {
                ++found;
            }
        }
        return found;
    }

    // Signs the running application of device `name` in as a person does with a sign-in code
    // from another device: the settings' sync section, its own-server fields, Sign in.
    void sign_in_with_code(App& app, const std::string& name) {
        ASSERT_TRUE(app.act_and_settle([&] { palette(app, "Turn on sync"); }, "sync-settings"));
        // "Turn on sync" also starts the sign-in in the browser: it is cancelled for the code,
        // and the section, longer again, keeps the scroll of the shorter one.
        ASSERT_TRUE(app.act_and_settle([&] { app.click(654, 505); }, "sync-cancel-connect"));
        ASSERT_TRUE(app.act_and_settle([&] { app.click(583, 561); },  // Advanced: your own server
                                       "sync-own-server"));
        // A field takes the keys once its focus is drawn; keys typed before then reach the root.
        ASSERT_TRUE(app.act_and_settle([&] { app.click(698, 598); },  // Server address
                                       "sync-server-field"));
        app.type(sync_.url());
        ASSERT_TRUE(app.act_and_settle([&] { app.click(698, 644); },  // Sign-in code
                                       "sync-code-field"));
        app.type(sync_.issue_code());
        app.picture("sync-phone-sign-in");
        // Sign in lies past the body's lower edge, which shows it only once scrolled to; Enter in
        // the field signs in as it does.
        app.key("Return");
        const core::sync_client::FileTokenStore tokens;
        ASSERT_TRUE(app.until([&] { return tokens.has_token(app.database()); }, "sync-sign-in"))
            << app.log();
        const auto token = tokens.get(app.database());
        ASSERT_TRUE(token && *token);
        tokens_[name] = **token;
        app.picture("sync-phone-signed-in");
        app.keys({"Escape", "Escape"});
    }

    // Runs a command of the palette by its name.
    static void palette(const App& app, const std::string& command) {
        app.key("ctrl+k");
        app.type(command);
        app.key("Return");
    }

    fs::path root_ = session_root();
    std::string tone_;
    std::map<std::string, std::string> tokens_;
    SyncServer sync_;
    HttpServer feeds_{[this](httplib::Server& server) {
        server.Get("/night.xml", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(night_feed(), "application/rss+xml");
        });
        server.Get(R"(/audio/\d\.wav)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(tone_, "audio/wav");
        });
    }};
};

TEST_F(EndToEndSync, AShowAddedOnOneDeviceArrivesOnTheOtherWhichThenContinuesItsPlayback) {
    auto laptop = device("Laptop", true);
    auto phone = device("Phone", false);
    App& a = laptop->app;
    App& b = phone->app;
    const LibraryFile a_library = a.library();
    const LibraryFile b_library = b.library();
    ASSERT_NO_FATAL_FAILURE(a.start());
    ASSERT_NO_FATAL_FAILURE(b.start());

    // The laptop adds a show; its sync pass sends it to the server.
    a.key("ctrl+shift+a");
    a.type(feeds_.url("/night.xml"));
    a.key("Return");
    ASSERT_TRUE(a.until([&] { return a_library.number("SELECT count(*) FROM episodes") == 3; },
                        "sync-laptop-add"))
        << a.log();
    ASSERT_TRUE(a.until([&] { return !sync_.operations(sync_.default_library_id()).empty(); },
                        "sync-laptop-sent"))
        << a.log();

    // The phone signs in with a code and syncs: it has the show, with its episodes fetched from
    // the feed.
    ASSERT_NO_FATAL_FAILURE(sign_in_with_code(b, "Phone"));
    palette(b, "Sync now");
    ASSERT_TRUE(b.until(
        [&] {
            return b_library.text("SELECT title FROM subscriptions") == "Night Trains" &&
                   b_library.number("SELECT count(*) FROM episodes") == 3;
        },
        "sync-phone-arrived"))
        << b.log();
    b.key("4");
    b.picture("sync-phone-arrived");

    // The laptop plays the newest episode and tells the server.
    const std::string position_sql =
        "SELECT c.position_ms FROM playback_checkpoints c JOIN episodes e ON e.id = c.episode_id "
        "WHERE e.title = 'Night train 3'";
    // The show is open, its newest episode selected, once that episode's download is asked for.
    ASSERT_TRUE(a.until([&] { return a_library.number("SELECT count(*) FROM downloads") == 1; },
                        "sync-laptop-open"));
    a.key("Return");
    ASSERT_TRUE(a.until(
        [&] {
            return a_library.number(position_sql) >= 2000 &&
                   requests("Laptop", "/v1/actions", "\"playing\":true") > 0;
        },
        "sync-laptop-playing"))
        << a.log();
    // The laptop syncs now: the server learns of the episode from its listening position (and
    // names it as a directory would).
    sync_.set_episode_title(feed::identity::episode_sync_id(feeds_.url("/night.xml"), "night-3"),
                            "Night train 3");
    palette(a, "Sync now");
    ASSERT_TRUE(a.until([&] { return requests("Laptop", "/v1/ops", "night-3") > 0; },
                        "sync-laptop-position"))
        << a.log();
    // The phone learns of it at its next look at the server's state, and offers to continue.
    const std::size_t looked = requests("Phone", "/v1/state");
    ASSERT_TRUE(
        b.until([&] { return requests("Phone", "/v1/state") >= looked + 2; }, "sync-phone-state"))
        << b.log();
    b.picture("sync-phone-offer");

    // "Continue here" on the phone: it plays from where the laptop was, and the laptop pauses.
    const long long handed_at = a_library.number(position_sql);
    palette(b, "Continue here");
    ASSERT_TRUE(b.until([&] { return b_library.number(position_sql) >= handed_at + 1000; },
                        "sync-phone-continues"))
        << b_library.number(position_sql) << " after the laptop's " << handed_at << "\n"
        << b.log();
    EXPECT_GT(requests("Phone", "/v1/actions", "playback.takeover"), 0u);
    ASSERT_TRUE(a.until([&] { return requests("Laptop", "/v1/actions", "\"playing\":false") > 0; },
                        "sync-laptop-paused"))
        << a.log();
    a.picture("sync-laptop-paused");
    b.picture("sync-phone-playing");

    // The laptop archives the episode it handed over (still its selected row), and both sync:
    // the phone's row says archived too.
    const std::string current_sql = "SELECT current FROM episodes WHERE title = 'Night train 3'";
    ASSERT_EQ(b_library.number(current_sql), 1);
    const std::size_t archives_sent = requests("Laptop", "/v1/ops", "\"current\":false");
    a.key("a");
    ASSERT_TRUE(a.until([&] { return a_library.number(current_sql) == 0; }, "sync-laptop-archive"))
        << a.log();
    palette(a, "Sync now");
    ASSERT_TRUE(
        a.until([&] { return requests("Laptop", "/v1/ops", "\"current\":false") > archives_sent; },
                "sync-laptop-archive-sent"))
        << a.log();
    palette(b, "Sync now");
    ASSERT_TRUE(b.until([&] { return b_library.number(current_sql) == 0; }, "sync-phone-archived"))
        << b.log();
    b.picture("sync-phone-archived");
    EXPECT_EQ(a_library.number(current_sql), 0);

    EXPECT_EQ(a.quit(), 0) << a.log();
    EXPECT_EQ(b.quit(), 0) << b.log();
    // The phone's library keeps the episode at least where the laptop handed it over.
    EXPECT_GE(b_library.number(position_sql), handed_at);
}

}  // namespace
}  // namespace quillora::desktop::end_to_end
