// Media commands applied to the real player on the null audio output, playing a WAV file that
// the test writes.

#include "quillora/player/media_command.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "quillora/player/player.hpp"
#include "support.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;
using media_controls::apply_basic;
using testing::eventually;
using testing::must;
using C = MediaCommand;

// A library whose one episode "a" is a downloaded WAV file of `seconds`.
struct OneEpisode {
    // The host ends in the reserved .invalid domain, which never resolves, so playback has to come
    // from the local file. The length is given to the library in whole milliseconds: 10 seconds
    // become 10000.
    explicit OneEpisode(double seconds)
        : library({{"a", "https://cdn.invalid/a.wav", static_cast<std::int64_t>(seconds * 1000)}}) {
        const auto file = library.dir() / "a.wav";
        testing::write_wav(file, seconds);
        // Registered only once the WAV is on disk, so the library never points at a file that is
        // yet to be written.
        library.downloaded("a", file);
    }
    testing::Library library;
};

// ASSERT macros need a function that returns void. This one has to return a Player, so it records
// the failure with its error text and then aborts.
Player start_player(const testing::Library& library) {
    auto player = Player::with_sync_gate(library.path().string(), nullptr);
    if (!player) {
        ADD_FAILURE() << player.error().to_string();
        std::abort();
    }
    return std::move(*player);
}

// True means the command was handled here, false that it is left to the caller. With
// `queue_policy` false, next and previous skip within the episode.
bool apply(const MediaCommand& command, Player& player, bool queue_policy = false) {
    return must(apply_basic(command, player, queue_policy));
}

TEST(MediaCommand, WithNothingLoadedOnlySeeksAndSpeedsGoToThePlayer) {
    // Declared before the player, so it is destroyed after it.
    OneEpisode one(10);
    Player player = start_player(one.library);
    for (const MediaCommand& command :
         {C{C::Play{}}, C{C::Pause{}}, C{C::Toggle{}}, C{C::Stop{}}}) {
        EXPECT_FALSE(apply(command, player));
    }
    EXPECT_TRUE(player.snapshot().paused);
    // Seek amounts are in microseconds, so this asks for 5 s.
    EXPECT_TRUE(apply(C{C::SeekBy{5'000'000}}, player));
    EXPECT_TRUE(apply(C{C::SetSpeed{10}}, player));
    // Commands take effect some time after `apply` returns, hence the polling. The 10 asked for
    // arrives clamped to 3.0.
    ASSERT_TRUE(eventually([&] { return player.snapshot().speed == 3.0; }));
    EXPECT_EQ(player.snapshot().episode_id, std::nullopt);
}

TEST(MediaCommand, PlaysPausesSeeksAndSetsTheSpeed) {
    OneEpisode one(120);
    Player player = start_player(one.library);
    ASSERT_TRUE(player.play(one.library.episode("a")));
    ASSERT_TRUE(eventually([&] { return player.snapshot().position_ms > 200; }));

    // Pause and play are handled whether or not playback already is as asked.
    EXPECT_TRUE(apply(C{C::Pause{}}, player));
    ASSERT_TRUE(eventually([&] { return player.snapshot().paused; }));
    // A speed change sent after the second command shows that the player got that far.
    const auto handled_up_to_speed = [&](double speed) {
        // Each call must ask for a speed other than the current one, or the wait would succeed at
        // once and prove nothing: 1.25 first, then back to 1.0.
        EXPECT_TRUE(apply(C{C::SetSpeed{speed}}, player));
        return eventually([&] { return player.snapshot().speed == speed; });
    };
    EXPECT_TRUE(apply(C{C::Pause{}}, player));
    ASSERT_TRUE(handled_up_to_speed(1.25));
    EXPECT_TRUE(player.snapshot().paused) << "a second pause is no toggle";
    EXPECT_TRUE(apply(C{C::Play{}}, player));
    ASSERT_TRUE(eventually([&] { return !player.snapshot().paused; }));
    EXPECT_TRUE(apply(C{C::Play{}}, player));
    ASSERT_TRUE(handled_up_to_speed(1.0));
    EXPECT_FALSE(player.snapshot().paused) << "a second play is no toggle";
    EXPECT_TRUE(apply(C{C::Toggle{}}, player));
    // The player stays paused from here on, so the position doesn't drift between a snapshot and
    // the seek measured from it.
    ASSERT_TRUE(eventually([&] { return player.snapshot().paused; }));
    EXPECT_FALSE(apply(C{C::Stop{}}, player)) << "the root view stops";

    // Each seek moves the position from where it stood; the engine may stand off the target by
    // its output buffer.
    const auto from = [](std::int64_t delta_ms) {
        // The sum is signed so that it can drop below zero before it is clamped: 3000 ms with a
        // delta of -5500 gives -2500, hence 0.
        return [delta_ms](std::uint64_t before) {
            return static_cast<std::uint64_t>(
                std::max<std::int64_t>(static_cast<std::int64_t>(before) + delta_ms, 0));
        };
    };
    const auto to = [](std::uint64_t target) { return [target](std::uint64_t) { return target; }; };
    // The rows build on each other, so their order matters. Ideal targets run 45500, 75500, 60500,
    // 55000, 57250, 0 and 0 ms, all inside the 120 s file.
    const struct {
        const char* what;
        MediaCommand command;
        std::function<std::uint64_t(std::uint64_t)> target_ms;
    } seeks[] = {
        {"set position 45.5 s", C{C::SetPosition{45'500'000}}, to(45500)},
        {"next under skip", C{C::Next{}}, from(30000)},
        {"previous under skip", C{C::Previous{}}, from(-15000)},
        {"seek by -5.5 s", C{C::SeekBy{-5'500'000}}, from(-5500)},
        {"seek by +2.25 s", C{C::SeekBy{2'250'000}}, from(2250)},
        {"negative position", C{C::SetPosition{-1}}, to(0)},
        {"far behind", C{C::SeekBy{std::numeric_limits<std::int64_t>::min()}}, to(0)},
    };
    for (const auto& seek : seeks) {
        const Playback before = player.snapshot();
        EXPECT_TRUE(apply(seek.command, player)) << seek.what;
        const std::uint64_t target = seek.target_ms(before.position_ms);
        // A target equal to the current position gives no move to check, as when "far behind"
        // follows a seek that already reached 0.
        if (target == before.position_ms) continue;
        // Waiting for the count to rise ensures that the position read next is not the one from
        // before the seek.
        ASSERT_TRUE(eventually([&] { return player.snapshot().seek_count > before.seek_count; }))
            << seek.what;
        EXPECT_NEAR(static_cast<double>(player.snapshot().position_ms), static_cast<double>(target),
                    500)
            << seek.what;
    }
    // Under the queue policy next and previous are the root view's.
    EXPECT_FALSE(apply(C{C::Next{}}, player, true));
    EXPECT_FALSE(apply(C{C::Previous{}}, player, true));

    // Neighbouring rows end at different speeds, so each wait sees a real change: 1.0 to 3.0, 0.5,
    // 1.25, 0.5 and 1.0. NaN needs its own expected value because it never compares equal, even to
    // itself.
    const struct {
        double asked;
        double set;
    } speeds[] = {{10, 3.0},
                  {0.1, 0.5},
                  {1.25, 1.25},
                  {-2, 0.5},
                  {std::numeric_limits<double>::quiet_NaN(), 1.0}};
    for (const auto& speed : speeds) {
        EXPECT_TRUE(apply(C{C::SetSpeed{speed.asked}}, player));
        EXPECT_TRUE(eventually([&] { return player.snapshot().speed == speed.set; }))
            << speed.asked;
    }
    EXPECT_EQ(player.snapshot().error, std::nullopt);
}

TEST(MediaCommand, AFinishedEpisodeIsNotPlayedOrPaused) {
    OneEpisode one(3);
    Player player = start_player(one.library);
    ASSERT_TRUE(player.play(one.library.episode("a")));
    // A known duration shows that the episode has loaded before the seek to its end is sent.
    ASSERT_TRUE(eventually([&] { return player.snapshot().duration_ms.has_value(); }));
    // The largest position there is seeks to the end.
    EXPECT_TRUE(apply(C{C::SetPosition{std::numeric_limits<std::int64_t>::max()}}, player));
    ASSERT_TRUE(eventually([&] { return player.snapshot().finished; }));
    // A finished episode is answered like an empty player: all three commands return false.
    EXPECT_FALSE(apply(C{C::Play{}}, player));
    EXPECT_FALSE(apply(C{C::Pause{}}, player));
    EXPECT_FALSE(apply(C{C::Toggle{}}, player));
}

}  // namespace
}  // namespace quillora::player
