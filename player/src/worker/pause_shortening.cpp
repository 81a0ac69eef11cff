// Pause analysis and shortening in the worker: starting an analysis of the loaded episode's
// download (or waiting for the download), taking finished analyses, and playing the gaps faster
// than the user's speed.

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quillora/base/thread.hpp"
#include "quillora/player/gap_speed.hpp"
#include "quillora/player/worker.hpp"

namespace quillora::player {
namespace {

// Keeps analysis_ in step with the loaded episode and turns the gaps found into engine speed
// changes. For an uncached file, start_pause_analysis launches a detached thread that sends its
// outcome back through a channel, which pause_analysis_turn drains while also polling for a
// download. Once the state is Ready, apply_gap_speed sets the engine to the user's speed times a
// factor, and probe_duration measures how late a change shows, which feeds lag() for later
// decisions.
constexpr auto kDownloadCheckInterval = std::chrono::seconds(1);
// How much lower than the rest of the process an analysis runs.
constexpr int kAnalysisNiceness = 10;

// Lowers the calling thread's scheduling priority; the engine's own threads, started from it,
// inherit it. Playback and the window go first; the analysis takes what is left.
void lower_priority() {
    // On Linux, PRIO_PROCESS with a thread id affects that thread alone, so the rest of the
    // process keeps its priority.
    const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
    // getpriority may return -1 as a valid niceness, so only errno, cleared beforehand, tells a
    // failure apart.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, thread);
    if (errno == 0) (void)::setpriority(PRIO_PROCESS, thread, nice + kAnalysisNiceness);
}

}  // namespace

// Runs on the detached thread, so it owns its arguments and touches no Worker state; the outcome
// is either the gap list or an error text.
void Worker::analyse(base::Sender<pauses::AnalysisResult> results, std::filesystem::path path,
                     pauses::AudioFile file, pauses::CancelFlag cancel) {
    lower_priority();
    auto gaps = pauses::analyse_file(path, *cancel);
    pauses::AnalysisResult result{std::move(file), {}};
    if (gaps) {
        result.outcome = std::move(gaps).value();
    } else {
        result.outcome = gaps.error().to_string();
    }
    (void)results.send(std::move(result));  // dropped when the worker is gone
}

bool Worker::episode_loaded() const {
    return current_request_ && !playback_.adopted && !playback_.finished;
}

// Only raises the flag and does not wait: analysis_ stays Running until the caller replaces it,
// and a result may still arrive afterwards.
void Worker::cancel_pause_analysis() {
    if (const auto* running = std::get_if<pauses::Running>(&analysis_)) *running->cancel = true;
}

void Worker::start_pause_analysis(std::optional<std::filesystem::path> path) {
    cancel_pause_analysis();
    // Counts as a check, so the first poll in WaitingForDownload comes a full interval later.
    last_download_check_ = clock_();
    if (!episode_loaded() || !shorten_pauses_) {
        analysis_ = pauses::Off{};
        return;
    }
    if (!path) {
        analysis_ = pauses::WaitingForDownload{};
        return;
    }
    auto file = pauses::AudioFile::of(*path);
    if (!file) {
        analysis_ = pauses::Failed{file.error().to_string()};
        return;
    }
    if (pauses::GapList cached = gap_cache_.find(*file)) {
        analysis_ = pauses::Ready{std::move(cached)};
        return;
    }
    // Shared by the thread and the Running state, so the flag outlives whichever lets go of it
    // first.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    try {
        // The file is copied, not moved, because Running below needs it to recognise the result.
        base::named_thread("quillora-pauses", [results = *analysis_sender_, path = std::move(*path),
                                               file = *file, cancel]() mutable {
            analyse(std::move(results), std::move(path), std::move(file), std::move(cancel));
        }).detach();
    } catch (const std::system_error& error) {
        analysis_ = pauses::Failed{error.what()};
        return;
    }
    analysis_ = pauses::Running{std::move(*file), std::move(cancel)};
}

void Worker::pause_analysis_turn() {
    if (std::holds_alternative<pauses::WaitingForDownload>(analysis_) && episode_loaded() &&
        clock_() - last_download_check_ >= kDownloadCheckInterval) {
        // Set before the lookup so that a failing store is asked, and reported, once per interval
        // and not on every turn.
        last_download_check_ = clock_();
        auto path = store_->ready_download_path(current_request_->id);
        if (!path) {
            fail("Check for the download: ", path.error());
        } else if (*path) {
            start_pause_analysis(std::move(*path));
        }
    }
    while (auto result = analysis_results_->try_recv()) {
        const auto* running = std::get_if<pauses::Running>(&analysis_);
        // A result for an earlier file can arrive after another episode was loaded; it must not
        // change the current state.
        const bool matches = running && running->file == result->file;
        if (auto* gaps = std::get_if<std::vector<pauses::Gap>>(&result->outcome)) {
            auto list = std::make_shared<const std::vector<pauses::Gap>>(std::move(*gaps));
            // Stored even without a match, so returning to that episode finds its gaps without a
            // new analysis.
            gap_cache_.store(result->file, list);
            if (matches) analysis_ = pauses::Ready{std::move(list)};
        } else if (matches) {
            analysis_ = pauses::Failed{std::get<std::string>(std::move(result->outcome))};
        }
    }
}

PauseStatus Worker::pause_status() const {
    PauseStatus status;
    if (std::holds_alternative<pauses::WaitingForDownload>(analysis_)) {
        status.kind = PauseStatus::Kind::WaitingForDownload;
    } else if (std::holds_alternative<pauses::Running>(analysis_)) {
        status.kind = PauseStatus::Kind::Analysing;
    } else if (std::holds_alternative<pauses::Ready>(analysis_)) {
        status.kind = PauseStatus::Kind::Ready;
        // saved_time_ can dip below zero, and converting a negative double to an unsigned type is
        // undefined.
        status.saved_ms = static_cast<std::uint64_t>(std::max(saved_time_, 0.0) * 1000.0);
    } else if (const auto* failed = std::get_if<pauses::Failed>(&analysis_)) {
        status.kind = PauseStatus::Kind::Failed;
        status.message = failed->message;
    }
    return status;
}

double Worker::lag() const {
    return speed_change_lag(lag_samples_);
}

void Worker::add_saved_time(std::uint64_t position_ms, double dt) {
    // Converted before subtracting, since an unsigned difference would wrap around instead of
    // going negative.
    const double moved =
        (static_cast<double>(position_ms) - static_cast<double>(playback_.position_ms)) / 1000.0;
    const double speed = playback_.speed;
    // A jump (a seek, a gap in the readings) is not listening.
    if (moved < 0 || moved > 4 * speed * dt + 0.5) return;
    // Time the stretch would take at the user's speed, less the time it took: 6 s of audio heard
    // in 3 s at speed 1.5 adds 6 / 1.5 - 3 = 1 s.
    saved_time_ += moved / speed - dt;
}

// Returns to the user's speed and drops a lag measurement in progress. The factor changes only
// after the engine accepts, so a failed call can be repeated.
Status Worker::reset_gap_speed() {
    if (gap_factor_ != 1.0) {
        QUILLORA_CHECK(engine_->set_property("speed", number_text(playback_.speed)));
        gap_factor_ = 1.0;
    }
    speed_change_.reset();
    return base::Ok{};
}

Status Worker::apply_gap_speed() {
    double factor = 1.0;
    const double position = static_cast<double>(playback_.position_ms) / 1000.0;
    const auto* ready = std::get_if<pauses::Ready>(&analysis_);
    // When one of these fails, the factor stays 1.0 and the code below restores the user's speed.
    // A pending last_seek_ means the position may not be settled yet.
    if (ready && file_loaded_ && !playback_.paused && !playback_.finished && !last_seek_) {
        factor = gap_factor_at(*ready->gaps, position, playback_.speed, lag());
    }
    if (factor == gap_factor_) return base::Ok{};
    // A speed-up waits until the lag of the previous change has been measured; slowing down
    // never waits.
    if (factor > gap_factor_ && speed_change_) return base::Ok{};

    // With a user speed of 1.5 and a factor going from 1.0 to 2.0, the engine goes from 1.5 to
    // 3.0.
    const double from = gap_factor_ * playback_.speed;
    const double to = factor * playback_.speed;
    QUILLORA_CHECK(engine_->set_property("speed", number_text(to)));
    if (from != to && file_loaded_) {
        // Starts a new measurement at this position, replacing an unfinished one; until it ends,
        // probe_duration publishes a position predicted from the old speed.
        speed_change_ = SpeedChange{{}, from, to, position};
    } else {
        speed_change_.reset();
    }
    gap_factor_ = factor;
    return base::Ok{};
}

}  // namespace quillora::player
