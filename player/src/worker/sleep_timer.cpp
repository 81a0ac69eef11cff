// The sleep timer in the worker: counting down while playback runs, the fade of the last 10 s,
// the stop that puts the position back to where the fade began, the reactions to commands, and
// the re-arm when the listener resumes soon after the stop.

#include <algorithm>
#include <cmath>

#include "quillora/player/worker.hpp"

namespace quillora::player {
namespace {

using namespace std::chrono_literals;

// A small state machine, Off, Armed or Fading, with a target of minutes left, a chapter end or the
// episode end. sleep_step advances it by elapsed time, lowers the volume near the target and calls
// sleep_fire, which pauses, moves back and leaves a Fired record. sleep_before_command looks at a
// command first: it may call off a fade or hand that record out for sleep_rearm. Episode-end
// timers never fire from sleep_step; sleep_stops_at_end settles them.
constexpr auto kFadeLength = 10s;
// A cancelled fade gives the listener this much more time.
constexpr auto kFadeCancelExtra = 300s;
// A resume within this time of the stop arms the same timer again.
constexpr auto kRearmWindow = 120s;
// How far before the stop the position may be and still count as where the timer left it.
constexpr std::uint64_t kMovedOnMs = 1000;

}  // namespace

// Finds the nearest chapter start strictly after the position: with starts at 0, 60000 and 180000,
// position 60000 gives 180000. Empty in the last chapter, without an episode, or when the store
// fails.
std::optional<std::uint64_t> Worker::chapter_end(std::uint64_t position_ms) {
    if (!playback_.episode_id) return std::nullopt;
    // Only chapters the library holds already: the audio thread never waits on the network.
    auto chapters = store_->stored_chapters(*playback_.episode_id);
    if (!chapters) return std::nullopt;
    std::optional<std::uint64_t> end;
    for (const core::chapters::Chapter& chapter : *chapters) {
        // A negative start would turn into a huge unsigned value and pass for a later chapter.
        if (chapter.start_ms < 0) continue;
        const auto start = static_cast<std::uint64_t>(chapter.start_ms);
        // Keeps the smallest candidate, so the chapters need not be sorted.
        if (start > position_ms && (!end || start < *end)) end = start;
    }
    return end;
}

// Looks up the chapter end again for the current position. With an old end left behind the
// position, sleep_step would see nothing remaining and fire at once.
void Worker::sleep_follow_position() {
    if (sleep_.phase == SleepTimer::Phase::Off) return;
    if (auto* chapter = std::get_if<SleepTimer::ChapterEnd>(&sleep_.target)) {
        chapter->end_ms = chapter_end(playback_.position_ms);
    }
}

// remaining_ms is filled in only for a minutes target; the other targets carry no countdown.
std::optional<SleepStatus> Worker::sleep_status() const {
    if (sleep_.phase == SleepTimer::Phase::Off) return std::nullopt;
    SleepStatus status;
    status.choice = sleep_.choice;
    if (const auto* minutes = std::get_if<SleepTimer::Minutes>(&sleep_.target)) {
        status.remaining_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(minutes->left).count());
    }
    status.fading = sleep_.phase == SleepTimer::Phase::Fading;
    return status;
}

// The phase becomes Off even if restoring the volume fails, and the volume is touched only when a
// fade had lowered it.
Status Worker::sleep_off() {
    const bool fading = sleep_.phase == SleepTimer::Phase::Fading;
    sleep_.phase = SleepTimer::Phase::Off;
    if (fading) return engine_->set_property("volume", "100");
    return base::Ok{};
}

Status Worker::set_sleep_timer(std::optional<SleepChoice> choice) {
    sleep_.fired.reset();
    if (sleep_.phase == SleepTimer::Phase::Fading) {
        // If this fails, the function returns with the old timer still fading and the new choice
        // not taken.
        QUILLORA_CHECK(engine_->set_property("volume", "100"));
    }
    if (!choice) {
        sleep_.phase = SleepTimer::Phase::Off;
        return base::Ok{};
    }
    sleep_.phase = SleepTimer::Phase::Armed;
    sleep_.choice = *choice;
    switch (choice->kind) {
        case SleepChoice::Kind::Minutes:
            sleep_.target = SleepTimer::Minutes{std::chrono::minutes(choice->minutes)};
            break;
        case SleepChoice::Kind::EndOfEpisode:
            sleep_.target = SleepTimer::EpisodeEnd{};
            break;
        case SleepChoice::Kind::EndOfChapter:
            sleep_.target = SleepTimer::ChapterEnd{chapter_end(playback_.position_ms)};
            break;
    }
    return base::Ok{};
}

void Worker::sleep_step(std::chrono::steady_clock::duration dt) {
    // Time spent paused, finished or without a file does not count against a minutes timer.
    if (sleep_.phase == SleepTimer::Phase::Off || !file_loaded_ || playback_.paused ||
        playback_.finished) {
        return;
    }
    double remaining = 0;  // seconds of listening
    if (auto* minutes = std::get_if<SleepTimer::Minutes>(&sleep_.target)) {
        // Stopping at exactly zero is what makes the equality test on remaining below dependable.
        minutes->left = std::max(minutes->left - dt, std::chrono::steady_clock::duration::zero());
        remaining = std::chrono::duration<double>(minutes->left).count();
    } else if (auto* chapter = std::get_if<SleepTimer::ChapterEnd>(&sleep_.target);
               chapter && chapter->end_ms) {
        // Guards the unsigned subtraction: a position past the end gives 0, not a wrapped value.
        const std::uint64_t left =
            *chapter->end_ms > playback_.position_ms ? *chapter->end_ms - playback_.position_ms : 0;
        // Uses the speed in effect including the gap factor, so 30 s of audio at 1.5 times 2.0
        // leaves 10 s of listening, where the fade starts.
        double speed = playback_.speed * gap_factor_;
        if (!(speed > 0 && std::isfinite(speed))) speed = 1.0;
        remaining = static_cast<double>(left) / 1000.0 / speed;
    } else {
        return;  // ends with the file
    }

    if (remaining == 0) {
        sleep_fire();
        return;
    }
    Status volume = base::Ok{};
    const double fade = std::chrono::duration<double>(kFadeLength).count();
    if (remaining <= fade) {
        // The origin is recorded only on entering the fade; updating it on later steps would lose
        // the place to go back to.
        if (sleep_.phase == SleepTimer::Phase::Armed) {
            sleep_.phase = SleepTimer::Phase::Fading;
            sleep_.fade_origin_ms = playback_.position_ms;
        }
        // Linear in the time left: 4 s remaining gives a volume of 40.
        volume =
            engine_->set_property("volume", number_text(std::min(1.0, remaining / fade) * 100.0));
    } else {
        // The time left can grow beyond the fade again, for instance at a slower speed. sleep_off
        // restores the volume but also switches the timer off, so it is armed again here.
        volume = sleep_off();
        sleep_.phase = SleepTimer::Phase::Armed;
    }
    if (!volume) fail("Sleep timer: ", volume.error());
}

void Worker::sleep_fire() {
    std::uint64_t stop = playback_.position_ms;
    if (sleep_.phase == SleepTimer::Phase::Fading) {
        stop = sleep_.fade_origin_ms;
    } else if (const auto* chapter = std::get_if<SleepTimer::ChapterEnd>(&sleep_.target);
               chapter && chapter->end_ms && playback_.position_ms > *chapter->end_ms) {
        // Without a fade, playback may have run past the chapter end between two steps; the stop
        // goes back to that end.
        stop = *chapter->end_ms;
    }
    // Off before the engine is called, so a failure below does not make the next step fire again.
    sleep_.phase = SleepTimer::Phase::Off;
    // Built before the seek, while position_ms still says how far playback really got; sleep_rearm
    // needs both places.
    sleep_.fired = SleepTimer::Fired{sleep_.choice, {}, stop, playback_.position_ms};

    Status stopped = engine_->set_property("pause", "yes");
    // Tried even if the pause failed, so playback is not left silent; the first error is the one
    // reported.
    const Status volume = engine_->set_property("volume", "100");
    if (stopped) stopped = volume;
    if (stopped) {
        playback_.paused = true;
        stopped = stop != playback_.position_ms ? seek_to(stop) : save_checkpoint();
        if (stopped) sleep_fired_ = true;
    }
    if (!stopped) fail("Sleep timer: ", stopped.error());
}

// Answers whether the timer claims the end of the file. A minutes timer does not and stays armed;
// chapter and episode targets are switched off here, even if restoring the volume fails.
bool Worker::sleep_stops_at_end() {
    if (sleep_.phase == SleepTimer::Phase::Off ||
        std::holds_alternative<SleepTimer::Minutes>(sleep_.target)) {
        return false;
    }
    playback_.sleep_stopped = true;
    if (auto volume = sleep_off(); !volume) fail("Sleep timer: ", volume.error());
    return true;
}

// Returns true when the command has been used up by calling off a fade and must not be carried out
// as well. A record taken from sleep_.fired leaves through rearm.
Result<bool> Worker::sleep_before_command(const WorkerCommand& command,
                                          std::optional<SleepTimer::Fired>& rearm) {
    using C = WorkerCommand;
    const auto& change = command.change;
    const bool toggle = std::holds_alternative<C::TogglePause>(change);
    const PlayRequest* play = nullptr;
    if (const auto* p = std::get_if<C::Play>(&change)) play = &p->request;
    if (const auto* p = std::get_if<C::PlayFrom>(&change)) play = &p->request;

    if (std::holds_alternative<C::Pause>(change)) {
        sleep_.fired.reset();
        if (auto off = sleep_off(); !off) fail("Sleep timer: ", off.error());
        return false;
    }
    if (std::holds_alternative<C::SetSleepTimer>(change)) {
        sleep_.fired.reset();
        return false;
    }

    // A resume, or a play of the episode shown, may arm the timer that stopped it again.
    if (toggle && file_loaded_ && playback_.paused) {
        // Taking the record out means one stop can arm the timer again only once.
        rearm = std::exchange(sleep_.fired, std::nullopt);
    } else if (play) {
        if (playback_.episode_id && *playback_.episode_id == play->id) {
            rearm = std::exchange(sleep_.fired, std::nullopt);
        } else {
            sleep_.fired.reset();
        }
    }

    const bool touches = toggle || play != nullptr || std::holds_alternative<C::SeekBy>(change) ||
                         std::holds_alternative<C::SeekTo>(change) ||
                         std::holds_alternative<C::SetSpeed>(change);
    if (!touches || sleep_.phase == SleepTimer::Phase::Off) return false;
    const bool fading = sleep_.phase == SleepTimer::Phase::Fading;
    sleep_.phase = SleepTimer::Phase::Armed;
    if (!fading) return false;

    // The listener is still there: the fade is called off and the timer given more time.
    auto left = std::chrono::nanoseconds::zero();
    if (const auto* minutes = std::get_if<SleepTimer::Minutes>(&sleep_.target)) {
        left = minutes->left;
    }
    // 6 s left becomes 306 s. A chapter or episode target has no minutes left and becomes a plain
    // 300 s countdown, while sleep_.choice keeps the original choice for a later re-arm.
    sleep_.target = SleepTimer::Minutes{left + kFadeCancelExtra};
    QUILLORA_CHECK(engine_->set_property("volume", "100"));
    // A toggle that called the fade off leaves playback running.
    return toggle;
}

void Worker::sleep_rearm(const SleepTimer::Fired& fired) {
    if (fired.age > kRearmWindow) return;
    sleep_.phase = SleepTimer::Phase::Armed;
    sleep_.choice = fired.choice;
    switch (fired.choice.kind) {
        case SleepChoice::Kind::Minutes:
            // Starts again with the full number of minutes chosen.
            sleep_.target = SleepTimer::Minutes{std::chrono::minutes(fired.choice.minutes)};
            break;
        case SleepChoice::Kind::EndOfEpisode:
            sleep_.target = SleepTimer::EpisodeEnd{};
            break;
        case SleepChoice::Kind::EndOfChapter: {
            const std::uint64_t position = playback_.position_ms;
            // The stop lies before the chapter end, so searching from there would find the same
            // end again. With a stop at 590000 and firing at 600000, resuming at 590000 searches
            // from 600000 and finds the next chapter's end; after a seek back to 500000, the
            // search starts from 500000.
            const bool moved_on =
                position > fired.fired_at_ms || position + kMovedOnMs < fired.stop_ms;
            sleep_.target =
                SleepTimer::ChapterEnd{chapter_end(moved_on ? position : fired.fired_at_ms)};
            break;
        }
    }
}

}  // namespace quillora::player
