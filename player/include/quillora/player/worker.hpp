#pragma once

// The body of the audio thread: it owns the media engine, the thread's own library store and
// the whole playback state, and runs one loop: take the engine's events, reconcile with
// positions that sync brought in, probe the position, write listening checkpoints, skip outros,
// publish a Playback, then wait briefly for one command and carry it out.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/player/commands.hpp"
#include "quillora/player/engine.hpp"
#include "quillora/player/pauses.hpp"
#include "quillora/player/sync_gate.hpp"

namespace quillora::player {

// The speech-levelling filter chain: a noise gate, a compressor and a limiter, as one labelled
// libavfilter graph.
inline constexpr std::string_view kSpeechLevelFilter =
    "@quillora-level:lavfi=[agate=threshold=0.0056:ratio=2:range=0.1:attack=20:release=250:"
    "detection=rms,acompressor=threshold=-34dB:ratio=5:attack=30:release=500:knee=8:makeup=10:"
    "detection=rms,alimiter=limit=-2dB:level=0]";

// The lag (seconds) that pause shortening plans with: the largest measured lag plus 0.05 s,
// within 0.2 to 1.0 s; 0.6 s before any measurement.
double speed_change_lag(const std::deque<double>& samples);
// The upper median of a speed change's samples (sorted, index n / 2); none for no samples.
std::optional<double> upper_median(std::vector<double> samples);

// Where an episode starts and which skips apply, from its show's skip lengths.
struct StartPlan {
    std::uint64_t start_ms = 0;
    // The intro to skip once the file has loaded and its duration is known (0: none).
    std::uint64_t deferred_intro_ms = 0;
    std::uint64_t outro_ms = 0;

    bool operator==(const StartPlan&) const = default;
};
// `resume_ms`: the position to resume from, none to start from the beginning. `duration_ms`:
// the episode record's duration when known.
StartPlan plan_start(std::optional<std::uint64_t> resume_ms, std::uint32_t skip_intro_seconds,
                     std::uint32_t skip_outro_seconds, std::optional<std::uint64_t> duration_ms);

class Worker {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using TimePoint = std::chrono::steady_clock::time_point;

    static constexpr auto kTurn = std::chrono::milliseconds(150);
    // The turn while an episode starts: until its position first moves (at most kQuickPhase
    // after the load), so that the start shows without waiting for a whole turn.
    static constexpr auto kQuickTurn = std::chrono::milliseconds(10);
    static constexpr auto kQuickPhase = std::chrono::seconds(3);
    // The turn while the sleep timer fades the volume.
    static constexpr auto kFadeTurn = std::chrono::milliseconds(50);
    // The shortest wait for a pause-shortening switch point.
    static constexpr auto kShortestTurn = std::chrono::milliseconds(10);

    Worker(std::unique_ptr<Engine> engine, core::Store store,
           base::Receiver<WorkerCommand> commands, std::shared_ptr<PlaybackSlot> snapshot,
           std::shared_ptr<SyncGate> gate, Clock clock = nullptr);
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker();

    // The whole life of the audio thread after its start: start, loop, exit.
    void run();

    // The parts of run, for stepping the worker in tests.
    void start();
    // One loop turn up to its publication: events, synced check, probe, checkpoint, outro.
    void advance();
    // Waits up to one turn for a command and carries it out; false once the loop must end.
    bool wait_for_command();
    // Carries out one command; false for Shutdown.
    bool handle(WorkerCommand command);
    // Saves the position of a playing episode, then destroys the engine and closes the store.
    void exit();

    const Playback& playback() const { return playback_; }
    const std::deque<double>& lag_samples() const { return lag_samples_; }
    const pauses::PauseAnalysis& pause_analysis() const { return analysis_; }
    // The factor pause shortening applies on top of the user speed.
    double gap_factor() const { return gap_factor_; }
    // How long the loop waits for a command this turn.
    std::chrono::steady_clock::duration turn_wait();
    // No episode is shown and nothing is under way: nothing changes until a command comes, so
    // the loop waits for one without turning.
    bool resting() const;

    // The body of one analysis thread: analyses `path` and sends the outcome for `file`.
    static void analyse(base::Sender<pauses::AnalysisResult> results, std::filesystem::path path,
                        pauses::AudioFile file, pauses::CancelFlag cancel);

  private:
    struct SeekMark {
        std::uint64_t target_ms;
        TimePoint at;
    };
    struct CatchUp {
        std::string episode_id;
        TimePoint at;
        std::uint64_t rank;
    };
    struct SpeedChange {
        std::vector<double> samples;
        double from_speed;
        double to_speed;
        double start_position;
        double elapsed = 0;
    };
    struct ExplicitStart {
        std::uint64_t position_ms;
        double speed;
    };
    // The sleep timer. Its target is what it counts towards, which a cancelled fade turns into a
    // number of minutes whatever the choice was.
    struct SleepTimer {
        enum class Phase : std::uint8_t { Off, Armed, Fading };
        struct Minutes {
            std::chrono::nanoseconds left;
        };
        struct ChapterEnd {
            std::optional<std::uint64_t> end_ms;
        };
        struct EpisodeEnd {};
        // The stop that a resume within two minutes arms again.
        struct Fired {
            SleepChoice choice;
            std::chrono::steady_clock::duration age{};
            std::uint64_t stop_ms;
            std::uint64_t fired_at_ms;
        };

        Phase phase = Phase::Off;
        std::uint64_t fade_origin_ms = 0;
        SleepChoice choice;
        std::variant<Minutes, ChapterEnd, EpisodeEnd> target;
        std::optional<Fired> fired;
    };

    // Loop parts.
    void drain_events();
    void discard_events();
    void on_file_loaded();
    void on_end_of_file_error(const EngineEvent& event);
    bool stream_ended_early() const;
    void stop_failed(std::string error);
    void on_device_list_change();
    void synced_check();
    void adopt(core::PlaybackCandidate candidate);
    void periodic_checkpoint();
    void outro_skip();
    void publish();

    // Commands.
    Status dispatch(WorkerCommand::Play& command);
    Status dispatch(WorkerCommand::PlayFrom& command);
    Status toggle_pause();
    Status pause();
    Status seek(std::optional<double> by_seconds, std::optional<std::uint64_t> to_ms);
    Status set_speed(double speed);
    Status audio_settings_changed();
    Status set_sleep_timer(std::optional<SleepChoice> choice);

    // Sleep timer.
    // How the timer reacts to a command before the command runs: gives the fired record to arm
    // again afterwards, and whether the command is used up (a toggle that cancelled a fade).
    Result<bool> sleep_before_command(const WorkerCommand& command,
                                      std::optional<SleepTimer::Fired>& rearm);
    void sleep_rearm(const SleepTimer::Fired& fired);
    void sleep_step(std::chrono::steady_clock::duration dt);
    void sleep_fire();
    // Turns the timer off, bringing a faded volume back.
    Status sleep_off();
    // The end of the file stops an episode or chapter timer: gives whether it did.
    bool sleep_stops_at_end();
    // A chapter timer counts to the chapter end after the current position.
    void sleep_follow_position();
    std::optional<std::uint64_t> chapter_end(std::uint64_t position_ms);
    std::optional<SleepStatus> sleep_status() const;

    // Pause analysis and shortening.
    bool episode_loaded() const;
    void start_pause_analysis(std::optional<std::filesystem::path> path);
    void cancel_pause_analysis();
    // The download check and the intake of finished analyses.
    void pause_analysis_turn();
    PauseStatus pause_status() const;
    Status apply_gap_speed();
    // Back to the user speed (a seek, a load, an adoption).
    Status reset_gap_speed();
    double lag() const;
    // Counts the listening time saved while the probe moved the position to `position_ms` in
    // `dt` seconds of playing.
    void add_saved_time(std::uint64_t position_ms, double dt);
    // The published fields derived from the timer and the analysis.
    void refresh_status();

    // Loading, seeking and advance.
    Status load(const PlayRequest& request, std::optional<ExplicitStart> start);
    Status seek_to(std::uint64_t position_ms);
    Status finish_episode();
    // Waits on the sync gate when there is one; gives the episode's rank and whether a pass
    // brought the newest positions in.
    std::pair<std::uint64_t, bool> rank_and_wait(const std::string& episode_id);
    void start_catch_up(const std::string& episode_id, std::uint64_t rank, bool synced);

    // Filters and probes.
    Status apply_audio_filters();
    void probe_duration();
    void write_measured_duration();

    // The checkpoint rule: the shown episode's position in this session, unless suppressed.
    Status save_checkpoint();
    // Marks the shown episode unplayed as it starts to play; a position row that the mark takes
    // away (sync ends the episode's listening sessions) is stored again in the same transaction.
    Status mark_playing_unplayed();
    void set_error(std::string text) { playback_.error = std::move(text); }
    void fail(std::string_view prefix, const Error& error);

    std::unique_ptr<Engine> engine_;
    std::optional<core::Store> store_;
    base::Receiver<WorkerCommand> commands_;
    std::shared_ptr<PlaybackSlot> snapshot_;
    std::shared_ptr<SyncGate> gate_;
    Clock clock_;

    Playback playback_;
    std::optional<PlayRequest> current_request_;
    std::string session_id_;
    // The session whose first listening position is stored, and whether the last position it
    // stored is past the start.
    std::string stored_session_;
    bool stored_in_progress_ = false;
    std::string enclosure_url_;
    // The loaded episode plays from its address, not from a download.
    bool streaming_ = false;
    std::optional<std::string> show_id_;
    bool level_speech_ = false;
    bool shorten_pauses_ = false;
    std::string applied_filters_;
    bool file_loaded_ = false;
    bool checkpoints_suppressed_ = false;
    bool synced_check_pending_ = true;
    bool waiting_for_device_ = false;
    std::optional<std::uint64_t> pending_start_ms_;
    std::uint64_t intro_skip_ms_ = 0;
    std::uint64_t outro_skip_ms_ = 0;
    std::optional<std::string> device_list_;
    std::optional<TimePoint> last_user_command_;
    std::optional<SeekMark> last_seek_;
    std::optional<CatchUp> catch_up_;
    std::optional<core::SyncedPosition> last_synced_checkpoint_;
    TimePoint last_checkpoint_at_;
    // Until when turns are quick: set by a load, cleared once the position moves.
    std::optional<TimePoint> quick_until_;

    // Probes.
    std::optional<SpeedChange> speed_change_;
    std::deque<double> lag_samples_;
    std::optional<TimePoint> previous_probe_;
    // Playback ran at the previous probe (and the position was read): movement since then was
    // listening.
    bool was_playing_ = false;
    std::optional<std::uint64_t> measured_duration_written_;
    std::optional<TimePoint> last_duration_attempt_;

    // Sleep timer.
    SleepTimer sleep_;
    // The timer paused playback in the middle of an episode: the position it left stays until
    // playback runs again.
    bool sleep_fired_ = false;
    TimePoint previous_turn_at_;

    // Pause analysis and shortening.
    pauses::PauseAnalysis analysis_;
    pauses::GapCache gap_cache_;
    std::optional<base::Sender<pauses::AnalysisResult>> analysis_sender_;
    std::optional<base::Receiver<pauses::AnalysisResult>> analysis_results_;
    TimePoint last_download_check_;
    double gap_factor_ = 1.0;
    // Seconds of listening saved by shortening in the loaded episode.
    double saved_time_ = 0;
};

}  // namespace quillora::player
