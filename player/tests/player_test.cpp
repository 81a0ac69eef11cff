// The player with real libmpv on the null audio output, playing WAV and MP3 files that the tests
// write, from a download or from a loopback HTTP server.

#include "quillora/player/player.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <limits>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "support.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::must;

// Whether a thread named "quillora-audio" is listed. A thread just joined may stay listed a
// moment longer, as the kernel removes it after the join returns, so the tests wait for it to go.
bool audio_thread_runs() {
    return base::testing::threads_named("quillora-audio") > 0;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
  public:
    // The name is kept as a pointer, so the caller's string has to outlive the object; the tests
    // pass literals. The old value is copied, because setenv may invalidate what getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

// A failed start ends the whole test program: gtest's ASSERT macros return without a value, which
// a function returning a Player cannot do, and there would be no player to hand back.
Player start_player(const testing::Library& library) {
    auto player = Player::with_sync_gate(library.path().string(), nullptr);
    if (!player) {
        ADD_FAILURE() << player.error().to_string();
        std::abort();
    }
    return std::move(*player);
}

TEST(Player, TheNullOutputIsChosenOnlyByExactlyNull) {
    const struct {
        const char* value;
        std::vector<EngineOption> options;
    } cases[] = {{"null", {{"ao", "null"}}}, {"NULL", {}}, {"null ", {}}, {"", {}}};
    for (const auto& c : cases) {
        // Made anew for each case, so the variable has its former value again before the next one
        // is set. The match is exact: upper case or a trailing space gives no options, and the
        // engine is left to choose its output.
        ScopedEnv env("QUILLORA_AUDIO_OUTPUT", c.value);
        EXPECT_EQ(audio_output_options(), c.options) << '"' << c.value << '"';
    }
}

TEST(Player, ANewerLibraryStopsTheStartAndLeavesNoThread) {
    testing::TempDir dir;
    const auto path = dir / "library.sqlite";
    {
        // The inner block closes this connection before the player opens the same file. SQLite
        // keeps user_version in the database file, so the player meets version 99 with no tables
        // needed.
        auto db = must(core::sqlite::Connection::open(path.native(),
                                                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
        must(db.execute_batch("PRAGMA user_version = 99;"));
    }
    const auto started = Player::with_sync_gate(path.string(), nullptr);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(),
              "database version 99 is newer than this application supports");
    EXPECT_TRUE(eventually([] { return !audio_thread_runs(); }));
}

// With options or a factory given, the engine is made during the start, so its failure is the
// result of the start itself and no player exists. libmpv refuses an option name it does not know,
// while the factory's own text must arrive unchanged.
TEST(Player, AFailingEngineStopsTheStartWithItsText) {
    testing::Library library({testing::EpisodeSpec{"a", "https://cdn.example.com/a.wav"}});
    const auto started =
        Player::with_options(library.path().string(), nullptr, {{"no-such-option", "1"}});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().to_string(), "libmpv: option not found");
    EXPECT_TRUE(eventually([] { return !audio_thread_runs(); }));

    const auto silent = Player::with_engine_factory(
        [] { return Result<std::unique_ptr<Engine>>(Error("engine refused")); },
        library.path().string(), nullptr);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().to_string(), "engine refused");
}

// The checks run in the caller, so a bad command comes back as an error at once instead of showing
// up later in a snapshot. Both limits of the speed are allowed: 0.5 and 3 pass, while 0.49 and
// 3.0001 do not. NaN has cases of its own because comparisons such as speed < 0.5 and speed > 3
// are both false for it.
TEST(Player, CommandsAreCheckedBeforeTheyAreSent) {
    testing::Library library({testing::EpisodeSpec{"a", "https://cdn.example.com/a.wav"}});
    Player player = start_player(library);
    const Playback first = player.snapshot();
    EXPECT_TRUE(first.paused);
    EXPECT_EQ(first.episode_id, std::nullopt);
    EXPECT_EQ(first.speed, 1.0);

    const core::Episode a = library.episode("a");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 2^63 is the first value that does not fit a signed 64-bit integer, the type in which
    // positions are stored; the case one below it must be accepted.
    const std::uint64_t too_far = std::uint64_t{1} << 63;
    const struct {
        const char* what;
        std::function<Status()> command;
        std::optional<std::string> error;
    } cases[] = {
        {"handoff speed 0.49", [&] { return player.play_from(a, 0, 0.49); },
         "invalid handoff position or speed"},
        {"handoff speed 3.01", [&] { return player.play_from(a, 0, 3.01); },
         "invalid handoff position or speed"},
        {"handoff speed infinite", [&] { return player.play_from(a, 0, inf); },
         "invalid handoff position or speed"},
        {"handoff speed NaN", [&] { return player.play_from(a, 0, nan); },
         "invalid handoff position or speed"},
        {"handoff at 2^63 ms", [&] { return player.play_from(a, too_far, 1.0); },
         "invalid handoff position or speed"},
        {"handoff speed 0.5", [&] { return player.play_from(a, too_far - 1, 0.5); }, std::nullopt},
        {"handoff speed 3", [&] { return player.play_from(a, 0, 3.0); }, std::nullopt},
        {"speed 3", [&] { return player.set_speed(3.0); }, std::nullopt},
        {"speed 3.0001", [&] { return player.set_speed(3.0001); },
         "speed must be between 0.5 and 3"},
        {"speed NaN", [&] { return player.set_speed(nan); }, "speed must be between 0.5 and 3"},
        {"seek by infinity", [&] { return player.seek_by(inf); }, "invalid seek"},
        {"seek by NaN", [&] { return player.seek_by(nan); }, "invalid seek"},
        {"not http",
         [&] {
             // The change is made to a copy, so the later cases still start from a valid episode.
             // This case goes through play and the next through play_from, which shows that both
             // check the URL.
             core::Episode ftp = a;
             ftp.enclosure_url = "ftp://example.com/a.wav";
             return player.play(ftp);
         },
         "only HTTP and HTTPS feed/media URLs are supported"},
        {"credentials",
         [&] {
             core::Episode secret = a;
             secret.enclosure_url = "https://user:pw@example.com/a.wav";
             return player.play_from(secret, 0, 1.0);
         },
         "URLs with embedded credentials are not supported"},
    };
    for (const auto& c : cases) {
        const Status sent = c.command();
        // No error means the command was accepted. The cases share one player and run in order, so
        // the accepted commands really are sent to it.
        EXPECT_EQ(sent ? std::nullopt : std::optional(sent.error().to_string()), c.error) << c.what;
    }
}

// A library whose episodes play from downloaded files of the given lengths.
struct LocalLibrary {
    // Two passes are needed: the library takes its episodes when it is made, and the files can be
    // written only once its folder exists. That is also why the member is an optional.
    explicit LocalLibrary(std::vector<std::pair<std::string, double>> episodes) {
        std::vector<testing::EpisodeSpec> specs;
        for (const auto& [publisher, seconds] : episodes) {
            // Names under .invalid never resolve, so an episode that plays here can have come only
            // from its downloaded file.
            specs.push_back({publisher, "https://cdn.invalid/" + publisher + ".wav",
                             static_cast<std::int64_t>(seconds * 1000)});
        }
        library.emplace(specs);
        for (const auto& [publisher, seconds] : episodes) {
            const auto file = library->dir() / (publisher + ".wav");
            testing::write_wav(file, seconds);
            library->downloaded(publisher, file);
        }
    }
    std::optional<testing::Library> library;
};

// The program's player makes its engine, and loads libmpv, only when it first plays.
TEST(Player, ThePlayerLoadsLibmpvWhenItFirstPlays) {
    // Each case runs in a process of its own; run together, an earlier one may have loaded it.
    if (testing::libmpv_mapped()) GTEST_SKIP() << "libmpv was loaded by an earlier case";
    LocalLibrary local({{"a", 5.0}});
    testing::Library& library = *local.library;
    {
        // Its whole life on the audio thread, from the start to the shutdown, and an idle seek.
        Player idle = start_player(library);
        // With nothing playing, the seek is accepted but gives no reason to make an engine.
        ASSERT_TRUE(idle.seek_by(5));
    }
    // Checked after the block, when the idle player has been destroyed, so that a load during its
    // shutdown would be noticed too.
    EXPECT_FALSE(testing::libmpv_mapped());

    Player player = start_player(library);
    ASSERT_TRUE(player.play(library.episode("a")));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 200; }));
    EXPECT_TRUE(testing::libmpv_mapped());
    EXPECT_EQ(player.snapshot().error, std::nullopt);
}

// The audio stack below libmpv says nothing on standard error by itself: ALSA's library writes a
// dozen lines whenever it finds no device to open, and JACK's client library its own when no JACK
// server runs. The engine is given those two outputs only, and ALSA a configuration that names no
// device, so that nothing is heard on any machine and both are tried and fail.
TEST(Player, TheAudioLibrariesUnderneathWriteNothingToStandardError) {
    ::unsetenv("QUILLORA_VERBOSE");
    LocalLibrary local({{"a", 2.0}});
    testing::Library& library = *local.library;
    const auto no_devices = library.dir() / "asound.conf";
    std::ofstream(no_devices) << "";
    ScopedEnv alsa_configuration("ALSA_CONFIG_PATH", no_devices.c_str());
    const auto captured = library.dir() / "stderr.txt";
    // Text already buffered must go out before the descriptor is redirected, or it would land in
    // the captured file and be taken for output of the audio libraries. The redirection is on the
    // descriptor, since C libraries may write there without going through this program's streams.
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(saved, 0);
    ASSERT_GE(file, 0);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    std::optional<std::string> error;
    {
        auto started =
            Player::with_options(library.path().string(), nullptr, {{"ao", "alsa,jack"}});
        // A plain condition instead of an ASSERT, which would return from the test with standard
        // error still pointing at the file. The assertion follows once the descriptor has been
        // restored.
        if (started) {
            Player& player = *started;
            if (player.play(library.episode("a"))) {
                (void)eventually([&] { return player.snapshot().error.has_value(); });
                error = player.snapshot().error;
            }
        }
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        ASSERT_TRUE(started) << started.error().to_string();
    }
    // The error shows that both outputs were tried and failed. Without it, an empty file could
    // simply mean that nothing had been opened.
    EXPECT_EQ(error, "No audio output device");
    EXPECT_EQ(testing::read_file(captured), "");
}

TEST(Player, PlaysPausesSeeksAndChangesSpeedOfALocalFile) {
    LocalLibrary local({{"a", 30.0}});
    testing::Library& library = *local.library;
    const core::Episode a = library.episode("a");
    // The player's engine, which the test asks for the speed it plays at.
    Mpv* engine = nullptr;
    auto started = Player::with_engine_factory(
        [&]() -> Result<std::unique_ptr<Engine>> {
            QUILLORA_TRY(std::unique_ptr<Mpv> mpv, Mpv::create(audio_output_options()));
            // The player owns the engine; this pointer merely looks at it and may be used only
            // while the player lives. It is set when the factory runs, so the test asks it for the
            // speed after playback has begun.
            engine = mpv.get();
            return std::unique_ptr<Engine>(std::move(mpv));
        },
        library.path().string(), nullptr);
    ASSERT_TRUE(started) << started.error().to_string();
    Player& player = *started;

    ASSERT_TRUE(player.play(a));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 300; }));
    Playback now = player.snapshot();
    EXPECT_EQ(now.episode_id, a.id);
    EXPECT_FALSE(now.loading);
    EXPECT_FALSE(now.paused);
    EXPECT_EQ(now.duration_ms, 30000u);
    // Positions are saved at least once a second while playing.
    ASSERT_TRUE(eventually([&] { return must(library.store().resume_position(a.id)) > 0; }, 3s));

    ASSERT_TRUE(player.toggle_pause());
    ASSERT_TRUE(eventually([&] { return player.snapshot().paused; }));
    std::this_thread::sleep_for(300ms);  // what the engine had buffered is out
    const std::uint64_t paused_at = player.snapshot().position_ms;
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(player.snapshot().position_ms, paused_at);
    // Saved when it paused, give or take the engine's output buffer.
    EXPECT_NEAR(static_cast<double>(*must(library.store().resume_position(a.id))),
                static_cast<double>(paused_at), 300);

    // The engine's clock after a seek may differ from the target by its output buffer.
    const auto near = [](std::uint64_t position, std::uint64_t target) {
        // Written with additions because the values are unsigned: target - 500 would wrap round
        // for a target below 500. For 14500 it accepts 14001 to 14999.
        return position + 500 > target && position < target + 500;
    };
    ASSERT_TRUE(player.seek_to(20000));
    // The count tells a finished seek from one still on its way, which the position alone could
    // not. Playback is paused, so the position then stays where the seek put it: 20000, and after
    // the step back 20000 - 5500 = 14500.
    ASSERT_TRUE(eventually([&] { return player.snapshot().seek_count == 1; }));
    EXPECT_PRED2(near, player.snapshot().position_ms, 20000u);
    ASSERT_TRUE(player.seek_by(-5.5));
    ASSERT_TRUE(eventually([&] { return player.snapshot().seek_count == 2; }));
    EXPECT_PRED2(near, player.snapshot().position_ms, 14500u);

    ASSERT_TRUE(player.toggle_pause());
    const std::uint64_t resumed_at = player.snapshot().position_ms;
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > resumed_at + 200; }));
    ASSERT_TRUE(player.set_speed(2.0));
    ASSERT_TRUE(eventually([&] { return player.snapshot().speed == 2.0; }));
    EXPECT_EQ(must(library.store().default_speed()), 2.0);
    // The snapshot gives the player's view of the speed, so the engine is asked as well. If the
    // property cannot be read, the fallback 0 makes the comparison fail.
    EXPECT_EQ(std::stod(engine->get_property("speed").value_or("0")), 2.0)
        << "the engine plays at twice the speed";
    const std::uint64_t before = player.snapshot().position_ms;
    EXPECT_TRUE(eventually([&] { return player.snapshot().position_ms > before + 1500; }));
    EXPECT_EQ(player.snapshot().error, std::nullopt);
}

TEST(Player, DroppingThePlayerSavesThePosition) {
    LocalLibrary local({{"a", 30.0}});
    testing::Library& library = *local.library;
    const core::Episode a = library.episode("a");
    std::uint64_t last_seen = 0;
    {
        Player player = start_player(library);
        ASSERT_TRUE(player.play(a));
        ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 1200; }));
        // Playback goes on between this snapshot and the end of the block, so the saved position
        // may be later than this one but not earlier. Playing past 1.2 s first makes sure there is
        // something to save.
        last_seen = player.snapshot().position_ms;
    }
    EXPECT_TRUE(eventually([] { return !audio_thread_runs(); }));
    // Read after the audio thread has gone, when no later save can change it. The result holds an
    // optional inside, which is empty for an episode without a saved position.
    const auto saved = must(library.store().resume_position(a.id));
    ASSERT_TRUE(saved);
    EXPECT_GE(*saved, static_cast<std::int64_t>(last_seen));
}

TEST(Player, PlaysAnMp3File) {
    testing::Library library(
        {testing::EpisodeSpec{"a", "https://cdn.invalid/a.mp3", std::nullopt}});
    const auto wav = library.dir() / "a.wav";
    const auto mp3 = library.dir() / "a.mp3";
    testing::write_wav(wav, 5.0, 22050);
    must(testing::write_mp3(wav, mp3));
    library.downloaded("a", mp3);
    Player player = start_player(library);
    ASSERT_TRUE(player.play(library.episode("a")));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 300; }));
    const Playback now = player.snapshot();
    ASSERT_TRUE(now.duration_ms);
    EXPECT_NEAR(static_cast<double>(*now.duration_ms), 5000, 100);
    // The measured duration is stored for the episode.
    ASSERT_TRUE(eventually([&] { return library.episode("a").duration_ms.has_value(); }));
}

// Serves `body` at /episode.wav with range requests, as episode hosts do.
base::testing::HttpServer serve(const std::string& body) {
    // The body is captured by value in both lambdas, since the server answers requests after this
    // function has returned. httplib cuts the requested range out of the content that the handler
    // sets, so the handler need not know about ranges.
    return base::testing::HttpServer([body](httplib::Server& server) {
        server.Get("/episode.wav", [body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "audio/wav");
        });
    });
}

TEST(Player, PlaysAStreamedEpisode) {
    testing::TempDir dir;
    testing::write_wav(dir / "stream.wav", 20.0);
    const base::testing::HttpServer server = serve(testing::read_file(dir / "stream.wav"));
    testing::Library library({testing::EpisodeSpec{"a", server.url("/episode.wav"), 20000}});
    const core::Episode a = library.episode("a");
    Player player = start_player(library);

    ASSERT_TRUE(player.play(a));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 300; }));
    ASSERT_TRUE(player.seek_to(15000));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 15200; }));
    ASSERT_TRUE(player.seek_by(-10));
    ASSERT_TRUE(eventually([&] {
        // One snapshot serves all three conditions, so the count and the position belong together.
        // The step back starts a little after 15200 and lands a little above 5200; the upper bound
        // of 7000 leaves time for polling while playback goes on.
        const Playback now = player.snapshot();
        return now.seek_count == 2 && now.position_ms >= 5000 && now.position_ms < 7000;
    }));
    EXPECT_EQ(player.snapshot().error, std::nullopt);
}

TEST(Player, ALostStreamKeepsThePositionAndThePlayerGoesOn) {
    testing::TempDir dir;
    testing::write_wav(dir / "stream.wav", 30.0);
    const std::string body = testing::read_file(dir / "stream.wav");
    // The server sends the first 4 s of audio, then closes the connection.
    base::testing::ScriptedServer server(
        [&](const base::testing::RawRequest&, base::testing::Connection& connection) {
            // The header announces the whole body, but what follows is 44 + 8000 * 2 * 4 = 64044
            // bytes of it: the WAV header and 4 s of 16-bit samples at 8000 a second. The
            // shortfall is what lets the loss be told from the true end of the episode.
            connection.send(base::testing::raw_response(
                200, {"Content-Type: audio/wav", "Content-Length: " + std::to_string(body.size())},
                ""));
            connection.send(std::string_view(body).substr(0, 44 + 8000 * 2 * 4));
        });
    testing::Library library({testing::EpisodeSpec{"b", server.url("/episode.wav"), 30000}});
    const core::Episode streamed = library.episode("b");

    Player player = start_player(library);
    ASSERT_TRUE(player.play(library.episode("b")));
    ASSERT_TRUE(eventually([&] { return player.snapshot().error.has_value(); }, 15s));
    const Playback lost = player.snapshot();
    EXPECT_EQ(lost.error, "Could not play this episode: the stream ended early");
    EXPECT_TRUE(lost.paused);
    EXPECT_FALSE(lost.finished);
    // The audio that did arrive is played before the error, so the position is close to the 4 s
    // that were sent. The episode must not count as played, and the saved position has to match
    // the published one exactly, for a later start to resume there.
    EXPECT_GT(lost.position_ms, 3000u);
    EXPECT_FALSE(must(library.store().is_played(streamed.id)));
    EXPECT_EQ(must(library.store().resume_position(streamed.id)),
              static_cast<std::int64_t>(lost.position_ms));

    // The next command is carried out: a seek moves the kept position.
    ASSERT_TRUE(player.seek_to(1000));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms == 1000; }));
}

TEST(Player, TheEndOfAnEpisodeAdvancesTheQueue) {
    LocalLibrary local({{"a", 1.0}, {"b", 1.0}, {"c", 30.0}});
    testing::Library& library = *local.library;
    core::Store& store = library.store();
    const core::Episode a = library.episode("a");
    const core::Episode c = library.episode("c");
    // The episode b comes next in the library but is not queued, so going on to c shows that the
    // queue decides. When a ends it leaves the queue, while c stays in it as the episode now
    // playing.
    must(store.enqueue(a.id));
    must(store.enqueue(c.id));

    Player player = start_player(library);
    ASSERT_TRUE(player.play(a));
    ASSERT_TRUE(eventually([&] { return player.snapshot().episode_id == c.id; }, 15s));
    EXPECT_TRUE(must(store.is_played(a.id)));
    EXPECT_EQ(must(store.queue_ids()), (std::vector<std::string>{c.id}));
    // A finished episode keeps its full length as its position, 1000 ms here, not 0.
    EXPECT_EQ(must(store.resume_position(a.id)), 1000);
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 200; }));
}

TEST(Player, TheEndOfAnEpisodeAdvancesTheShowInShowMode) {
    LocalLibrary local({{"a", 1.0}, {"b", 30.0}, {"c", 30.0}});
    testing::Library& library = *local.library;
    core::Store& store = library.store();
    // Set before the player starts. The queue names c as the next episode, so going on to b shows
    // that this mode puts the show's order before the queue, although the finished episode is
    // still taken out of it.
    must(store.set_next_episode_mode(core::NextEpisodeMode::SamePodcast));
    const core::Episode a = library.episode("a");
    const core::Episode c = library.episode("c");
    must(store.enqueue(a.id));
    must(store.enqueue(c.id));

    Player player = start_player(library);
    ASSERT_TRUE(player.play(a));
    ASSERT_TRUE(
        eventually([&] { return player.snapshot().episode_id == library.episode("b").id; }, 15s));
    EXPECT_TRUE(must(store.is_played(a.id)));
    EXPECT_EQ(must(store.queue_ids()), (std::vector<std::string>{c.id})) << "a left the queue";
}

TEST(Player, WithAnEmptyQueuePlaybackStaysFinished) {
    LocalLibrary local({{"a", 1.0}});
    testing::Library& library = *local.library;
    Player player = start_player(library);
    ASSERT_TRUE(player.play(library.episode("a")));
    ASSERT_TRUE(eventually([&] { return player.snapshot().finished; }, 15s));
    const Playback done = player.snapshot();
    EXPECT_EQ(done.position_ms, 1000u);
    EXPECT_TRUE(done.paused);
    // Play again after the end does nothing here (the window replays), and fails nothing.
    ASSERT_TRUE(player.toggle_pause());
    ASSERT_TRUE(player.seek_by(-15));
    // The wait is expected to run out: it gives the two commands half a second to be carried out
    // and to fail. A seek back by 15 s that took effect would have moved the position from 1000 to
    // 0, which the last check rules out.
    EXPECT_FALSE(eventually([&] { return player.snapshot().error.has_value(); }, 500ms));
    EXPECT_TRUE(player.snapshot().finished);
    EXPECT_EQ(player.snapshot().position_ms, 1000u);
}

}  // namespace
}  // namespace quillora::player
