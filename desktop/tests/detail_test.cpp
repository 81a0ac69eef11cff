// The episode detail and the player: playback commands on the real engine (null audio output)
// playing from a loopback server, the player bar and its seek-bar drag, the sleep timer, the
// detail's notes, chapters and transcript with their times, and a library switch while playing.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "../src/detail/detail_room.hpp"
#include "../src/detail/detail_views.hpp"
#include "../src/detail/player_room.hpp"
#include "../src/library/library_room.hpp"
#include "../src/root/status_room.hpp"
#include "desktop_fixture.hpp"
#include "harness.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/player/testing/audio_files.hpp"

namespace quillora::desktop {
namespace {

using base::testing::HttpServer;
using testing::DesktopTest;
using namespace std::chrono_literals;

constexpr std::int64_t kAudioSeconds = 600;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The audio, chapters and transcript of the test episodes.
class MediaHost {
  public:
    explicit MediaHost(const std::filesystem::path& dir) {
        const auto wav = dir / "tone.wav";
        player::testing::write_wav(wav, static_cast<double>(kAudioSeconds), 2000);
        audio_ = read_file(wav);
        server_ = std::make_unique<HttpServer>([this](httplib::Server& s) {
            s.Get(R"(/audio/(\w+)\.wav)", [this](const httplib::Request&, httplib::Response& res) {
                res.set_content(audio_, "audio/wav");
            });
            s.Get("/chapters.json", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(
                    R"({"version":"1.2.0","chapters":[{"startTime":0,"title":"Cold open"},)"
                    R"({"startTime":60,"title":"Interview","url":"https://guest.example/page"},)"
                    R"({"startTime":240,"title":"  "},{"startTime":420,"title":"Outro"}]})",
                    "application/json+chapters");
            });
            s.Get("/transcript.vtt", [](const httplib::Request&, httplib::Response& res) {
                res.set_content(
                    "WEBVTT\n\n00:00:00.000 --> 00:00:04.000\n<v Host>Welcome to the show.\n\n"
                    "00:01:30.000 --> 00:01:34.000\n<v Guest>Thanks for having me on.\n\n"
                    "00:05:00.000 --> 00:05:04.000\n<v Host>That is all for today.\n",
                    "text/vtt");
            });
        });
    }

    std::string url(const std::string& path) const { return server_->url(path); }

  private:
    std::string audio_;
    std::unique_ptr<HttpServer> server_;
};

class DetailTest : public DesktopTest {
  protected:
    void SetUp() override {
        DesktopTest::SetUp();
        host_ = std::make_unique<MediaHost>(dir_);
    }
    void TearDown() override {
        DesktopTest::TearDown();
        host_.reset();
    }

    // A show of `count` episodes on the loopback host; the first has notes with times and a
    // link, a chapters file and a transcript. Returns the episode ids, first episode first.
    std::vector<std::string> add_media_show(core::Store& target, const std::string& feed_url,
                                            const std::string& title, int count) {
        feed::FeedDocument document;
        document.title = title;
        for (int i = 0; i < count; ++i) {
            feed::FeedEpisode episode;
            episode.publisher_id = feed_url + "#" + std::to_string(i);
            episode.title = title + " episode " + std::to_string(i);
            episode.enclosure_url = host_->url("/audio/e" + std::to_string(i) + ".wav");
            episode.published_at = "2026-0" + std::to_string(1 + i) + "-01T00:00:00Z";
            episode.duration_ms = kAudioSeconds * 1000;
            if (i == 0) {
                episode.show_notes =
                    "<p>We start at 0:10 and meet the guest at 2:30, see "
                    "<a href=\"https://guest.example/site\">the guest's site at 9:00</a>.</p>"
                    "<ul><li>Doors open 7:30 pm</li><li>Questions at 5:00</li></ul>";
                episode.chapters_url = host_->url("/chapters.json");
                episode.transcripts.push_back(
                    {host_->url("/transcript.vtt"), "text/vtt", "en", {}});
            }
            document.episodes.push_back(std::move(episode));
        }
        auto id = target.import_feed(feed_url, document);
        EXPECT_TRUE(id) << id.error().to_string();
        std::vector<std::pair<std::string, std::string>> titled;
        auto listed = target.episode_listing();
        EXPECT_TRUE(listed) << listed.error().to_string();
        if (listed && id) {
            for (const auto& e : *listed) {
                if (e.subscription_id == *id) titled.emplace_back(e.title, e.id);
            }
        }
        std::sort(titled.begin(), titled.end());
        std::vector<std::string> ids;
        for (const auto& [t, episode_id] : titled)
            ids.push_back(episode_id);
        return ids;
    }

    template <typename Predicate>
    void poll_until(Desktop& d, Predicate done, const char* what) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Until it holds with the lists of every reload asked for in the view.
        while (!done() || d.library_room().reload_pending()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "never: " << what << " (playing "
                << d.playback_state().playback().episode_id.value_or("-") << " at "
                << d.playback_state().playback().position_ms
                << (d.playback_state().playback().loading ? ", loading" : "")
                << (d.playback_state().playback().paused ? ", paused" : "") << ", error "
                << d.playback_state().playback().error.value_or("-") << ", line "
                << d.status_lines().error_line().value_or("-") << ")";
            std::this_thread::sleep_for(10ms);
            d.poll_workers();
        }
    }

    // Plays `id` and waits until it plays.
    void play_and_wait(Desktop& d, const std::string& id) {
        d.player_room().play_episode(id);
        poll_until(
            d,
            [&] {
                return d.playback_state().playback().episode_id == id &&
                       !d.playback_state().playback().loading &&
                       !d.playback_state().playback().paused &&
                       d.playback_state().playback().duration_ms.value_or(0) > 0;
            },
            "the episode plays");
    }

    // Starts the window with its player on the library's one show, its rows listed.
    Desktop& start_on_the_show() {
        Desktop& d = start_listed(DesktopEnvironment{});
        d.library_room().open_view(View::Sources, std::nullopt);
        testing::TestSeam::select_show(d, d.library_lists().subscriptions().front().id);
        d.library_room().rebuild_rows();
        return d;
    }

    // Selects an episode and lets the poll load its chapters and learn of its transcript.
    // Pauses the engine and puts it at `position_ms`, then waits until what the window draws of
    // it is settled there: the player bar's place and the place stored for the rows. A picture
    // taken while it plays would catch it wherever it got to. A seek moves the engine from the
    // place its last snapshot told, which may lag behind it: one that lands elsewhere is sent
    // again from where it landed.
    void hold_still_at(Desktop& d, std::uint64_t position_ms) {
        if (!d.playback_state().playback().paused) d.player_room().send_toggle_pause();
        poll_until(
            d, [&] { return d.playback_state().playback().paused; }, "paused");
        d.player_room().seek_to(static_cast<std::int64_t>(position_ms));
        poll_until(
            d,
            [&] {
                const auto& playback = d.playback_state().playback();
                if (playback.position_ms != position_ms)
                    d.player_room().seek_to(static_cast<std::int64_t>(position_ms));
                return playback.paused && !playback.loading &&
                       playback.position_ms == position_ms &&
                       playback.stored_position_ms == position_ms;
            },
            "paused at the place asked for");
    }

    void select_and_load(Desktop& d, const std::string& id) {
        d.library_room().select_episode(id);
        d.poll_workers();
        window().advance_clock(450ms);
        poll_until(
            d,
            [&] {
                const auto c = d.detail().chapters().find(id);
                return c != d.detail().chapters().end() &&
                       c->second.kind != ChaptersState::Kind::Loading;
            },
            "the chapters load");
    }

    // Clicks the text element `id` on the second character of `needle`, as a person would.
    bool click_text(const std::string& id, const std::string& needle) {
        const ui::Element* element = find(id);
        if (!element) return false;
        const std::size_t at = element->text_content().find(needle);
        if (at == std::string::npos) return false;
        const ui::Bounds b = element->bounds();
        for (float y = b.y + 4; y < b.bottom(); y += 4) {
            for (float x = b.x; x < b.right(); x += 1) {
                const auto index = element->text_index_at({x, y});
                if (index && *index == at + 1) {
                    window().mouse_down({x, y});
                    window().mouse_up({x, y});
                    return true;
                }
            }
        }
        return false;
    }

    std::unique_ptr<MediaHost> host_;
};

// ---- pure texts ----

TEST(DetailTexts, TimesInNotesFollowTheirRules) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> duration;
        std::vector<std::int64_t> positions;
    };
    const std::vector<Case> cases = {
        {"Intro 0:00, guest at 12:34 and the outro at 1:02:03.", {}, {0, 754'000, 3'723'000}},
        {"Doors open 7:30 pm", {}, {}},
        {"at 10:15 A.M. sharp", {}, {}},
        {"10:15am", {}, {}},
        {"7:30 amazing", {}, {450'000}},
        {"1:23.5", {}, {}},
        {"ends 1:23.", {}, {83'000}},
        {"ep2:10 a/12:00 3.1:20 x12:30", {}, {}},
        {"1234:56 12:345 1:5 1:02:03:04", {}, {}},
        {"123:45", {}, {7'425'000}},
        {"0:60 1:60:00", {}, {}},
        {"0:75:00", {}, {4'500'000}},
        {"60:00 and 60:01", 3'600'000, {3'600'000}},
        {"60:00 and 60:01", {}, {3'600'000, 3'601'000}},
        {"à 3:05\u00a0PM", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> got;
        for (const NoteTime& t : find_note_times(c.text, c.duration))
            got.push_back(t.position_ms);
        EXPECT_EQ(got, c.positions) << c.text;
    }
    // The range covers the time's characters only.
    const auto times = find_note_times("at 12:34:", std::nullopt);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_EQ(times[0].start, 3u);
    EXPECT_EQ(times[0].end, 8u);
}

TEST(DetailTexts, ClockSleepAndSpeedTexts) {
    EXPECT_EQ(clock_text(-5'000), "0:00");
    EXPECT_EQ(clock_text(59'999), "0:59");
    EXPECT_EQ(clock_text(65'000), "1:05");
    EXPECT_EQ(clock_text(3'599'999), "59:59");
    EXPECT_EQ(clock_text(3'600'000), "1:00:00");
    EXPECT_EQ(clock_text(3'725'000), "1:02:05");
    using player::SleepChoice;
    using player::SleepStatus;
    EXPECT_EQ(sleep_timer_label(std::nullopt), "Sleep timer");
    EXPECT_EQ(sleep_timer_label(SleepStatus{SleepChoice::after_minutes(45), 2'700'000, false}),
              "Sleep timer: 45:00");
    EXPECT_EQ(sleep_timer_label(SleepStatus{SleepChoice::after_minutes(60), 500, false}),
              "Sleep timer: 0:01");
    EXPECT_EQ(sleep_timer_label(SleepStatus{SleepChoice::after_minutes(60), 3'660'000, false}),
              "Sleep timer: 61:00");
    EXPECT_EQ(sleep_timer_label(SleepStatus{SleepChoice::end_of_chapter(), std::nullopt, false}),
              "Sleep timer: End of chapter");
    EXPECT_EQ(speed_text(1.0), "1\u00d7");
    EXPECT_EQ(speed_text(1.25), "1.25\u00d7");
    EXPECT_EQ(speed_text(1.5), "1.5\u00d7");
    EXPECT_EQ(speed_text(2.0), "2\u00d7");
}

// The row's and the header's progress of the loaded episode read the place the player stored
// and the length the player bar shows; any other episode reads its record.
TEST(DetailTexts, ListenedProgressOfTheLoadedEpisodeUsesTheBarsLength) {
    using L = ProgressLabel;
    core::EpisodeListing episode;
    episode.id = "e";
    episode.duration_ms = 60'000;  // what the feed says
    episode.position_ms = 92'000;  // stored past it
    struct Case {
        std::string name;
        std::optional<std::string> loaded;
        std::optional<std::uint64_t> engine_length;
        std::optional<std::uint64_t> stored;
        ProgressLabel expected;
    };
    const std::vector<Case> cases = {
        {"not loaded: the record", std::nullopt, 600'000, std::nullopt, {L::Text{"0 min left", 1}}},
        {"another loaded", "other", 600'000, 30'000, {L::Text{"0 min left", 1}}},
        {"loaded, no length told", "e", std::nullopt, std::nullopt, {L::Text{"0 min left", 1}}},
        {"loaded past the feed's length", "e", 60'000, std::nullopt, {L::Text{"0 min left", 1}}},
        {"the file's own length",
         "e",
         600'000,
         std::nullopt,
         {L::Text{"9 min left", 92'000.0f / 600'000.0f}}},
        {"the place stored this session", "e", 600'000, 300'000, {L::Text{"5 min left", 0.5f}}},
    };
    for (const Case& c : cases) {
        player::Playback playback;
        playback.episode_id = c.loaded;
        playback.duration_ms = c.engine_length;
        playback.stored_position_ms = c.stored;
        EXPECT_EQ(listened_progress(episode, playback), c.expected) << c.name;
    }
    core::EpisodeListing played = episode;
    played.played = true;
    player::Playback loaded;
    loaded.episode_id = "e";
    loaded.duration_ms = 600'000;
    EXPECT_EQ(listened_progress(played, loaded), ProgressLabel{L::Played{}});
}

// ---- without an engine ----

TEST_F(DetailTest, WithoutAnEngineEachCommandSaysSoAndOnlyTheLastFailureStays) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_listed();
    ASSERT_FALSE(d.playback_state().player());
    d.player_room().skip_back();
    EXPECT_EQ(d.status_lines().error_line(), "Playback: audio engine is unavailable");
    d.player_room().step_speed(true);
    d.player_room().set_sleep_timer(player::SleepChoice::after_minutes(5));
    d.player_room().send_toggle_pause();
    EXPECT_EQ(d.status_lines().error_line(), "Playback: audio engine is unavailable")
        << "replaced, not appended";
    d.player_room().play_episode(ids[0]);
    EXPECT_EQ(d.status_lines().error_line(), "Start playback: audio engine is unavailable");
    // Media commands other than play and toggle are ignored.
    d.status_room().clear_error();
    d.player_room().handle_media_command({player::MediaCommand::Next{}});
    d.player_room().handle_media_command({player::MediaCommand::SeekBy{1'000'000}});
    EXPECT_FALSE(d.status_lines().error_line());
    // Nothing plays: no bar.
    window().draw();
    EXPECT_EQ(find("player-bar"), nullptr);
}

// ---- the engine from the bar and the keys ----

TEST_F(DetailTest, PlayPauseResumeSeekSpeedAndSleepFromTheBarAndTheKeys) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    d.library_room().open_view(View::Sources, std::nullopt);
    play_and_wait(d, ids[0]);
    poll_until(
        d, [&] { return !loaded_chapters(d.detail(), ids[0]).empty(); }, "chapters");
    window().draw();
    EXPECT_EQ(text_of("pause"), "Pause Space");
    EXPECT_EQ(text_of("player-duration"), "10:00");
    EXPECT_EQ(text_of("player-state"), "Playing \u00b7 Cold open") << "the chapter heard";

    // Pause from the bar, resume from the keyboard.
    ASSERT_TRUE(window().click("pause"));
    poll_until(
        d, [&] { return d.playback_state().playback().paused; }, "paused by the bar");
    EXPECT_EQ(text_of("pause"), "Play Space");
    ASSERT_TRUE(window().press("space"));
    poll_until(
        d, [&] { return !d.playback_state().playback().paused; }, "resumed by the key");

    // The seek bar: press at a quarter, drag to 60 %, release outside the window.
    window().draw();
    const ui::Element* bar = find("seek-bar");
    ASSERT_NE(bar, nullptr);
    const ui::Bounds b = bar->bounds();
    const float mid = b.y + b.height / 2;
    window().mouse_down({b.x + b.width * 0.25f, mid});
    ASSERT_TRUE(d.playback_state().seek_drag());
    EXPECT_NEAR(static_cast<double>(*d.playback_state().seek_drag()), 150'000, 1'000);
    window().mouse_move({b.x + b.width * 0.6f, mid});
    EXPECT_NEAR(static_cast<double>(*d.playback_state().seek_drag()), 360'000, 1'000);
    EXPECT_EQ(text_of("player-elapsed"), clock_text(*d.playback_state().seek_drag()))
        << "the bar shows the picked place while dragging";
    window().mouse_move({b.x + b.width * 0.6f, 900});
    window().mouse_up({b.x + b.width * 0.6f, 900});
    EXPECT_FALSE(d.playback_state().seek_drag()) << "the release outside the window ends the drag";
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().position_ms > 350'000 &&
                   d.playback_state().playback().position_ms < 380'000;
        },
        "the engine moved to the release point");

    // Left and right skip while an episode is loaded.
    const std::uint64_t before = d.playback_state().playback().position_ms;
    ASSERT_TRUE(window().press("left"));
    poll_until(
        d, [&] { return d.playback_state().playback().position_ms + 10'000 < before; },
        "skipped back");

    // Speed: the bar's button steps up, the keys step both ways.
    ASSERT_TRUE(window().click("speed"));
    poll_until(
        d, [&] { return d.playback_state().playback().speed == 1.25; }, "speed 1.25");
    ASSERT_TRUE(window().press("]"));
    poll_until(
        d, [&] { return d.playback_state().playback().speed == 1.5; }, "speed 1.5");
    ASSERT_TRUE(window().press("["));
    poll_until(
        d, [&] { return d.playback_state().playback().speed == 1.25; }, "speed back to 1.25");
    window().draw();
    EXPECT_EQ(text_of("speed"), "1.25\u00d7 ]");

    // The sleep timer: "z" walks through every choice and ends at off (the chapters of what
    // plays are loaded, so the end of a chapter is one).
    poll_until(
        d, [&] { return !loaded_chapters(d.detail(), ids[0]).empty(); }, "chapters");
    using player::SleepChoice;
    const std::vector<std::optional<SleepChoice>> walk = {SleepChoice::after_minutes(5),
                                                          SleepChoice::after_minutes(10),
                                                          SleepChoice::after_minutes(15),
                                                          SleepChoice::after_minutes(30),
                                                          SleepChoice::after_minutes(45),
                                                          SleepChoice::after_minutes(60),
                                                          SleepChoice::end_of_chapter(),
                                                          SleepChoice::end_of_episode(),
                                                          std::nullopt};
    for (const auto& expected : walk) {
        ASSERT_TRUE(window().press("z"));
        poll_until(
            d,
            [&] {
                const auto now = d.playback_state().playback().sleep
                                     ? std::optional(d.playback_state().playback().sleep->choice)
                                     : std::nullopt;
                return now == expected;
            },
            "the next sleep choice");
    }
    d.player_room().set_sleep_timer(SleepChoice::after_minutes(20));
    EXPECT_EQ(d.status_lines().error_line(), "Playback: unsupported sleep timer length");

    // The bar's sleep button opens its menu with the current choice highlighted, and closes it.
    d.player_room().set_sleep_timer(SleepChoice::after_minutes(30));
    poll_until(
        d, [&] { return d.playback_state().playback().sleep.has_value(); }, "30 minutes set");
    window().draw();
    EXPECT_EQ(text_of("sleep-timer").substr(0, 12), "Sleep timer:");
    ASSERT_TRUE(window().click("sleep-timer"));
    ASSERT_TRUE(d.overlays().context_menu());
    const auto items = d.shell_room().context_menu_items();
    ASSERT_EQ(items.size(), 10u) << "the episode has chapters: the end of one is offered";
    EXPECT_EQ(items[d.overlays().context_menu()->highlighted].label, "30 minutes");
    // The open menu lies over the bar's corner; the button's second click closes it.
    d.player_room().toggle_sleep_timer_menu({0, 0});
    EXPECT_FALSE(d.overlays().context_menu());

    // A click on one of the menu's choices sets the timer to it and closes the menu; "Off"
    // clears it.
    const auto click_sleep_item = [&](std::string_view label) {
        ASSERT_TRUE(window().click("sleep-timer"));
        ASSERT_TRUE(d.overlays().context_menu());
        window().draw();
        const auto offered = d.shell_room().context_menu_items();
        const auto at =
            std::find_if(offered.begin(), offered.end(),
                         [&](const ContextMenuItem& item) { return item.label == label; });
        ASSERT_NE(at, offered.end()) << label;
        ASSERT_TRUE(window().click(fmt::format("context-menu-item-{}", at - offered.begin())));
        EXPECT_FALSE(d.overlays().context_menu());
    };
    click_sleep_item("45 minutes");
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().sleep &&
                   d.playback_state().playback().sleep->choice == SleepChoice::after_minutes(45);
        },
        "45 minutes chosen from the menu");
    click_sleep_item("Off");
    poll_until(
        d, [&] { return !d.playback_state().playback().sleep; },
        "the timer turned off from the menu");

    // A click on what plays selects it.
    d.library_room().select_episode(ids[1]);
    ASSERT_TRUE(window().click("player-now-playing"));
    EXPECT_EQ(d.library_lists().selected_episode(), ids[0]);
}

// The bar's controls keep their places when Play and Pause or the speed change; where the room
// is short the seek bar gives way before the title does, and what plays gets more room as the
// window grows.
TEST_F(DetailTest, ThePlayerBarGivesTheTitleRoomAndItsControlsStayPut) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    const std::string title = "WHAT WE LEARNED FROM TEN YEARS OF LISTENING TO OUR AUDIENCE!";
    ASSERT_EQ(title.size(), 60u);
    ASSERT_TRUE(raw().execute("UPDATE episodes SET title = ?1 WHERE id = ?2", title, ids[0]));
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    play_and_wait(d, ids[0]);
    const auto places = [&] {
        window().draw();
        std::vector<ui::Bounds> bounds;
        for (const char* id : {"player-now-playing", "back", "pause", "forward", "player-elapsed",
                               "seek-bar", "player-duration", "speed", "sleep-timer"}) {
            const ui::Element* element = find(id);
            EXPECT_TRUE(element) << id;
            bounds.push_back(element ? element->bounds() : ui::Bounds{});
        }
        return bounds;
    };
    const auto title_text = [&]() -> const ui::Element* {
        const ui::Element* now_playing = find("player-now-playing");
        if (!now_playing) return nullptr;
        std::vector<const ui::Element*> stack{now_playing};
        while (!stack.empty()) {
            const ui::Element* e = stack.back();
            stack.pop_back();
            if (e->kind() == ui::Element::Kind::Text && e->text_content() == title) return e;
            for (const ui::Element& child : e->children())
                stack.push_back(&child);
        }
        return nullptr;
    };
    float title_room = 0;
    for (const float width : {860.0f, 1220.0f, 1920.0f, 2560.0f}) {
        const std::string at = fmt::format("at {}", width);
        window().resize({width, 800});
        const std::vector<ui::Bounds> playing = places();
        EXPECT_EQ(text_of("pause"), "Pause Space");
        EXPECT_GE(playing[0].width, title_room) << at;
        title_room = playing[0].width;
        const ui::Element* text = title_text();
        ASSERT_TRUE(text) << at;
        // The seek bar keeps a length it can be aimed along, and is at that least length while
        // the title is cut; every control stays within the bar.
        EXPECT_GE(playing[5].width, 80 - 0.5f) << at;
        if (text->is_truncated()) {
            EXPECT_NEAR(playing[5].width, 80, 0.5f) << at;
        }
        EXPECT_LE(playing[8].right(), width + 0.5f) << at;
        if (width >= 1920) {
            EXPECT_FALSE(text->is_truncated()) << at;
            EXPECT_GE(playing[5].width, 200) << at << ": room to spare";
        }
        std::printf("%s: title %.0f px%s, seek bar %.0f px\n", at.c_str(), text->bounds().width,
                    text->is_truncated() ? " (cut)" : "", playing[5].width);
    }
    window().resize({1220, 800});
    const std::vector<ui::Bounds> playing = places();
    EXPECT_GE(title_text()->bounds().width, 380) << "the title at 1220 px";
    ASSERT_TRUE(window().click("pause"));
    poll_until(
        d, [&] { return d.playback_state().playback().paused; }, "paused");
    EXPECT_EQ(text_of("pause"), "Play Space");
    EXPECT_EQ(places(), playing) << "Play in place of Pause moves nothing";
    ASSERT_TRUE(window().click("speed"));
    poll_until(
        d, [&] { return d.playback_state().playback().speed == 1.25; }, "speed 1.25");
    EXPECT_EQ(text_of("speed"), "1.25\u00d7 ]");
    EXPECT_EQ(places(), playing) << "a longer speed moves nothing";
}

// A feed's stated length is often wrong. A place stored past it shows the position as the length
// ("1:32 of 1:32", the seek bar full) until the engine reports the file's own; one that loads shows
// that ("1:32 of 10:00"). The seek bar's reader value and its drag follow the length shown.
TEST_F(DetailTest, APositionPastTheFeedsLengthShowsAsTheLengthUntilTheEngineKnowsBetter) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    // The feed says a minute; the stored place is at 1:32. The first episode's file is missing
    // from the host, the second's is ten minutes long.
    for (const std::string& id : ids) {
        ASSERT_TRUE(raw().execute("UPDATE episodes SET duration_ms = 60000 WHERE id = ?1", id));
        ASSERT_TRUE(store().save_checkpoint(id, "heard-before", 92'000, 1.0));
    }
    ASSERT_TRUE(raw().execute("UPDATE episodes SET enclosure_url = ?1 WHERE id = ?2",
                              host_->url("/missing/e0.wav"), ids[0]));
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");

    // The file never loads: the engine tells no length.
    d.player_room().play_episode(ids[0]);
    poll_until(
        d, [&] { return d.playback_state().playback().error.has_value(); }, "the load fails");
    window().draw();
    EXPECT_EQ(text_of("player-elapsed"), "1:32");
    EXPECT_EQ(text_of("player-duration"), "1:32") << "not 1:32 of 1:00";
    const ui::Element* bar = find("seek-bar");
    ASSERT_NE(bar, nullptr);
    ASSERT_TRUE(bar->accessible() && bar->accessible()->value);
    EXPECT_DOUBLE_EQ(bar->accessible()->value->current, 92.0);
    EXPECT_DOUBLE_EQ(bar->accessible()->value->maximum, 92.0);
    const ui::Bounds b = bar->bounds();
    window().mouse_down({b.right() - 1, b.y + b.height / 2});
    ASSERT_TRUE(d.playback_state().seek_drag());
    EXPECT_NEAR(static_cast<double>(*d.playback_state().seek_drag()), 92'000, 1'000)
        << "the bar's end is the length it shows";
    window().mouse_up({b.x + b.width / 2, b.y + b.height / 2});

    // The episode's row and its detail header tell the same: nothing left, the bar full.
    using Texts = std::pair<std::string, std::string>;  // the row's and the header's
    const auto listened = [&](const std::string& id) {
        d.library_room().select_episode(id);
        window().draw();
        const ui::Element* row = window().frame().find("row-progress-text", id);
        const ui::Element* header = find("detail-progress");
        return Texts{row ? row->text_content() : "(no row text)",
                     header ? header->text_content() : "(no header text)"};
    };
    EXPECT_EQ(listened(ids[0]), Texts("0 min left", "0 min left"));

    // A file that loads: its own length replaces the feed's, in the bar, the row and the header.
    play_and_wait(d, ids[1]);
    poll_until(
        d, [&] { return d.playback_state().playback().duration_ms == kAudioSeconds * 1000; },
        "the engine's length");
    window().draw();
    EXPECT_EQ(text_of("player-duration"), "10:00");
    EXPECT_EQ(text_of("player-elapsed").substr(0, 3), "1:3") << "it plays on from 1:32";
    EXPECT_EQ(listened(ids[1]), Texts("9 min left", "9 min left"))
        << "8:28 of the file's 10:00 left, not 0 of the feed's minute";
}

// While an episode plays, the player bar offers Pause; the detail's big button names what it
// does from the episode's own progress ("Play", or "Resume" once a place is stored), and
// pressing it goes on with the same episode from where it was: not from the start, not paused.
TEST_F(DetailTest, WhileAnEpisodePlaysItsDetailsPlayButtonGoesOnFromWhereItIs) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    d.library_room().select_episode(ids[1]);
    window().draw();
    ASSERT_NE(find("detail-new-dot"), nullptr);
    ASSERT_NE(window().frame().find("row-new-dot", ids[1]), nullptr);
    EXPECT_EQ(text_of("play-selected"), "Play Enter");
    play_and_wait(d, ids[1]);
    // Once the player has stored a position, the detail offers to resume and the episode is no
    // longer new, with no reload of the lists in between.
    poll_until(
        d, [&] { return d.playback_state().playback().position_ms >= 2'000; }, "two seconds heard");
    const auto stored = [&]() -> std::int64_t {
        auto position = store().resume_position(ids[1]);
        return position && *position ? **position : 0;
    };
    poll_until(
        d, [&] { return stored() > 0; }, "a position stored");
    window().draw();
    EXPECT_EQ(text_of("pause"), "Pause Space");
    EXPECT_EQ(text_of("play-selected"), "Resume Enter");
    EXPECT_EQ(find("detail-new-dot"), nullptr);
    EXPECT_EQ(window().frame().find("row-new-dot", ids[1]), nullptr);
    EXPECT_NE(find("detail-progress"), nullptr);

    const std::uint64_t before = d.playback_state().playback().position_ms;
    ASSERT_TRUE(window().click("play-selected"));
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().episode_id == ids[1] &&
                   !d.playback_state().playback().loading &&
                   !d.playback_state().playback().paused &&
                   d.playback_state().playback().position_ms > before + 1'000;
        },
        "the episode plays on");
    EXPECT_LT(d.playback_state().playback().position_ms, before + 10'000);
    window().draw();
    EXPECT_EQ(text_of("pause"), "Pause Space");
    // The place it was at is stored, so the detail offers to resume it.
    ASSERT_TRUE(window().click("pause"));
    poll_until(
        d, [&] { return d.playback_state().playback().paused; }, "paused");
    ASSERT_TRUE(testing::reload_now(d));
    window().draw();
    EXPECT_EQ(text_of("play-selected"), "Resume Enter");
}

// Playing an archived episode makes it current and gives it a listening position in the store;
// the window's lists show both once the player has written them, with no reload asked for.
TEST_F(DetailTest, WhatThePlayerWritesReachesTheLists) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    ASSERT_TRUE(store().set_episode_current(ids[1], false));
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    const auto listed = [&]() -> const core::EpisodeListing* {
        for (const auto& episode : d.library_lists().episodes()) {
            if (episode.id == ids[1]) return &episode;
        }
        return nullptr;
    };
    ASSERT_NE(listed(), nullptr);
    EXPECT_FALSE(listed()->current);
    d.library_room().select_episode(ids[1]);
    play_and_wait(d, ids[1]);
    poll_until(
        d,
        [&] {
            const core::EpisodeListing* episode = listed();
            return episode && episode->current && episode->position_ms > 0;
        },
        "the lists show the episode current and in progress");

    // The playing window shows it: the detail offers to archive it, the show is not caught up,
    // and Continue lists it.
    hold_still_at(d, 1'000);
    window().draw();
    EXPECT_EQ(text_of("current-selected"), "Archive a");
    EXPECT_EQ(find("sidebar-caught-up"), nullptr);
    ASSERT_TRUE(
        window().paint().save_png(testing::picture_path("player-archived-now-current.png")));
    d.library_room().open_view(View::Continue, std::nullopt);
    window().draw();
    ASSERT_FALSE(d.library_lists().continue_listening().empty());
    EXPECT_EQ(d.library_lists().continue_listening().front().id, ids[1]);
    EXPECT_EQ(find("empty-state"), nullptr);
    ASSERT_TRUE(
        window().paint().save_png(testing::picture_path("player-archived-in-continue.png")));
}

// An episode heard two days ahead by the clock, then the clock set back: the episode the player
// plays now is the one heard last, and Continue shows it first.
TEST_F(DetailTest, ContinueShowsTheEpisodeHeardLastFirstAfterTheClockIsSetBack) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    // Heard while the clock read two days ahead, and stamped so.
    const auto ahead = std::chrono::system_clock::now() + std::chrono::hours(48);
    store().set_clock([ahead] { return ahead; });
    ASSERT_TRUE(store().save_checkpoint(ids[0], "heard-before", 5'000, 1.0));
    ASSERT_TRUE(raw().execute(
        "UPDATE playback_checkpoints SET updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', ?1 / 1000.0, "
        "'unixepoch')",
        std::chrono::duration_cast<std::chrono::milliseconds>(ahead.time_since_epoch()).count()));
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    d.library_room().select_episode(ids[1]);
    play_and_wait(d, ids[1]);
    poll_until(
        d,
        [&] {
            const auto& listed = d.library_lists().continue_listening();
            return listed.size() == 2 && listed.front().id == ids[1];
        },
        "Continue lists the episode playing first");
    d.library_room().open_view(View::Continue, std::nullopt);
    window().draw();
    const ui::Element* heard_now = window().frame().find("row-title", ids[1]);
    const ui::Element* heard_before = window().frame().find("row-title", ids[0]);
    ASSERT_TRUE(heard_now && heard_before);
    EXPECT_EQ(heard_now->text_content(), "Alpha episode 1");
    EXPECT_LT(heard_now->bounds().y, heard_before->bounds().y);
}

// An episode in progress started again from Continue, in a library that records its changes for
// sync: from the start command on, through the engine's first writes (the start marks it
// unplayed, which ends its listening sessions in the merged state) and every reload they bring,
// Continue keeps listing it and its row, and the library keeps its position.
TEST_F(DetailTest, AnEpisodeStartedFromContinueStaysListedThereWhileItStartsPlaying) {
    ASSERT_TRUE(store().set_sync_meta_value(core::sync_meta::device_id, "device-here"));
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 3);
    ASSERT_TRUE(store().save_checkpoint(ids[1], "heard-before", 120'000, 1.0));
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    d.library_room().open_view(View::Continue, std::nullopt);
    ASSERT_EQ(d.library_lists().rows().size(), 1U);
    const auto listed = [&](const std::vector<core::EpisodeListing>& episodes) {
        return std::any_of(episodes.begin(), episodes.end(),
                           [&](const core::EpisodeListing& e) { return e.id == ids[1]; });
    };
    // What went missing, each with the first moment it was seen so and how often.
    std::map<std::string, std::pair<std::string, int>> missing;
    const auto look = [&](const char* when) {
        const auto& playback = d.playback_state().playback();
        const auto note = [&](const char* what) {
            auto& seen = missing[what];
            if (seen.second++ == 0)
                seen.first = fmt::format("{} (engine at {} ms{})", when, playback.position_ms,
                                         playback.loading ? ", loading" : "");
        };
        if (!listed(d.library_lists().continue_listening())) note("the list");
        if (!listed(d.library_lists().rows())) note("the row");
        if (d.library_lists().counts().in_progress != 1) note("the count in progress");
        auto stored = store().resume_position(ids[1]);
        if (!stored || !*stored || **stored < 119'000) note("the stored position");
    };
    d.player_room().play_episode(ids[1]);
    look("after the start command");
    // Through the load, the first positions stored and the reloads each brings.
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
        d.poll_workers();
        look("polled");
    }
    poll_until(
        d, [&] { return !d.playback_state().playback().loading; }, "the episode plays");
    EXPECT_EQ(d.playback_state().playback().episode_id, ids[1]);
    EXPECT_GE(d.playback_state().playback().position_ms, 119'000U);
    for (const auto& [what, seen] : missing)
        ADD_FAILURE() << "Continue lost " << what << " " << seen.second << " times, first "
                      << seen.first;
    ASSERT_GE(d.library_lists().continue_listening().size(), 1U);
    EXPECT_EQ(d.library_lists().continue_listening().front().id, ids[1]);
}

// A show whose episodes are all archived: its Current tab, in the whole window, says so and how
// to see them, and offers no new podcast.
TEST_F(DetailTest, TheCurrentTabOfAShowAllArchivedSaysSoInTheWindow) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 6);
    for (const std::string& id : ids)
        ASSERT_TRUE(store().set_episode_current(id, false));
    Desktop& d = start_on_the_show();
    d.library_room().show_current_episodes(true);
    d.library_room().rebuild_rows();
    window().draw();
    EXPECT_EQ(text_of("empty-title"), "No current episodes");
    EXPECT_NE(find("empty-show-all"), nullptr);
    EXPECT_EQ(find("empty-secondary-add-podcast"), nullptr);
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("show-all-archived-window.png")));
}

TEST_F(DetailTest, SpaceStartsTheContinueListThenTheQueueAndReplaysAFinishedEpisode) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 3);
    ASSERT_TRUE(store().toggle_queue(ids[2]));
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player());
    ASSERT_TRUE(d.library_lists().continue_listening().empty());
    d.run_command(Command::PlayPause);
    poll_until(
        d, [&] { return d.playback_state().playback().episode_id == ids[2]; },
        "the queue's first plays");

    // A finished episode seeks back into it: the replay starts from the chosen place, unplayed.
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().duration_ms.value_or(0) > 0 &&
                   !d.playback_state().playback().loading;
        },
        "loaded");
    d.player_room().seek_to(static_cast<std::int64_t>(*d.playback_state().playback().duration_ms) -
                            1'500);
    poll_until(
        d, [&] { return d.playback_state().playback().finished; }, "finished at the end");
    d.player_room().seek_to(60'000);
    poll_until(
        d,
        [&] {
            return !d.playback_state().playback().finished &&
                   d.playback_state().playback().position_ms >= 59'000 &&
                   d.playback_state().playback().position_ms < 90'000;
        },
        "replays from 1:00");
    auto episode = store().episode_by_id(ids[2]);
    ASSERT_TRUE(episode);
    EXPECT_FALSE(episode->played);
}

// In a library that records its changes for sync, marking an episode unplayed ends its listening
// sessions: a time clicked in a played episode's detail, and a replay from the seek bar of a
// finished one, still start where they were asked to, and the library keeps that place.
TEST_F(DetailTest, WithSyncOnATimeClickedAndAReplayStartWhereAsked) {
    ASSERT_TRUE(store().set_sync_meta_value(core::sync_meta::device_id, "device-here"));
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    ASSERT_TRUE(store().set_played(ids[0], true));
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    const auto plays_from = [&](std::uint64_t from, const char* what) {
        poll_until(
            d,
            [&] {
                const auto& playback = d.playback_state().playback();
                return playback.episode_id == ids[0] && !playback.loading && !playback.finished &&
                       playback.position_ms > 0;
            },
            what);
        const std::uint64_t at = d.playback_state().playback().position_ms;
        EXPECT_GE(at, from - 1'000) << what;
        EXPECT_LT(at, from + 30'000) << what;
        auto episode = store().episode_by_id(ids[0]);
        ASSERT_TRUE(episode);
        EXPECT_FALSE(episode->played) << what;
        EXPECT_GE(episode->position_ms, static_cast<std::int64_t>(from) - 1'000) << what;
    };
    d.player_room().play_episode_at(ids[0], 90'000);
    plays_from(90'000, "the played episode plays from the time clicked");

    d.player_room().seek_to(static_cast<std::int64_t>(*d.playback_state().playback().duration_ms) -
                            1'500);
    poll_until(
        d, [&] { return d.playback_state().playback().finished; }, "finished at the end");
    d.player_room().seek_to(60'000);
    plays_from(60'000, "the finished episode replays from the place chosen");
}

// The end of an episode is no failure: no red line, the bar says it is finished, and the arrow
// keys still act. Left plays the last quarter minute again; Right has nothing after the end.
TEST_F(DetailTest, AnEpisodeThatEndsIsNoFailureAndLeftPlaysItsEndAgain) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    d.library_room().select_episode(ids[1]);
    play_and_wait(d, ids[1]);
    const auto duration = static_cast<std::int64_t>(*d.playback_state().playback().duration_ms);
    d.player_room().seek_to(duration - 1'500);
    poll_until(
        d, [&] { return d.playback_state().playback().finished; }, "finished at the end");
    d.shell_room().give_keyboard_to(Pane::List);
    const auto no_failure_shown = [&] {
        window().draw();
        EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
        EXPECT_FALSE(d.playback_state().playback().error) << *d.playback_state().playback().error;
        EXPECT_EQ(find("status-error"), nullptr);
    };
    no_failure_shown();
    // The window at the end of the episode, for a person to look at.
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("player-finished.png")));

    // Right: nothing after the end, nothing fails, the episode stays at its end.
    ASSERT_TRUE(window().press("right"));
    for (int i = 0; i < 20; ++i) {
        d.poll_workers();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(d.playback_state().playback().finished);
    no_failure_shown();

    // Left: the last 15 s play again, and the episode is unplayed while they do.
    ASSERT_TRUE(window().press("left"));
    poll_until(
        d,
        [&] {
            const auto& playback = d.playback_state().playback();
            return playback.episode_id == ids[1] && !playback.finished && !playback.loading &&
                   !playback.paused;
        },
        "the end plays again");
    const auto position = static_cast<std::int64_t>(d.playback_state().playback().position_ms);
    EXPECT_GE(position, duration - 16'000);
    EXPECT_LT(position, duration);
    auto episode = store().episode_by_id(ids[1]);
    ASSERT_TRUE(episode);
    EXPECT_FALSE(episode->played);
    no_failure_shown();
}

// ---- the detail and its times ----

// The reads of one episode by its id, counted for the connections opened while watched: those
// made on the thread that watches, and all of them.
class EpisodeReads {
  public:
    EpisodeReads() {
        on_thread_ = 0;
        all_ = 0;
        watcher_ = std::this_thread::get_id();
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(&watch));
    }
    ~EpisodeReads() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&watch)); }
    EpisodeReads(const EpisodeReads&) = delete;
    EpisodeReads& operator=(const EpisodeReads&) = delete;

    int on_watching_thread() const { return on_thread_; }
    int all() const { return all_; }

  private:
    static int watch(sqlite3* db, char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &seen, nullptr);
        return SQLITE_OK;
    }
    static int seen(unsigned, void*, void* statement, void*) {
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
        if (sql.find("WHERE e.id = ?1") == std::string_view::npos) return 0;
        ++all_;
        if (std::this_thread::get_id() == watcher_) ++on_thread_;
        return 0;
    }
    static inline std::atomic<int> on_thread_ = 0;
    static inline std::atomic<int> all_ = 0;
    static inline std::thread::id watcher_;
};

// A read on the window's connection can sleep on the library's locks, or on the disk, for as long
// as other connections keep it busy: the notes of the shown episode are read on a worker, and
// the pane shows them once they are in.
TEST_F(DetailTest, TheShownNotesAreReadOffTheWindowsThread) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    const EpisodeReads reads;
    Desktop& d = start_on_the_show();
    const std::string notes_id = fmt::format("notes-{}-0", ids[0]);
    d.library_room().select_episode(ids[0]);
    window().draw();
    poll_until(
        d,
        [&] {
            window().draw();
            return find(notes_id) != nullptr;
        },
        "the notes are shown");
    EXPECT_EQ(text_of(fmt::format("notes-{}-1", ids[0])), "Questions at 5:00");
    EXPECT_GE(reads.all(), 1);
    EXPECT_EQ(reads.on_watching_thread(), 0) << "the window's thread read the notes itself";

    // Another episode (without notes) shows none of the first one's, then the first shows its
    // own again.
    const int before = reads.all();
    d.library_room().select_episode(ids[1]);
    window().draw();
    EXPECT_EQ(find(notes_id), nullptr);
    poll_until(
        d, [&] { return reads.all() > before; }, "the second episode's notes are read");
    d.library_room().select_episode(ids[0]);
    poll_until(
        d,
        [&] {
            window().draw();
            return find(notes_id) != nullptr;
        },
        "the first episode's notes are shown again");
    EXPECT_EQ(reads.on_watching_thread(), 0);
}

TEST_F(DetailTest, TimesInNotesChaptersAndTranscriptPlayFromThere) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player());
    select_and_load(d, ids[0]);
    window().draw();
    EXPECT_EQ(text_of("detail-tab-Chapters"), "Chapters 4");
    ASSERT_NE(find("detail-tab-Transcript"), nullptr);

    // A time in the notes starts the episode there.
    const std::string notes_id = fmt::format("notes-{}-0", ids[0]);
    ASSERT_NE(find(notes_id), nullptr);
    EXPECT_EQ(find(notes_id)->listeners()->click_ranges.size(), 3u) << "two times and the link";
    // The list's first item ("7:30 pm", a clock time) is plain text; its second has a time.
    EXPECT_EQ(text_of(fmt::format("notes-{}-1", ids[0])), "Questions at 5:00");
    ASSERT_TRUE(click_text(notes_id, "2:30"));
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().episode_id == ids[0] &&
                   !d.playback_state().playback().loading &&
                   d.playback_state().playback().position_ms >= 149'000;
        },
        "plays from 2:30");
    // Once it plays, a time seeks it.
    ASSERT_TRUE(click_text(notes_id, "0:10"));
    poll_until(
        d, [&] { return d.playback_state().playback().position_ms < 40'000; }, "jumped to 0:10");
    // The link opens through the checked opener.
    ASSERT_TRUE(click_text(notes_id, "guest's site"));
    ASSERT_FALSE(window().opened_urls().empty());
    EXPECT_EQ(window().opened_urls().back(), "https://guest.example/site");

    // A chapter row plays from its start and is marked while heard; its link opens.
    ASSERT_TRUE(window().click("detail-tab-Chapters"));
    window().draw();
    EXPECT_EQ(text_of("chapter-2"), "4:00 Untitled chapter");
    ASSERT_TRUE(window().click("chapter-1"));
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().position_ms >= 60'000 &&
                   d.playback_state().playback().position_ms < 90'000;
        },
        "jumped to the interview");
    window().draw();
    EXPECT_EQ(find("chapter-1")->effective_background(),
              ui::Hsla(d.settings_state().theme().accent_tint));
    EXPECT_EQ(text_of("player-state"), "Playing \u00b7 Interview");
    ASSERT_TRUE(window().click("chapter-link-1"));
    EXPECT_EQ(window().opened_urls().back(), "https://guest.example/page");
    // "n" and "p" step through the chapters of what plays.
    ASSERT_TRUE(window().press("n"));
    poll_until(
        d, [&] { return d.playback_state().playback().position_ms >= 240'000; }, "next chapter");

    // A transcript row plays from its start.
    ASSERT_TRUE(window().press("t"));
    EXPECT_EQ(d.detail().tab(), DetailTab::Transcript);
    poll_until(
        d,
        [&] {
            const auto t = d.detail().transcripts().find(ids[0]);
            return t != d.detail().transcripts().end() && t->second.has_value();
        },
        "the transcript loads");
    window().draw();
    ASSERT_NE(find("transcript-1"), nullptr);
    ASSERT_TRUE(window().click("transcript-1"));
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().position_ms >= 90'000 &&
                   d.playback_state().playback().position_ms < 120'000;
        },
        "jumped to the guest's line");
    window().draw();
    EXPECT_EQ(find("transcript-1")->effective_background(),
              ui::Hsla(d.settings_state().theme().accent_tint));
}

// The chosen time is written as the episode's checkpoint on the person's writer: while another
// connection holds the library's write lock the window's thread goes on and nothing plays yet;
// once the lock is free the episode plays from that time.
TEST_F(DetailTest, ATimePlayedWhileTheLibraryIsBusyStartsThereOnceItIsFree) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 1);
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player());
    select_and_load(d, ids[0]);
    window().draw();
    const std::string notes_id = fmt::format("notes-{}-0", ids[0]);
    ASSERT_NE(find(notes_id), nullptr);
    auto holder = raw();
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(click_text(notes_id, "2:30"));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the window's thread waited";
    for (int i = 0; i < 20; ++i) {
        d.poll_workers();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(d.playback_state().playback().episode_id, ids[0]) << "started before the write";
    ASSERT_TRUE(holder.execute_batch("COMMIT"));
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().episode_id == ids[0] &&
                   !d.playback_state().playback().loading &&
                   d.playback_state().playback().position_ms >= 149'000;
        },
        "plays from 2:30");
}

TEST_F(DetailTest, ALongTranscriptBuildsTheRowsInViewAndARowFarDownPlaysFromThere) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 1);
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player());
    // 2,000 rows a quarter of a second apart, every fifth with its speaker.
    core::TranscriptResult transcript;
    transcript.episode_id = ids[0];
    transcript.format = core::transcripts::TranscriptFormat::WebVtt;
    std::vector<core::transcripts::TranscriptParagraph> rows;
    for (int i = 0; i < 2000; ++i) {
        rows.push_back({static_cast<std::int64_t>(i) * 250,
                        i % 5 == 0 ? std::optional<std::string>("Host") : std::nullopt,
                        fmt::format("Line {} of a transcript that goes on for a while, long enough "
                                    "to wrap now and then in the detail's column.",
                                    i)});
    }
    transcript.content = std::move(rows);
    testing::TestSeam::mark_transcript_available(d, ids[0]);
    testing::TestSeam::put_transcript(d, ids[0], std::move(transcript));
    d.detail_room().show_tab(DetailTab::Transcript);
    d.library_room().select_episode(ids[0]);
    window().draw();
    ASSERT_NE(find("detail-transcript-rows"), nullptr);
    EXPECT_LT(find("detail-transcript-rows")->children().size(), 40u);
    EXPECT_NE(find("transcript-0"), nullptr);
    EXPECT_EQ(find("transcript-1999"), nullptr);

    // Far down by the wheel, then a row in the middle of the view plays from its time.
    const ui::Bounds pane = find("episode-detail")->bounds();
    for (int turn = 0; turn < 200; ++turn) {
        window().scroll_wheel({pane.x + pane.width - 40, pane.y + 300}, -120);
        window().draw();
    }
    const auto [first, last] = find("detail-transcript-rows")->visible_range();
    EXPECT_GT(first, 200u);
    EXPECT_LT(last - first, 40u);
    const std::size_t k = (first + last) / 2;
    const std::string row = fmt::format("transcript-{}", k);
    ASSERT_NE(find(row), nullptr);
    EXPECT_TRUE(pane.intersects(find(row)->bounds()));
    ASSERT_TRUE(window().click(row));
    const auto start = static_cast<std::uint64_t>(k) * 250;
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().episode_id == ids[0] &&
                   !d.playback_state().playback().loading &&
                   d.playback_state().playback().position_ms + 500 >= start &&
                   d.playback_state().playback().position_ms < start + 30'000;
        },
        "plays from the row");
}

TEST_F(DetailTest, ChapterStepsAndTabsFollowTheirRules) {
    Desktop& d = start();
    std::vector<core::chapters::Chapter> chapters;
    for (const std::int64_t start : {10'000, 60'000, 120'000, 180'000})
        chapters.push_back(
            {start, "c", std::nullopt, std::nullopt, core::chapters::ChapterSource::Feed});
    testing::TestSeam::put_chapters(d, "e",
                                    ChaptersState{ChaptersState::Kind::Loaded, chapters, {}});
    testing::TestSeam::load_in_player(d, "e");
    testing::TestSeam::player_duration(d, 600'000);
    struct Case {
        std::uint64_t position;
        bool forward;
        std::optional<std::uint64_t> lands;
    };
    const std::vector<Case> cases = {
        {5'000, true, 10'000},        {180'000, true, std::nullopt}, {200'000, true, std::nullopt},
        {123'000, false, 60'000},     {123'001, false, 120'000},     {30'000, false, 10'000},
        {5'000, false, std::nullopt}, {60'000, true, 120'000},
    };
    for (const Case& c : cases) {
        testing::TestSeam::player_at(d, c.position);
        d.player_room().step_chapter(c.forward);
        // Without an engine the seek shows in the snapshot copy and fails on the error line.
        EXPECT_EQ(d.playback_state().playback().position_ms, c.lands.value_or(c.position))
            << c.position << (c.forward ? " forward" : " back");
    }

    // Tabs: Notes alone without chapters and transcript; the stored tab comes back by itself.
    d.library_room().select_episode("f");
    EXPECT_EQ(detail_tabs(d.detail(), "f"), std::vector<DetailTab>{DetailTab::Notes});
    testing::TestSeam::put_chapters(d, "f", ChaptersState{ChaptersState::Kind::Failed, {}, "bad"});
    testing::TestSeam::mark_transcript_available(d, "f");
    d.detail_room().cycle_tab();
    EXPECT_EQ(d.detail().tab(), DetailTab::Transcript);
    d.detail_room().cycle_tab();
    EXPECT_EQ(d.detail().tab(), DetailTab::Notes);
    d.library_room().select_episode("e");
    d.detail_room().show_tab(DetailTab::Chapters);
    d.detail_room().cycle_tab();
    EXPECT_EQ(d.detail().tab(), DetailTab::Notes) << "chapters, then back to notes";
}

TEST_F(DetailTest, TheSleepMenuOffersTheEndOfAChapterOnlyWithChapters) {
    Desktop& d = start();
    testing::TestSeam::load_in_player(d, "e");
    d.player_room().toggle_sleep_timer_menu({0, 0});
    ASSERT_TRUE(d.overlays().context_menu());
    const auto labels = [&] {
        std::vector<std::string> out;
        for (const auto& item : d.shell_room().context_menu_items())
            out.push_back(item.label + (item.current ? "*" : ""));
        return out;
    };
    EXPECT_EQ(labels(),
              (std::vector<std::string>{"5 minutes", "10 minutes", "15 minutes", "30 minutes",
                                        "45 minutes", "60 minutes", "End of episode", "", "Off*"}));
    testing::TestSeam::put_chapters(
        d, "e",
        ChaptersState{ChaptersState::Kind::Loaded,
                      {{0, "a", std::nullopt, std::nullopt, core::chapters::ChapterSource::Feed}},
                      {}});
    testing::TestSeam::player_sleep(
        d, player::SleepStatus{player::SleepChoice::after_minutes(30), 1'000, false});
    EXPECT_EQ(labels(), (std::vector<std::string>{"5 minutes", "10 minutes", "15 minutes",
                                                  "30 minutes*", "45 minutes", "60 minutes",
                                                  "End of chapter", "End of episode", "", "Off"}));
    // A timer on the end of a chapter with no chapters known marks nothing.
    testing::TestSeam::forget_chapters(d);
    testing::TestSeam::player_sleep(
        d, player::SleepStatus{player::SleepChoice::end_of_chapter(), std::nullopt, false});
    for (const auto& label : labels())
        EXPECT_EQ(label.find('*'), std::string::npos) << label;
}

TEST_F(DetailTest, TheQueueButtonsMoveTheShownEpisodeAndTheTogglesChangeIt) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 3);
    Desktop& d = start_listed();
    for (const auto& id : ids)
        ASSERT_TRUE(store().toggle_queue(id));
    ASSERT_TRUE(testing::reload_now(d));
    const auto click = [&](std::string_view id) {
        window().draw();
        auto clicked = window().click(id);
        ASSERT_TRUE(clicked) << id << ": " << clicked.error().to_string();
        testing::settle_reload(d);
    };

    // In the queue, Up and Down move the shown episode one place.
    d.status_room().clear_error();  // the test's missing audio engine
    d.library_room().open_view(View::Queue, std::nullopt);
    d.library_room().select_episode(ids[0]);
    click("queue-down");
    EXPECT_EQ(d.library_lists().queue_ids(), (std::vector<std::string>{ids[1], ids[0], ids[2]}));
    click("queue-up");
    EXPECT_EQ(d.library_lists().queue_ids(), ids);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();

    // The header's toggles save it and take it out of the queue.
    click("save-selected");
    EXPECT_EQ(d.library_lists().saved_ids(), (std::vector<std::string>{ids[0]}));
    click("queue-selected");
    EXPECT_EQ(d.library_lists().queue_ids(), (std::vector<std::string>{ids[1], ids[2]}));

    // Outside the queue there are no Up and Down.
    d.library_room().open_view(View::Saved, std::nullopt);
    d.library_room().select_episode(ids[0]);
    window().draw();
    EXPECT_TRUE(find("queue-selected"));
    EXPECT_FALSE(find("queue-up"));
    EXPECT_FALSE(find("queue-down"));
}

TEST_F(DetailTest, TheHeaderShowsDateLengthDownloadAndProgressAsTheyStand) {
    Desktop& d = start();
    struct Case {
        std::string name;
        core::EpisodeListing episode;
        std::function<void(Desktop&)> state;
        std::string facts;
        std::string play;
        std::string played;
        bool progress_row;
        bool download_bar;
    };
    const auto episode = [](std::optional<std::string> published,
                            std::optional<std::int64_t> duration) {
        core::EpisodeListing e;
        e.id = "e";
        e.title = "Title";
        e.show_title = "Show";
        e.published_at = std::move(published);
        e.duration_ms = duration;
        return e;
    };
    auto played = episode("2026-03-04T10:00:00Z", 3'600'000);
    played.played = true;
    played.position_ms = 30'000;
    auto at = episode("2026-03-04", std::nullopt);
    at.position_ms = 65'000;
    auto left = episode("2026-03-04", 600'000);
    left.position_ms = 60'000;
    auto heard_past = episode("2026-03-04", 60'000);
    heard_past.position_ms = 92'000;
    const auto none = [](Desktop&) {};
    const std::vector<Case> cases = {
        {"date and length", episode("2026-03-04T10:00:00Z", 65'000), none, "2026-03-04 \u00b7 1:05",
         "Play", "Mark played", false, false},
        {"nine bytes", episode("2026-03-0", 0), none, "Date unknown", "Play", "Mark played", false,
         false},
        {"a character cut", episode("2026-03-0\u00e9", std::nullopt), none, "Date unknown", "Play",
         "Mark played", false, false},
        {"ten bytes", episode("2026-03-04", 3'600'000), none, "2026-03-04 \u00b7 1:00:00", "Play",
         "Mark played", false, false},
        {"downloaded", episode("2026-03-04", std::nullopt),
         [](Desktop& x) {
             testing::TestSeam::put_lists(
                 x, {.downloaded_files = std::map<std::string, std::uint64_t>{{"e", 1'048'576}}});
         },
         "2026-03-04 \u00b7 Downloaded 1.0 MB", "Play", "Mark played", false, false},
        {"downloading without a total", episode("2026-03-04", std::nullopt),
         [](Desktop& x) {
             testing::TestSeam::mark_downloading(x, "e");
             x.workers().download_progress()->update("e", {std::nullopt, 1'024});
         },
         "2026-03-04 \u00b7 1 KB", "Play", "Mark played", false, false},
        {"downloading with a total of 0", episode("2026-03-04", std::nullopt),
         [](Desktop& x) {
             testing::TestSeam::mark_downloading(x, "e");
             x.workers().download_progress()->update("e", {0, 1'023});
         },
         "2026-03-04 \u00b7 1023 B / 0 B", "Play", "Mark played", false, false},
        {"downloading past the total", episode("2026-03-04", std::nullopt),
         [](Desktop& x) {
             testing::TestSeam::mark_downloading(x, "e");
             x.workers().download_progress()->update("e", {2'048, 4'096});
         },
         "2026-03-04 \u00b7 4 KB / 2 KB", "Play", "Mark played", false, true},
        {"played with a position", played, none, "2026-03-04 \u00b7 1:00:00", "Play",
         "Mark unplayed", false, false},
        {"in progress without a length", at, none, "2026-03-04", "Resume", "Mark played", true,
         false},
        {"in progress", left, none, "2026-03-04 \u00b7 10:00", "Resume", "Mark played", true,
         false},
        // The feed says a minute; the file that plays is ten.
        {"playing, its file's length told", heard_past,
         [](Desktop& x) {
             testing::TestSeam::load_in_player(x, "e");
             testing::TestSeam::player_duration(x, 600'000);
         },
         "2026-03-04 \u00b7 10:00", "Resume", "Mark played", true, false},
        {"playing, no length told yet", heard_past,
         [](Desktop& x) { testing::TestSeam::load_in_player(x, "e"); }, "2026-03-04 \u00b7 1:00",
         "Resume", "Mark played", true, false},
        {"another episode playing", heard_past,
         [](Desktop& x) {
             testing::TestSeam::load_in_player(x, "other");
             testing::TestSeam::player_duration(x, 600'000);
         },
         "2026-03-04 \u00b7 1:00", "Resume", "Mark played", true, false},
    };
    for (const Case& c : cases) {
        testing::TestSeam::forget_downloads(d);
        testing::TestSeam::put_lists(d,
                                     {.downloaded_files = std::map<std::string, std::uint64_t>{}});
        d.workers().download_progress()->remove("e");
        testing::TestSeam::load_in_player(d, std::nullopt);
        testing::TestSeam::player_duration(d, std::nullopt);
        c.state(d);
        testing::Harness h([&] { return d.detail_room().render_detail_header(c.episode, false); },
                           {900, 500});
        EXPECT_EQ(h.at("detail-facts").text_content(), c.facts) << c.name;
        EXPECT_EQ(h.at("play-selected").text_content().substr(0, c.play.size()), c.play) << c.name;
        EXPECT_EQ(h.at("played-selected").text_content().substr(0, c.played.size()), c.played)
            << c.name;
        EXPECT_EQ(h.window.frame().find("detail-progress") != nullptr, c.progress_row) << c.name;
        EXPECT_EQ(h.window.frame().find("detail-download-bar") != nullptr, c.download_bar)
            << c.name;
    }
    testing::TestSeam::forget_downloads(d);
    d.workers().download_progress()->remove("e");
}

TEST_F(DetailTest, TheHeaderButtonsDateTheirChangeByTheWindowsClock) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 1);
    const std::filesystem::path media = dir_ / "library" / "media";
    std::filesystem::create_directories(media);
    std::ofstream(media / "e0.wav") << "12345";
    ASSERT_TRUE(store().mark_download_ready(ids[0], media / "e0.wav"));
    Desktop& d = start_listed();
    ASSERT_TRUE(
        core::sync_client::FileTokenStore().set(d.settings_state().token_store_path(), "token"));
    ASSERT_TRUE(testing::reload_now(d));
    ASSERT_TRUE(d.sync_state().sync_status().signed_in);
    ASSERT_EQ(d.library_lists().subscriptions().size(), 1u);
    // Every episode listed, so that the changes keep it in the rows.
    d.library_room().open_view(View::Sources, d.library_lists().subscriptions()[0].id);
    d.library_room().toggle_current_filter();
    d.library_room().select_episode(ids[0]);

    // The window's clock is the test's; a change is dated by it, not by the system's.
    for (const char* button : {"played-selected", "current-selected", "remove-download"}) {
        testing::TestSeam::forget_local_change(d);
        window().executor().advance(std::chrono::seconds(7));
        window().draw();
        auto clicked = window().click(button);
        ASSERT_TRUE(clicked) << button << ": " << clicked.error().to_string();
        testing::settle_reload(d);
        EXPECT_EQ(d.sync_state().first_local_change_at(), window().executor().now()) << button;
    }
}

// While another connection holds the library's write lock (a refresh's import, a sync pass),
// the header's buttons show their change at once and the window's thread goes on: the write
// waits for the lock on the person's writer, and a second click before it is stored undoes the
// first.
TEST_F(DetailTest, TheHeaderButtonsShowAtOnceAndAreStoredOnceTheLibraryIsFree) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_listed();
    d.library_room().open_view(View::Sources, d.library_lists().subscriptions()[0].id);
    d.library_room().toggle_current_filter();
    d.library_room().select_episode(ids[0]);
    d.status_room().clear_error();
    auto holder = raw();
    ASSERT_TRUE(holder.execute_batch("BEGIN IMMEDIATE"));
    const auto asked = std::chrono::steady_clock::now();
    const auto click = [&](std::string_view button) {
        window().draw();
        auto clicked = window().click(button);
        ASSERT_TRUE(clicked) << button << ": " << clicked.error().to_string();
    };
    const auto listed = [&] {
        const std::optional<core::EpisodeListing> listing = d.selected_listing();
        EXPECT_TRUE(listing);
        return listing.value_or(core::EpisodeListing{});
    };
    click("played-selected");
    EXPECT_TRUE(listed().played);
    click("played-selected");
    EXPECT_FALSE(listed().played);
    click("played-selected");
    EXPECT_TRUE(listed().played);
    const bool current = listed().current;
    click("current-selected");
    EXPECT_NE(listed().current, current);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "the window's thread waited";
    EXPECT_FALSE(store().episode_by_id(ids[0])->played) << "nothing is stored while it waits";
    ASSERT_TRUE(holder.execute_batch("COMMIT"));
    testing::settle_reload(d);
    const auto stored = store().episode_by_id(ids[0]);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->played);
    EXPECT_NE(stored->current, current);
    EXPECT_TRUE(listed().played);
    EXPECT_NE(listed().current, current);
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();
}

// ---- downloads from the detail's episode ----

// A download asked for an archived episode makes it current in the library; its row, the detail,
// the show's header and the sidebar all say so as soon as the lists come back, not after a
// restart.
TEST_F(DetailTest, AnArchivedEpisodeDownloadedIsCurrentWhereverItIsShown) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    ASSERT_TRUE(store().set_episode_current(ids[1], false));
    Desktop& d = start_on_the_show();
    const std::string show = d.library_lists().subscriptions().front().id;
    d.library_room().show_current_episodes(false);
    d.library_room().rebuild_rows();
    d.library_room().select_episode(ids[1]);
    d.shell_room().give_keyboard_to(Pane::List);
    window().draw();
    ASSERT_NE(find(ids[1]), nullptr);
    EXPECT_EQ(window().frame().find("row-new-dot", ids[1]), nullptr);
    EXPECT_EQ(text_of("current-selected"), "Make current a");

    ASSERT_TRUE(window().press("d"));
    poll_until(
        d, [&] { return d.workers().downloading_ids().empty(); }, "the download ends");
    auto stored = store().episode_by_id(ids[1]);
    ASSERT_TRUE(stored) << stored.error().to_string();
    ASSERT_TRUE(stored->current);
    auto listing = store().show_episode_listing(show);
    ASSERT_TRUE(listing) << listing.error().to_string();
    const auto unplayed = std::count_if(listing->begin(), listing->end(),
                                        [](const auto& e) { return e.current && !e.played; });

    window().draw();
    EXPECT_NE(window().frame().find("row-new-dot", ids[1]), nullptr);
    EXPECT_NE(find("detail-new-dot"), nullptr);
    EXPECT_EQ(text_of("current-selected"), "Archive a");
    EXPECT_NE(text_of("show-header-unplayed").find(std::to_string(unplayed)), std::string::npos)
        << text_of("show-header-unplayed");
    EXPECT_EQ(text_of(fmt::format("sidebar-show-badge-{}", show)), std::to_string(unplayed));
    EXPECT_NE(find("badge-downloaded"), nullptr);
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("download-made-current.png")));
}

// A download that stalls fails with its line in the status bar. Asked again, it resumes from
// what it kept and ends: the failure is gone from the status bar, the row and the detail, and
// what else the error line held stays.
TEST_F(DetailTest, ADownloadThatStalledThenEndsLeavesNoFailureBehind) {
    const std::string audio(64 * 1024, 'a');
    base::testing::ScriptedServer server(
        [&](const base::testing::RawRequest& request, base::testing::Connection& c) {
            if (request.index == 0) {
                c.send(
                    fmt::format("HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\n"
                                "Content-Length: {}\r\nETag: \"tone\"\r\n\r\n",
                                audio.size()));
                c.send(std::string_view(audio).substr(0, 1000));
                c.wait(60s);  // until the client gives up
            } else {
                c.send(
                    fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Type: audio/mpeg\r\n"
                                "Content-Range: bytes 1000-{}/{}\r\nContent-Length: {}\r\n"
                                "ETag: \"tone\"\r\nConnection: close\r\n\r\n",
                                audio.size() - 1, audio.size(), audio.size() - 1000));
                c.send(std::string_view(audio).substr(1000));
            }
        });
    feed::FeedDocument document;
    document.title = "Stalling";
    feed::FeedEpisode item;
    item.publisher_id = "stalling-1";
    item.title = "The stalled one";
    item.enclosure_url = server.url("/episode.mp3");
    item.published_at = "2026-05-01T00:00:00Z";
    document.episodes.push_back(item);
    auto show = store().import_feed(server.url("/feed"), document);
    ASSERT_TRUE(show) << show.error().to_string();
    Desktop& d = start_on_the_show();
    ASSERT_EQ(d.library_lists().rows().size(), 1u);
    const std::string id = d.library_lists().rows()[0].id;
    d.library_room().select_episode(id);
    d.shell_room().give_keyboard_to(Pane::List);
    d.report_error("Fetch artwork: the artwork host could not be reached");

    // The first attempt stalls: far below 1,000 bytes a second over a tenth of a second. The
    // window takes its end as it takes its own worker's.
    ASSERT_TRUE(store().queue_download(id));
    const auto media = d.settings_state().media_dir();
    ASSERT_TRUE(media);
    const auto stalled = core::run_download(store(), *media, id, {}, core::StallLimit{1000, 100ms});
    ASSERT_FALSE(stalled);
    const std::string failure = "Download failed: " + stalled.error().to_string();
    EXPECT_NE(failure.find("stalled"), std::string::npos) << failure;
    ASSERT_TRUE(testing::TestSeam::deliver(d, testing::TestSeam::take_download_event,
                                           core::DownloadEvent{id, base::Status(stalled.error())}));
    poll_until(
        d,
        [&] {
            return d.status_lines().error_line().has_value() &&
                   d.status_lines().error_line()->ends_with(failure);
        },
        "the stall is shown");
    window().draw();
    EXPECT_EQ(text_of("status-error"), failure);
    EXPECT_NE(find("detail-download-error"), nullptr);

    // Asked again, it resumes and ends.
    ASSERT_TRUE(window().press("d"));
    poll_until(
        d, [&] { return d.workers().downloading_ids().empty(); }, "the download ends");
    auto record = store().download_status(id);
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->status, core::DownloadStatus::Ready);
    ASSERT_GE(server.requests().size(), 2u);
    EXPECT_EQ(server.requests().back().header("Range"), "bytes=1000-");
    window().draw();
    EXPECT_EQ(d.status_lines().error_line(),
              "Fetch artwork: the artwork host could not be reached");
    EXPECT_EQ(text_of("status-error"), "Fetch artwork: the artwork host could not be reached");
    EXPECT_EQ(find("detail-download-error"), nullptr);
    EXPECT_NE(find("badge-downloaded"), nullptr);
    ASSERT_TRUE(
        window().paint().save_png(testing::picture_path("download-stalled-then-ended.png")));
}

// ---- two libraries ----

TEST_F(DetailTest, SwitchingLibraryWhilePlayingWritesNothingIntoTheWrongLibrary) {
    const auto first_ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player());
    core::LibraryRegistry registry = d.settings_state().libraries();
    auto second = registry.create("Second");
    ASSERT_TRUE(second) << second.error().to_string();
    testing::TestSeam::put_libraries(d, std::move(registry));
    std::vector<std::string> second_ids;
    {
        auto other = core::Store::open(second->path);
        ASSERT_TRUE(other);
        second_ids = add_media_show(*other, "https://feeds.example/b", "Beta", 2);
    }
    const std::string first_library = d.settings_state().current_library_id();
    play_and_wait(d, first_ids[0]);
    d.player_room().seek_to(200'000);
    poll_until(
        d, [&] { return d.playback_state().playback().position_ms >= 200'000; }, "at 3:20");

    // Open the second library, as the library switcher does; no chapters are loaded yet.
    d.settings_room().open_library(second->id);
    ASSERT_EQ(d.settings_state().current_library_id(), second->id);
    testing::TestSeam::forget_chapters(d);
    ASSERT_TRUE(testing::reload_now(d));

    // The playing episode's chapters still come from the library it plays from.
    d.poll_workers();
    poll_until(
        d,
        [&] {
            const auto c = d.detail().chapters().find(first_ids[0]);
            return c != d.detail().chapters().end() &&
                   c->second.kind != ChaptersState::Kind::Loading;
        },
        "the playing episode's chapters");
    EXPECT_EQ(loaded_chapters(d.detail(), first_ids[0]).size(), 4u);
    window().draw();
    EXPECT_EQ(text_of("player-state"), "Playing \u00b7 Interview \u00b7 Personal");

    // A time clicked in the open library's detail first moves the engine to this library.
    d.player_room().play_episode_at(second_ids[0], 30'000);
    EXPECT_EQ(d.playback_state().playback_library_id(), second->id);
    poll_until(
        d,
        [&] {
            return d.playback_state().playback().episode_id == second_ids[0] &&
                   !d.playback_state().playback().loading &&
                   d.playback_state().playback().position_ms >= 29'000;
        },
        "the second library's episode plays");
    // The first library kept its own position; nothing of the second landed there.
    auto kept = store().episode_by_id(first_ids[0]);
    ASSERT_TRUE(kept);
    EXPECT_GE(kept->position_ms, 199'000);
    EXPECT_FALSE(store().episode_by_id(second_ids[0])) << "not an episode of the first library";
    (void)first_library;
}

// ---- pictures ----

// What a new snapshot of the engine asks to draw: nothing while what is shown stays (the time in
// whole seconds, the seek bar's filled pixels, the sleep countdown's second, the progress the
// lists show), the player bar alone when only its time, seek bar or countdown moves, the window
// when the state, the chapter, the transcript row or the lists' progress moves.
TEST_F(DetailTest, ASnapshotAsksToDrawOnlyWhatMovedOnScreen) {
    Desktop& d = start();
    core::EpisodeListing listed;
    listed.id = "e";
    listed.subscription_id = "s";
    listed.title = "An episode";
    listed.duration_ms = 600'000;
    listed.current = true;
    testing::TestSeam::put_lists(d, {.episodes = std::vector{listed}});
    std::vector<core::chapters::Chapter> chapters;
    for (const std::int64_t start : {0, 60'000})
        chapters.push_back(
            {start, "c", std::nullopt, std::nullopt, core::chapters::ChapterSource::Feed});
    testing::TestSeam::put_chapters(d, "e",
                                    ChaptersState{ChaptersState::Kind::Loaded, chapters, {}});
    core::TranscriptResult transcript;
    transcript.episode_id = "e";
    transcript.content = std::vector<core::transcripts::TranscriptParagraph>{
        {0, std::nullopt, "Hello."}, {90'000, std::nullopt, "Later."}};
    testing::TestSeam::put_transcript(d, "e", std::move(transcript));
    // 333 device pixels for 600 s: a pixel is 1.8 s, its edges fall within seconds.
    testing::TestSeam::lay_out_seek_bar(d, ui::Bounds{300, 760, 333, 20});

    player::Playback playing;
    playing.episode_id = "e";
    playing.title = "An episode";
    playing.duration_ms = 600'000;
    playing.paused = false;
    const auto at = [&](std::uint64_t position_ms) {
        player::Playback state = playing;
        state.position_ms = position_ms;
        return state;
    };
    const auto with = [](player::Playback state, auto change) {
        change(state);
        return state;
    };
    const auto sleeping = [&](std::uint64_t remaining_ms) {
        return with(at(20'000), [&](player::Playback& s) {
            s.sleep = player::SleepStatus{player::SleepChoice::after_minutes(5), remaining_ms};
        });
    };
    const auto stored = [&](std::uint64_t position_ms) {
        return with(at(30'000), [&](player::Playback& s) { s.stored_position_ms = position_ms; });
    };
    struct Case {
        const char* what;
        player::Playback before;
        player::Playback after;
        std::string_view redraw;
        bool selected = false;
    };
    const std::vector<Case> cases = {
        {"within a second and a pixel", at(10'200), at(10'400), "nothing"},
        {"the next second", at(10'900), at(11'100), "player bar"},
        {"the seek bar's next pixel, the same second", at(10'700), at(10'900), "player bar"},
        {"the countdown within its second", sleeping(65'400), sleeping(65'200), "nothing"},
        {"the countdown's next second", sleeping(65'100), sleeping(64'900), "player bar"},
        {"paused", at(10'200), with(at(10'200), [](player::Playback& s) { s.paused = true; }),
         "window"},
        {"the next chapter", at(59'900), at(60'100), "window"},
        {"the next transcript row", at(89'900), at(90'100), "window"},
        {"the stored place within the row's pixel", stored(20'000), stored(21'000), "nothing"},
        {"the stored place, the detail's next pixel", stored(20'000), stored(21'500), "window",
         true},
        {"the stored place, the next minute left", stored(59'900), stored(60'100), "window"},
    };
    for (const Case& c : cases) {
        d.library_room().select_episode(c.selected ? std::optional<std::string>("e")
                                                   : std::nullopt);
        EXPECT_EQ(testing::TestSeam::redraw_between(d, c.before, c.after), c.redraw) << c.what;
    }
    // While the seek bar is dragged it shows the drag's place, whatever the position does.
    testing::TestSeam::drag_seek_bar(d, 300'000);
    EXPECT_EQ(testing::TestSeam::redraw_between(d, at(10'200), at(11'400)), "nothing");
}

// Playing on the real engine: the bar's time and seek bar follow playback, each in frames of the
// bar alone painted over the picture kept (which stays what a whole paint gives), and the polls
// whose snapshot moved nothing drawn ask for no frame.
TEST_F(DetailTest, WhilePlayingTheBarFollowsInFramesOfItsOwnAndStillPollsDrawNothing) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    d.library_room().open_view(View::Sources, std::nullopt);
    play_and_wait(d, ids[0]);
    // The start's writes are in the lists: the episode current and in progress.
    poll_until(
        d,
        [&] {
            const core::EpisodeListing* listed = d.library_lists().episodes().find(ids[0]);
            return listed && listed->position_ms > 0;
        },
        "the first position in the lists");
    window().draw();
    ui::Snapshot kept = window().paint();
    const ui::Bounds bar = find("player-bar")->bounds();
    // What the last frame drew of playback: its texts and the seek bar's filled pixels.
    const auto filled = [&] {
        const auto& bounds = *d.playback_state().seek_bar_bounds();
        const player::Playback& state = d.playback_state().playback();
        if (!bounds || !state.duration_ms || *state.duration_ms == 0) return std::int64_t{-1};
        return static_cast<std::int64_t>(std::floor(static_cast<double>(state.position_ms) /
                                                    static_cast<double>(*state.duration_ms) *
                                                    bounds->width));
    };
    std::string drawn_texts = window().frame().root().text_content();
    std::int64_t drawn_fill = filled();
    int quiet = 0;
    int bar_frames = 0;
    int whole_frames = 0;
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(40ms);
        d.poll_workers();
        if (!window().window().needs_render()) {
            // Nothing drawn moved: a frame drawn now shows what the last one did.
            ++quiet;
            EXPECT_EQ(filled(), drawn_fill);
            window().window().request_render();
            EXPECT_EQ(window().draw().root().text_content(), drawn_texts);
            continue;
        }
        if (const auto damage = window().window().damage()) {
            ++bar_frames;
            EXPECT_EQ(*damage, (ui::Bounds{bar.x - 1, bar.y - 1, bar.width + 2, bar.height + 2}));
        } else {
            ++whole_frames;
        }
        window().draw();
        window().paint_damage(kept);
        EXPECT_TRUE(kept.same_pixels(window().paint())) << "the picture kept is the frame's";
        EXPECT_EQ(text_of("player-elapsed"),
                  clock_text(static_cast<std::int64_t>(d.playback_state().playback().position_ms)));
        drawn_texts = window().frame().root().text_content();
        drawn_fill = filled();
    }
    EXPECT_GE(bar_frames, 2) << "the time moved on in frames of the bar";
    EXPECT_EQ(whole_frames, 0) << "nothing but the bar moved";
    EXPECT_GT(quiet, bar_frames) << "most polls draw nothing";
    EXPECT_FALSE(d.playback_state().playback().paused);
}

// Starting playback and going on to another episode read again only the shows of the episodes
// the engine wrote (made unplayed and current, their lengths and places), never the whole
// library, and the lists come out as a read of everything gives them.
TEST_F(DetailTest, PlayingReadsOnlyTheShowsItWroteAndTheListsStayAsAFullReadHasThem) {
    const auto alpha = add_media_show(store(), "https://feeds.example/a", "Alpha", 3);
    const auto beta = add_media_show(store(), "https://feeds.example/b", "Beta", 2);
    ASSERT_TRUE(store().set_episode_current(alpha[1], false));
    ASSERT_TRUE(store().set_played(alpha[1], true));
    Desktop& d = start_listed(DesktopEnvironment{});
    ASSERT_TRUE(d.playback_state().player()) << d.status_lines().error_line().value_or("");
    const std::uint64_t full_reads = d.workers().full_reload_requested();
    const auto in_progress = [&](const std::string& id) {
        const core::EpisodeListing* listed = d.library_lists().episodes().find(id);
        return listed && listed->current && !listed->played && listed->position_ms > 0;
    };
    play_and_wait(d, alpha[1]);
    poll_until(
        d, [&] { return in_progress(alpha[1]); }, "the archived episode in progress");
    play_and_wait(d, beta[0]);
    poll_until(
        d, [&] { return in_progress(beta[0]); }, "the next episode in progress");
    d.player_room().send_toggle_pause();
    poll_until(
        d, [&] { return d.playback_state().playback().paused; }, "paused");
    EXPECT_EQ(d.workers().full_reload_requested(), full_reads) << "no read of everything";
    EXPECT_FALSE(d.status_lines().error_line()) << *d.status_lines().error_line();

    // The engine stores the place it plays at every second, which the lists show through its
    // snapshot rather than by reading: the full read takes the lists' place for it.
    auto episodes = store().episode_listing();
    auto shows = store().list_subscriptions(core::SubscriptionOrder::NewestEpisode);
    auto continuing = store().continue_listening_listing(200);
    auto counts = store().counts();
    ASSERT_TRUE(episodes && shows && continuing && counts);
    const std::int64_t playing_at = d.library_lists().episodes().find(beta[0])->position_ms;
    for (auto* list : {&*episodes, &*continuing}) {
        for (core::EpisodeListing& episode : *list) {
            if (episode.id == beta[0]) episode.position_ms = playing_at;
        }
    }
    EXPECT_TRUE(d.library_lists().episodes() == *episodes);
    EXPECT_EQ(d.library_lists().subscriptions(), *shows);
    EXPECT_EQ(d.library_lists().continue_listening(), *continuing);
    EXPECT_EQ(d.library_lists().counts(), *counts);
}

TEST_F(DetailTest, PicturesOfTheDetailAndThePlayerBar) {
    const auto ids = add_media_show(store(), "https://feeds.example/a", "Alpha", 2);
    Desktop& d = start_on_the_show();
    ASSERT_TRUE(d.playback_state().player());
    select_and_load(d, ids[0]);
    play_and_wait(d, ids[0]);
    d.player_room().seek_to(75'000);
    poll_until(
        d, [&] { return d.playback_state().playback().position_ms >= 75'000; }, "in the interview");
    d.shell_room().give_keyboard_to(Pane::Detail);
    window().draw();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("detail-notes.png")));
    d.detail_room().show_tab(DetailTab::Chapters);
    window().draw();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("detail-chapters.png")));
    d.detail_room().show_tab(DetailTab::Transcript);
    poll_until(
        d,
        [&] {
            const auto t = d.detail().transcripts().find(ids[0]);
            return t != d.detail().transcripts().end() && t->second.has_value();
        },
        "the transcript loads");
    hold_still_at(d, 75'000);
    window().draw();
    ASSERT_TRUE(window().paint().save_png(testing::picture_path("detail-transcript.png")));
}

}  // namespace
}  // namespace quillora::desktop
