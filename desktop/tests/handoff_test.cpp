// Playback handoff through the window: real root views on libraries signed in to the loopback sync
// server, a loopback server for the shared show's feed and audio, the real player on the null
// output, and the window's fake clock driving the polls. Device A plays; device B sees it and
// continues here (importing the show it lacks) while A pauses; the state and report cadences; the
// 30 s window of a handed-over episode; a replaced start; a takeover lost in transport; signing
// out; and the last report at quit and when the window goes.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../src/root/status_room.hpp"
#include "../src/search/search_room.hpp"
#include "../src/sync/sync_room.hpp"
#include "counted_workers.hpp"
#include "harness.hpp"
#include "quillora/base/hash.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/commands.hpp"
#include "quillora/desktop/desktop.hpp"
#include "quillora/desktop/icons.hpp"
#include "quillora/feed/fetch.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/player/testing/audio_files.hpp"
#include "quillora/sync/testing/sync_server.hpp"
#include "quillora/ui/test_window.hpp"
#include "reload_wait.hpp"
#include "scratch_dir.hpp"

namespace quillora::desktop::testing {
namespace {

using namespace std::chrono_literals;
using core::sync_client::handoff::Presence;
using sync::testing::SyncServer;

constexpr auto kPoll = 200ms;

template <typename T, typename E>
T must(base::Result<T, E> result) {
    EXPECT_TRUE(result) << result.error().to_string();
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
}

void must_ok(const base::Status& status) {
    ASSERT_TRUE(status) << status.error().to_string();
}

// Polls `condition` in real time until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// One action this device sent to "/v1/actions".
struct Action {
    std::string type;  // "playback.report" or "playback.takeover"
    std::string session_id;
    std::int64_t position_ms = 0;
    std::optional<bool> playing;  // reports only
};

// A root view in its own headless window on the library at `database`.
struct Device {
    std::filesystem::path database;
    std::shared_ptr<DesktopView> view;
    std::unique_ptr<ui::TestWindow> window;

    Desktop& d() const { return *view->desktop; }

    // Lets the poll that ran last finish its state request: the thread's answer is awaited and
    // applied, so that the next state request falls due exactly 5 s after this one.
    void settle() const {
        EXPECT_TRUE(eventually([&] {
            if (!d().sync_state().handoff().handoff_state_in_flight) return true;
            d().poll_workers();
            return !d().sync_state().handoff().handoff_state_in_flight;
        })) << "the handoff state was not answered";
    }
    // Moves the clock on by `duration`, one poll at a time, each state request answered.
    void run_for(std::chrono::milliseconds duration) const {
        for (auto elapsed = 0ms; elapsed < duration; elapsed += kPoll) {
            window->advance_clock(kPoll);
            settle();
        }
    }
    // Polls until `condition` holds (in real time, with the clock moving along).
    bool run_until(const std::function<bool()>& condition,
                   std::chrono::milliseconds limit = 20s) const {
        return eventually(
            [&] {
                if (condition()) return true;
                window->advance_clock(kPoll);
                std::this_thread::sleep_for(5ms);
                return condition();
            },
            limit);
    }
};

class HandoffTest : public ScratchDirTest {
  protected:
    void SetUp() override {
        ScratchDirTest::SetUp();
        ::setenv("QUILLORA_AUDIO_OUTPUT", "null", 1);
        player::testing::write_wav(dir_ / "one.wav", 60.0);
        audio_ = read(dir_ / "one.wav");
        web_.emplace([this](httplib::Server& server) {
            server.Get("/audio/one.wav", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(audio_, "audio/wav");
            });
            // Audio that never arrives: its episode stays loading.
            server.Get("/audio/stalled.wav", [this](const httplib::Request&, httplib::Response&) {
                eventually([this] { return released_.load(); }, 60s);
            });
            server.Get("/show/feed.xml", [](const httplib::Request& req, httplib::Response& res) {
                const std::string base = "http://" + req.get_header_value("Host");
                const auto item = [&](const std::string& guid, const std::string& title,
                                      const std::string& file, const std::string& date) {
                    return "<item><guid>" + guid + "</guid><title>" + title +
                           "</title><enclosure url='" + base + "/audio/" + file +
                           "' type='audio/wav'/><pubDate>" + date + "</pubDate></item>";
                };
                res.set_content(
                    "<?xml version='1.0'?><rss version='2.0'><channel><title>Shared show</title>" +
                        item("one", "Episode one", "one.wav", "Tue, 02 Jan 2024 00:00:00 GMT") +
                        item("stalled", "Episode stalled", "stalled.wav",
                             "Mon, 01 Jan 2024 00:00:00 GMT") +
                        "</channel></rss>",
                    "application/rss+xml");
            });
        });
        feed_url_ = must(feed::identity::normalize_feed_url(web_->url("/show/feed.xml")));
    }

    void TearDown() override {
        released_ = true;
        for (auto& device : devices_) {
            if (!device->view->desktop) continue;
            Desktop& d = device->d();
            // The artwork passes of the start run in the library's folder: they end first.
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while ((d.workers().reload_running() || d.workers().artwork_pass_running()) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(5ms);
                d.poll_workers();
            }
            if (auto stopped = d.sync_room().take_now_playing(d.playback_state().playback(), false))
                stopped->join();
            device->view->desktop.reset();
            device->window.reset();
        }
        devices_.clear();
        workers_.wait_until_done();
        ScratchDirTest::TearDown();
    }

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A library of its own named `name`, signed in to `server` as `enrolment` when one is given.
    std::filesystem::path library(const std::string& name,
                                  std::optional<SyncServer::Enrolment> enrolment,
                                  std::optional<std::string> server_url = std::nullopt) {
        const std::filesystem::path database = dir_ / name / "quillora.sqlite";
        std::filesystem::create_directories(database.parent_path());
        auto store = must(core::Store::open(database));
        if (enrolment) {
            core::sync_client::FileTokenStore tokens;
            must_ok(store.sync_adopt_credentials(
                server_url.value_or(server_.url()),
                core::sync_client::DeviceCredentials{enrolment->device_id, enrolment->token,
                                                     enrolment->library_id, "Library"},
                tokens, database));
        }
        return database;
    }

    // Subscribes the library to the shared show; gives the show's id.
    std::string subscribe(const std::filesystem::path& database) {
        auto store = must(core::Store::open(database));
        return must(store.import_feed(feed_url_, must(feed::fetch(feed_url_))));
    }

    // Starts the root view of the library as the application does, with the real player. The
    // window starts no sync passes here, so the player is not made to wait for one.
    // `players_refused`: how many of the first player starts fail, as without an audio device.
    Device& start(const std::filesystem::path& database, int players_refused = 0) {
        auto device = std::make_unique<Device>();
        device->database = database;
        auto registry = must(core::LibraryRegistry::load_or_create(database));
        auto lock = must(core::LibraryLock::acquire(database, core::LibraryLock::kDesktopOwner));
        auto store = must(core::Store::open(database));
        DesktopEnvironment environment;
        auto refused = std::make_shared<int>(players_refused);
        environment.start_player =
            [refused](const std::filesystem::path& path,
                      std::shared_ptr<player::SyncGate>) -> base::Result<player::Player> {
            if (*refused > 0) {
                --*refused;
                return base::Error("no audio device");
            }
            return player::Player::with_sync_gate(path.string(), nullptr);
        };
        const std::filesystem::path media = database.parent_path() / "media";
        environment.resolve_media_dir =
            [media](const core::LibraryRegistry&) -> base::Result<std::filesystem::path> {
            return media;
        };
        device->view = std::make_shared<DesktopView>();
        device->window = std::make_unique<ui::TestWindow>(device->view, ui::Size{1220, 800}, 1.0f,
                                                          std::make_shared<IconAssets>());
        device->view->desktop = Desktop::create(
            StartState{Theme::resolve(ThemeChoice::QuilloraDark, Appearance::Unknown),
                       std::move(store), std::move(lock), database, std::move(registry)},
            device->window->window(), workers_.counting(std::move(environment)));
        EXPECT_TRUE(reload_now(device->d()));
        // Automatic sync passes are held back, as after a failure that needs the user.
        testing::TestSeam::mark_sync_blocked(device->d());
        devices_.push_back(std::move(device));
        return *devices_.back();
    }

    // The local id of the shared show's episode `guid` in the device's library.
    static std::string episode_id(Device& device, const std::string& title) {
        for (const auto& episode : device.d().library_lists().episodes()) {
            if (episode.title == title) return episode.id;
        }
        ADD_FAILURE() << "no episode " << title;
        return "";
    }

    // Plays the episode on the device and waits until it plays.
    static void play(Device& device, const std::string& id) {
        Desktop& d = device.d();
        ASSERT_TRUE(d.playback_state().player());
        must_ok(testing::TestSeam::engine_play(d, id));
        ASSERT_TRUE(eventually([&] {
            const player::Playback now = d.playback_state().player()->snapshot();
            return now.episode_id == id && !now.loading && !now.paused && now.position_ms > 0;
        }));
    }

    // A media key's command as the media controls send it, taken by the next poll.
    static void media_key(Device& device, player::MediaCommand command) {
        ASSERT_TRUE(testing::TestSeam::deliver(device.d(), testing::TestSeam::take_media_command,
                                               std::move(command)));
        device.d().poll_workers();
    }
    static void pause_by_media_key(Device& device) {
        media_key(device, {player::MediaCommand::Pause{}});
    }

    std::string identity(const std::string& guid) const {
        return feed::identity::episode_sync_id(feed_url_, guid);
    }

    // The server learns of the episode from a sync of `device`, and names it in the state.
    void known_to_server(const SyncServer::Enrolment& device, const std::string& guid) {
        sync::Op checkpoint;
        checkpoint.id = "op-" + guid;
        checkpoint.device = device.device_id;
        checkpoint.seq = ++seq_;
        checkpoint.kind = sync::OpKind{sync::OpKind::Checkpoint{
            sync::EpisodeKey{feed_url_, guid}, "s", std::nullopt, true, 1000, 1.0}};
        ASSERT_TRUE(server_.append(device.library_id, checkpoint));
        server_.set_episode_title(identity(guid), "Episode " + guid);
    }

    // Another device's presence, published as its own handoff client would.
    void presence_of(const SyncServer::Enrolment& device, const std::string& guid,
                     std::int64_t position_ms, bool playing) {
        core::sync_client::handoff::Client client(core::sync_client::SyncHttpClient(server_.url()),
                                                  device.token, device.library_id);
        const Presence presence{base::sha256_hex(identity(guid)), device.device_id + "-session",
                                position_ms, 1.0, playing};
        ASSERT_TRUE(client.publish_presence(presence, false));
    }

    // What the device with `token` sent to "/v1/actions", in order.
    std::vector<Action> actions(const std::string& token) const {
        std::vector<Action> found;
        for (const auto& request : server_.requests()) {
            if (request.path != "/v1/actions" || request.authorization != "Bearer " + token)
                continue;
            const auto body = nlohmann::json::parse(request.body);
            const auto& action = body.at("action");
            Action a;
            a.type = action.at("type").get<std::string>();
            a.session_id = action.at("session_id").get<std::string>();
            a.position_ms = action.at("position_ms").get<std::int64_t>();
            if (action.contains("playing")) a.playing = action.at("playing").get<bool>();
            found.push_back(a);
        }
        return found;
    }
    std::size_t state_requests(const std::string& token) const {
        std::size_t count = 0;
        for (const auto& request : server_.requests()) {
            if (request.path == "/v1/state" && request.authorization == "Bearer " + token) ++count;
        }
        return count;
    }
    // The reports of the device, waited for until there are `count` of them.
    std::vector<Action> reports(const std::string& token, std::size_t count) const {
        std::vector<Action> found;
        eventually([&] {
            found.clear();
            for (Action& action : actions(token))
                if (action.type == "playback.report") found.push_back(action);
            return found.size() >= count;
        });
        return found;
    }

    SyncServer server_;
    std::string audio_;
    std::atomic<bool> released_{false};
    std::optional<base::testing::HttpServer> web_;
    std::string feed_url_;
    std::uint64_t seq_ = 0;
    std::vector<std::unique_ptr<Device>> devices_;
    CountedWorkers workers_;
};

TEST_F(HandoffTest, ADeviceContinuesWhereAnotherPlaysAndTheOtherPauses) {
    const auto laptop = server_.enroll("Laptop");
    const auto phone = server_.enroll("Phone");
    const auto a_library = library("laptop", laptop);
    const auto b_library = library("phone", phone);
    subscribe(a_library);
    Device& a = start(a_library);
    Device& b = start(b_library);
    ASSERT_TRUE(b.d().library_lists().subscriptions().empty()) << "the phone lacks the show";

    // A plays and reports it.
    const std::string played = episode_id(a, "Episode one");
    play(a, played);
    ASSERT_TRUE(a.run_until([&] {
        for (const Action& action : actions(laptop.token))
            if (action.playing == true && action.position_ms > 0) return true;
        return false;
    }));
    known_to_server(laptop, "one");

    // B sees it, and "Continue here" is offered.
    ASSERT_TRUE(b.run_until([&] {
        const auto* offer = b.d().sync_room().handoff_offer();
        return offer && offer->episode.title == "Episode one";
    }));
    const core::sync_client::handoff::NowPlaying offer = *b.d().sync_room().handoff_offer();
    EXPECT_EQ(offer.device.name, "Laptop");
    EXPECT_EQ(offer.status, "playing");
    EXPECT_GT(offer.position_ms, 0u);
    // The shortcuts list "Continue here" while it is offered.
    b.d().overlays_room().open(Overlay::Shortcuts);
    b.d().notify();
    const ui::Element* shortcuts = b.window->frame().find("shortcuts-rows");
    ASSERT_NE(shortcuts, nullptr);
    EXPECT_NE(shortcuts->text_content().find("Continue here"), std::string::npos);
    must_ok(b.window->paint().save_png(picture_path("handoff-shortcuts-offer.png")));
    b.d().overlays_room().close(Overlay::Shortcuts);
    // So does the palette.
    const auto entries = b.d().search_room().palette_entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](const PaletteEntry& e) {
        return e.kind == PaletteEntry::Kind::Command && e.text == "Continue here";
    }));

    b.d().run_command(Command::ContinueHere);
    EXPECT_EQ(b.d().status_lines().notice(), "Continuing here\u2026");
    EXPECT_EQ(b.d().sync_room().handoff_offer(), nullptr)
        << "nothing is offered while the request runs";
    ASSERT_TRUE(b.run_until([&] {
        const player::Playback& now = b.d().playback_state().playback();
        return now.episode_id && !now.loading && !now.paused;
    }));
    EXPECT_FALSE(b.d().status_lines().notice());
    EXPECT_FALSE(b.d().status_lines().error_line()) << *b.d().status_lines().error_line();
    // The show was imported, and the episode plays from where A was. Playback can start before
    // the lists read after the import are in.
    ASSERT_TRUE(b.run_until([&] { return b.d().library_lists().subscriptions().size() == 1; }));
    EXPECT_EQ(b.d().playback_state().playback().episode_id, episode_id(b, "Episode one"));
    EXPECT_GE(b.d().playback_state().playback().position_ms, offer.position_ms);
    EXPECT_EQ(b.d().playback_state().playback_library_id(),
              b.d().settings_state().current_library_id());
    const auto taken = actions(phone.token);
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(taken.front().type, "playback.takeover");
    EXPECT_EQ(taken.front().position_ms, static_cast<std::int64_t>(offer.position_ms));
    // B reports its playback once it runs.
    ASSERT_TRUE(b.run_until([&] { return reports(phone.token, 0).size() >= 1; }));
    EXPECT_EQ(reports(phone.token, 1).front().session_id, taken.front().session_id);
    EXPECT_EQ(reports(phone.token, 1).front().playing, true);

    // A is asked to pause, and pauses once.
    ASSERT_TRUE(a.run_until([&] { return a.d().playback_state().playback().paused; }));
    EXPECT_EQ(a.d().status_lines().notice(), "Paused: now playing on Phone");
    a.d().status_room().clear_notice();
    a.d().player_room().send_toggle_pause();
    ASSERT_TRUE(eventually([&] { return !a.d().playback_state().player()->snapshot().paused; }));
    a.run_for(6s);
    EXPECT_FALSE(a.d().playback_state().player()->snapshot().paused)
        << "the same request pauses only once";
    EXPECT_FALSE(a.d().status_lines().notice());
}

TEST_F(HandoffTest, PlayingHereWhileAnotherDevicePlaysTakesOverFirst) {
    const auto laptop = server_.enroll("Laptop");
    const auto phone = server_.enroll("Phone");
    const auto a_library = library("laptop", laptop);
    const auto b_library = library("phone", phone);
    subscribe(a_library);
    subscribe(b_library);
    Device& a = start(a_library);
    Device& b = start(b_library);
    play(a, episode_id(a, "Episode one"));
    ASSERT_TRUE(
        a.run_until([&] { return a.d().sync_state().handoff().handoff_reported_at.has_value(); }));
    known_to_server(laptop, "one");
    ASSERT_TRUE(b.run_until([&] {
        const auto& other = b.d().sync_state().handoff().handoff_now_playing;
        return other && other->status == "playing";
    }));

    // The start goes to the thread; nothing plays here until the other device was asked.
    const std::string id = episode_id(b, "Episode one");
    EXPECT_TRUE(b.d().sync_room().request_takeover_current_library(id));
    EXPECT_FALSE(b.d().playback_state().player()->snapshot().episode_id);
    ASSERT_TRUE(b.run_until([&] {
        const player::Playback& now = b.d().playback_state().playback();
        return now.episode_id == id && !now.loading && !now.paused;
    }));
    const auto sent = actions(phone.token);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.front().type, "playback.takeover");
    EXPECT_EQ(
        std::count_if(sent.begin(), sent.end(),
                      [](const Action& action) { return action.type == "playback.takeover"; }),
        1);
    ASSERT_TRUE(a.run_until([&] { return a.d().playback_state().playback().paused; }));

    // Nobody plays elsewhere now: the next start is local.
    ASSERT_TRUE(b.run_until([&] {
        const auto& other = b.d().sync_state().handoff().handoff_now_playing;
        return other && other->status != "playing";
    }));
    EXPECT_FALSE(b.d().sync_room().request_takeover_current_library(id));
}

TEST_F(HandoffTest, ResumingFromTheBarWhileAnotherDevicePlaysTakesOverOnce) {
    const auto laptop = server_.enroll("Laptop");
    const auto phone = server_.enroll("Phone");
    const auto a_library = library("laptop", laptop);
    const auto b_library = library("phone", phone);
    subscribe(a_library);
    subscribe(b_library);
    Device& a = start(a_library);
    Device& b = start(b_library);
    known_to_server(laptop, "one");

    // B has the episode loaded and paused; then A plays it.
    const std::string id = episode_id(b, "Episode one");
    play(b, id);
    pause_by_media_key(b);
    ASSERT_TRUE(b.run_until([&] { return b.d().playback_state().playback().paused; }));
    play(a, episode_id(a, "Episode one"));
    ASSERT_TRUE(
        a.run_until([&] { return a.d().sync_state().handoff().handoff_reported_at.has_value(); }));
    ASSERT_TRUE(b.run_until([&] {
        const auto& other = b.d().sync_state().handoff().handoff_now_playing;
        return other && other->status == "playing" && other->device.name == "Laptop";
    }));
    server_.clear_requests();

    // "Play" in B's bar asks A to hand over instead of resuming here at once.
    ASSERT_TRUE(b.window->click("pause"));
    EXPECT_TRUE(b.d().sync_state().handoff().handoff_pending);
    EXPECT_TRUE(b.d().playback_state().player()->snapshot().paused);
    ASSERT_TRUE(b.run_until([&] {
        const player::Playback& now = b.d().playback_state().playback();
        return now.episode_id == id && !now.loading && !now.paused;
    }));
    ASSERT_TRUE(a.run_until([&] { return a.d().playback_state().playback().paused; }));
    const auto sent = actions(phone.token);
    EXPECT_EQ(
        std::count_if(sent.begin(), sent.end(),
                      [](const Action& action) { return action.type == "playback.takeover"; }),
        1);
}

TEST_F(HandoffTest, AnotherLibraryGetsItsOwnThreadAndTheOldOneReportsLast) {
    const auto phone = server_.enroll("Phone");
    const auto database = library("phone", phone);
    subscribe(database);
    Device& b = start(database);
    play(b, episode_id(b, "Episode one"));
    ASSERT_TRUE(
        b.run_until([&] { return b.d().sync_state().handoff().handoff_reported_at.has_value(); }));
    ASSERT_EQ(reports(phone.token, 1).size(), 1u);

    // A second library of this device, signed in to another library of the account, becomes the
    // one the player plays.
    Desktop& d = b.d();
    core::LibraryRegistry registry = d.settings_state().libraries();
    const core::LibraryEntry second = must(registry.create("Second"));
    testing::TestSeam::put_libraries(d, std::move(registry));
    const auto other = server_.enroll("Phone", server_.add_library("Second"));
    {
        auto store = must(core::Store::open(second.path));
        core::sync_client::FileTokenStore tokens;
        must_ok(store.sync_adopt_credentials(
            server_.url(),
            core::sync_client::DeviceCredentials{other.device_id, other.token, other.library_id,
                                                 "Second"},
            tokens, second.path));
    }
    testing::TestSeam::mark_playing_from(d, second.id);
    b.run_for(kPoll);
    ASSERT_TRUE(d.sync_state().handoff().handoff);
    EXPECT_TRUE(d.sync_state().handoff().handoff->identity.same_as(player::handoff::HandoffIdentity{
        second.path, other.device_id, server_.url(), other.library_id}));
    const auto last = reports(phone.token, 2);
    ASSERT_EQ(last.size(), 2u) << "the old thread publishes its last presence";
    EXPECT_EQ(last[1].session_id, last[0].session_id);
    EXPECT_EQ(last[1].playing, false);
    EXPECT_TRUE(eventually([&] { return state_requests(other.token) == 1; }));
}

TEST_F(HandoffTest, HandedOverPlaybackGetsAPlayerWhenTheWindowHasNone) {
    const auto laptop = server_.enroll("Laptop");
    const auto phone = server_.enroll("Phone");
    const auto database = library("phone", phone);
    subscribe(database);
    known_to_server(laptop, "one");
    presence_of(laptop, "one", 4000, true);
    Device& b = start(database, 1);
    ASSERT_FALSE(b.d().playback_state().player());
    testing::TestSeam::mark_playing_from(b.d(), std::nullopt);
    ASSERT_TRUE(b.run_until([&] { return b.d().sync_room().handoff_offer() != nullptr; }));

    // With nothing loaded, the player bar offers what the laptop plays; its button continues.
    const ui::Element* offer = b.window->frame().find("player-offer");
    ASSERT_NE(offer, nullptr);
    EXPECT_TRUE(offer->text_content().starts_with("Laptop \u00b7 Episode one \u00b7 0:0"))
        << offer->text_content();
    EXPECT_EQ(b.window->frame().find("seek-bar"), nullptr);
    ASSERT_TRUE(b.window->click("continue-here"));
    EXPECT_EQ(b.d().status_lines().notice(), "Continuing here\u2026");
    ASSERT_TRUE(b.run_until([&] {
        return b.d().playback_state().player() && b.d().playback_state().playback().episode_id;
    }));
    EXPECT_EQ(b.d().playback_state().playback_library_id(),
              b.d().settings_state().current_library_id());
    EXPECT_TRUE(b.run_until([&] {
        return !b.d().playback_state().playback().loading &&
               !b.d().playback_state().playback().paused;
    }));
    EXPECT_GE(b.d().playback_state().playback().position_ms, 4000u);
}

TEST_F(HandoffTest, AsksForTheStateEveryFiveSecondsAndReportsWhilePlaying) {
    const auto phone = server_.enroll("Phone");
    const auto database = library("phone", phone);
    subscribe(database);
    Device& b = start(database);
    const std::string id = episode_id(b, "Episode one");
    play(b, id);
    server_.clear_requests();

    // Polls at 0.2 s, then every 200 ms: state at 0.2, 5.2 and 10.2 s; reports when the presence
    // starts and 10 s later.
    b.run_for(12s);
    EXPECT_EQ(state_requests(phone.token), 3u);
    auto sent = reports(phone.token, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].playing, true);
    EXPECT_EQ(sent[1].session_id, sent[0].session_id);

    // A pause is reported on the next poll; while paused nothing more goes out.
    pause_by_media_key(b);
    ASSERT_TRUE(eventually([&] { return b.d().playback_state().player()->snapshot().paused; }));
    b.run_for(1s);
    sent = reports(phone.token, 3);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].playing, false);
    b.run_for(25s);
    EXPECT_EQ(reports(phone.token, 3).size(), 3u);
    EXPECT_EQ(state_requests(phone.token), 8u) << "the state poll goes on";

    // A seek while paused is reported at once, with the new position.
    media_key(b, {player::MediaCommand::SetPosition{20'000'000}});
    ASSERT_TRUE(
        eventually([&] { return b.d().playback_state().player()->snapshot().seek_count > 0; }));
    b.run_for(1s);
    sent = reports(phone.token, 4);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_NEAR(sent[3].position_ms, 20000, 500);
    EXPECT_EQ(sent[3].playing, false);
}

TEST_F(HandoffTest, AHandedOverEpisodeThatDoesNotStartEndsItsPresenceAfterThirtySeconds) {
    const auto laptop = server_.enroll("Laptop");
    const auto phone = server_.enroll("Phone");
    const auto database = library("phone", phone);
    subscribe(database);
    known_to_server(laptop, "stalled");
    presence_of(laptop, "stalled", 4000, true);
    Device& b = start(database);
    ASSERT_TRUE(b.run_until([&] { return b.d().sync_room().handoff_offer() != nullptr; }));

    b.d().sync_room().continue_here();
    ASSERT_TRUE(
        b.run_until([&] { return b.d().sync_state().handoff().handoff_starting.has_value(); }));
    const auto started_at = b.d().sync_state().handoff().handoff_starting->at;
    EXPECT_TRUE(eventually([&] { return b.d().playback_state().player()->snapshot().loading; }));
    const auto takeover = actions(phone.token);
    ASSERT_EQ(takeover.size(), 1u);
    EXPECT_EQ(takeover[0].type, "playback.takeover");

    // Nothing is reported while it loads, up to 30 s after the handover.
    const auto until_window = started_at + 30s - b.window->executor().now();
    b.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(until_window));
    EXPECT_TRUE(b.d().sync_state().handoff().handoff_starting) << "exactly 30 s is still inside";
    EXPECT_TRUE(reports(phone.token, 0).empty());

    b.run_for(kPoll);
    EXPECT_FALSE(b.d().sync_state().handoff().handoff_starting);
    EXPECT_FALSE(b.d().sync_state().handoff().handoff_presence_episode);
    auto sent = reports(phone.token, 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].session_id, takeover[0].session_id);
    EXPECT_EQ(sent[0].playing, false);
    b.run_for(15s);
    EXPECT_EQ(reports(phone.token, 1).size(), 1u) << "one not-playing report only";
}

TEST_F(HandoffTest, AStartThatALaterRequestReplacedIsWithdrawnAndPlaysNothing) {
    const auto laptop = server_.enroll("Laptop");
    const auto phone = server_.enroll("Phone");
    const auto database = library("phone", phone);
    subscribe(database);
    known_to_server(laptop, "one");
    // The laptop played it last: "recent" is offered, but there is nothing to take over.
    presence_of(laptop, "one", 4000, false);
    Device& b = start(database);
    ASSERT_TRUE(b.run_until([&] { return b.d().sync_room().handoff_offer() != nullptr; }));
    EXPECT_EQ(b.d().sync_room().handoff_offer()->status, "recent");

    b.d().sync_room().continue_here();
    ASSERT_TRUE(b.d().sync_state().handoff().handoff_pending);
    // Playing an episode here before the answer: nothing to take over, and the answer no longer
    // matches.
    EXPECT_FALSE(b.d().sync_room().request_takeover(episode_id(b, "Episode one"), database));
    EXPECT_FALSE(b.d().sync_state().handoff().handoff_pending);

    ASSERT_TRUE(b.run_until([&] { return reports(phone.token, 0).size() >= 1; }));
    const auto sent = actions(phone.token);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].type, "playback.takeover");
    EXPECT_EQ(sent[1].type, "playback.report");
    EXPECT_EQ(sent[1].session_id, sent[0].session_id);
    EXPECT_EQ(sent[1].playing, false);
    b.run_for(2s);
    EXPECT_FALSE(b.d().playback_state().player()->snapshot().episode_id)
        << "the replaced start plays nothing";
    EXPECT_EQ(actions(phone.token).size(), 2u);
}

TEST_F(HandoffTest, ATakeoverLostInTransportIsWithdrawnOnce) {
    // A sync server that says another device plays episode one, drops the first action's
    // connection and accepts the rest.
    std::string state;
    std::atomic<int> posts{0};
    base::testing::ScriptedServer scripted(
        [&](const base::testing::RawRequest& request, base::testing::Connection& connection) {
            const auto reply = [&](const std::string& body) {
                (void)connection.send(
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
            };
            if (request.method == "GET") return reply(state);
            if (posts++ == 0) return connection.reset();
            reply("{}");
        });
    const auto database =
        library("phone", SyncServer::Enrolment{"phone-id", "phone-token", "lib"}, scripted.url(""));
    subscribe(database);
    const std::string wire = base::sha256_hex(identity("one"));
    const nlohmann::json episode = {
        {"id", wire}, {"identity", identity("one")}, {"title", "Episode one"}};
    const nlohmann::json device = {
        {"kind", "laptop"}, {"id", "laptop-id"}, {"name", "Laptop"}, {"current", false}};
    state = nlohmann::json{{"now_playing",
                            {{"episode", episode},
                             {"device", device},
                             {"session_id", "theirs"},
                             {"position_ms", 4000},
                             {"speed", 1},
                             {"status", "playing"},
                             {"updated_at_ms", 1}}},
                           {"pause_request", nullptr}}
                .dump();
    Device& b = start(database);
    ASSERT_TRUE(
        b.run_until([&] { return b.d().sync_state().handoff().handoff_now_playing.has_value(); }));

    EXPECT_TRUE(b.d().sync_room().request_takeover(episode_id(b, "Episode one"), database));
    ASSERT_TRUE(b.run_until([&] { return !b.d().sync_state().handoff().handoff_pending; }));
    ASSERT_TRUE(b.d().status_lines().notice());
    EXPECT_TRUE(b.d().status_lines().notice()->starts_with("Couldn't continue here: "))
        << *b.d().status_lines().notice();
    EXPECT_FALSE(b.d().playback_state().player()->snapshot().episode_id);
    b.run_for(12s);
    EXPECT_EQ(posts.load(), 2) << "the takeover and one not-playing report";
}

TEST_F(HandoffTest, ASignedOutDeviceStopsAskingForGood) {
    const auto phone = server_.enroll("Phone");
    Device& b = start(library("phone", phone));
    b.run_for(1s);
    ASSERT_TRUE(b.d().sync_state().handoff().handoff);
    EXPECT_EQ(state_requests(phone.token), 1u);

    server_.revoke(phone.device_id);
    b.run_for(6s);
    EXPECT_FALSE(b.d().sync_state().handoff().handoff) << "the thread ended";
    EXPECT_TRUE(b.d().sync_state().handoff_signed_out());
    EXPECT_EQ(state_requests(phone.token), 2u);
    b.run_for(30s);
    EXPECT_FALSE(b.d().sync_state().handoff().handoff) << "not started again for the same identity";
    EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(HandoffTest, TheLastReportGoesOutAtQuitAndWhenTheWindowGoes) {
    const auto phone = server_.enroll("Phone");
    const auto tablet = server_.enroll("Tablet");
    const auto quitting = library("phone", phone);
    const auto released = library("tablet", tablet);
    subscribe(quitting);
    subscribe(released);
    Device& b = start(quitting);
    Device& c = start(released);
    const std::pair<Device*, std::string> playing[] = {{&b, phone.token}, {&c, tablet.token}};
    for (const auto& [device, token] : playing) {
        Device& d = *device;
        play(d, episode_id(d, "Episode one"));
        ASSERT_TRUE(d.run_until(
            [&] { return d.d().sync_state().handoff().handoff_reported_at.has_value(); }));
        // The playing report is on the server before the device goes: a thread stopped while
        // the report still waits behind its state request ends without sending it.
        ASSERT_EQ(reports(token, 1).size(), 1u);
    }

    // At quit: the player is paused and handed to the report, which the quit waits for.
    ASSERT_TRUE(b.d().report_playback_at_quit(10s));
    EXPECT_FALSE(b.d().playback_state().player());
    EXPECT_FALSE(b.d().sync_state().handoff().handoff);
    const auto last = reports(phone.token, 2);
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].playing, false);
    EXPECT_EQ(last[1].session_id, last[0].session_id);
    EXPECT_GT(last[1].position_ms, 0);
    EXPECT_TRUE(b.d().report_playback_at_quit(10s)) << "nothing is due a second time";

    // The window goes: the report runs on by itself.
    c.view->desktop.reset();
    const auto gone = reports(tablet.token, 2);
    ASSERT_EQ(gone.size(), 2u);
    EXPECT_EQ(gone[1].playing, false);
}

// A playing report still in flight when the device goes (here held by the server) is not
// overtaken by the last report: the server takes that one last, at quit and when the window goes,
// and the other devices are not told the gone device plays on.
TEST_F(HandoffTest, TheLastReportIsTheLastTheServerTakesThoughAPlayingOneIsInFlight) {
    const auto watcher = server_.enroll("Watcher");
    core::sync_client::handoff::Client watching(core::sync_client::SyncHttpClient(server_.url()),
                                                watcher.token, watcher.library_id);
    for (const bool at_quit : {true, false}) {
        SCOPED_TRACE(at_quit ? "at quit" : "the window goes");
        const auto phone = server_.enroll(at_quit ? "Phone" : "Tablet");
        const auto database = library(at_quit ? "phone" : "tablet", phone);
        subscribe(database);
        Device& b = start(database);
        server_.hold("/v1/actions");
        play(b, episode_id(b, "Episode one"));
        ASSERT_TRUE(b.run_until([&] { return server_.holding() == 1; }))
            << "the playing report reached the server";

        if (at_quit) {
            (void)b.d().report_playback_at_quit(0ms);
            EXPECT_FALSE(b.d().playback_state().player());
        } else {
            b.view->desktop.reset();
        }
        // The last report waits for the one in flight: the server has taken nothing yet.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(actions(phone.token).empty()) << "the last report went ahead";
        server_.release();

        const auto taken = reports(phone.token, 2);
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].playing, true);
        EXPECT_EQ(taken[1].playing, false) << "the last report is the last taken";
        EXPECT_EQ(taken[1].session_id, taken[0].session_id);
        const auto seen = watching.state();
        ASSERT_TRUE(seen);
        ASSERT_TRUE(seen->now_playing);
        EXPECT_EQ(seen->now_playing->device.id, phone.device_id);
        EXPECT_EQ(seen->now_playing->status, "recent") << "not playing";
    }
}

TEST_F(HandoffTest, WithoutSyncNoReportIsDueAndTheQuitIsNotDelayed) {
    const auto database = library("phone", std::nullopt);
    subscribe(database);
    Device& b = start(database);
    play(b, episode_id(b, "Episode one"));
    b.run_for(1s);
    EXPECT_FALSE(b.d().sync_state().handoff().handoff);
    EXPECT_TRUE(b.d().report_playback_at_quit(0ms));
    EXPECT_TRUE(b.d().playback_state().player()) << "the player stays";
    EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace quillora::desktop::testing
