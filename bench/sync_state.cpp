// Merge throughput and queue queries of the sync state model.

#include <benchmark/benchmark.h>

#include <random>

#include "quillora/sync/state.hpp"

namespace quillora::sync {
namespace {

constexpr int device_count = 10;
constexpr int show_count = 500;
// Limits live_entries_ in HistoryMaker; at the limit, rolls that would add an entry move one
// instead.
constexpr std::size_t longest_queue = 500;

// Device ids are random UUIDs.
std::string device_id(int n) {
    // The seed depends on n alone, so a device has the same id at every call. The callers rely on
    // this when they look up the device's last seq in the version.
    std::mt19937_64 random(static_cast<std::uint64_t>(n) + 1);
    const std::uint64_t high = random(), low = random();
    return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                       high & 0xFFF, low >> 52, low & 0xFFFFFFFFFFFF);
}
ShowKey show_key(int n) {
    return fmt::format("https://feeds.example.com/podcasts/show-{}/feed.xml", n);
}
EpisodeKey episode_key(int show, int episode) {
    return EpisodeKey{show_key(show), fmt::format("urn:uuid:episode-{}-{}", show, episode)};
}

// Which episodes the operations concern.
enum class Spread {
    // Listening as people do it: runs of checkpoints on the episode a device plays, mostly on
    // recent episodes of favourite shows.
    Listening,
    // Every operation on a random one of 50,000 episodes: the least cache-friendly case.
    Uniform,
};

// A history of mixed operations from ten devices taking turns, each having seen all before it;
// the queue holds up to 500 entries.
class HistoryMaker {
  public:
    explicit HistoryMaker(Spread spread) : spread_(spread), playing_(device_count) {}

    // Each operation is applied to world_ before the next is made, so its seq and context come
    // from a state that has seen all earlier ones. The context is copied before the operation
    // itself is applied. Device and seq must be set before next_kind, which receives the dot made
    // from them.
    std::vector<Op> make(std::size_t count) {
        std::vector<Op> ops;
        ops.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            Op op;
            op.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
            const int device = static_cast<int>(i % device_count);
            op.device = device_id(device);
            op.seq = world_.version.get(op.device) + 1;
            op.context = world_.version;
            op.wall_time_ms = 1'700'000'000'000 + i * 1000;
            op.kind = next_kind(device, op.dot(), i);
            (void)world_.apply(op);
            ops.push_back(std::move(op));
        }
        return ops;
    }

  private:
    // One per device. An empty show in the episode marks a device that has not played anything
    // yet.
    struct Playing {
        EpisodeKey episode;
        int checkpoints_left = 0;
    };

    EpisodeKey some_episode(std::size_t step) {
        if (spread_ == Spread::Uniform) {
            return episode_key(static_cast<int>(random_() % show_count),
                               static_cast<int>(random_() % 100));
        }
        // Four in five operations concern one of 50 favourite shows; new episodes appear as
        // time passes and most operations concern the latest few.
        const int show = static_cast<int>(random_() % 5 ? random_() % 50 : random_() % show_count);
        // The newest episode number rises by one every 1000 steps, and the pick is among the
        // latest 20: 81 to 100 at step 0, 180 to 199 at step 99,999.
        const int latest = 100 + static_cast<int>(step / 1000);
        return episode_key(show, latest - static_cast<int>(random_() % 20));
    }

    // One roll from 0 to 99 picks the kind by bands, and a band whose condition fails falls
    // through to the next that fits. With 500 live entries a roll of 50 becomes a move; with none,
    // a roll of 56 passes both move and removal and becomes SetCurrent. The order of the tests
    // therefore matters.
    OpKind next_kind(int device, const Dot& dot, std::size_t step) {
        Playing& playing = playing_[static_cast<std::size_t>(device)];
        const unsigned roll = random_() % 100;
        if (roll < 45) {
            // A device out of checkpoints gets a new episode with 5 to 19 of them. If it was
            // playing one before, this step marks that one played, and the new episode waits for
            // the device's next roll below 45. The old episode is copied first because playing is
            // a reference that the assignment overwrites.
            if (playing.checkpoints_left == 0) {
                const bool finished = !playing.episode.show.empty();
                EpisodeKey done = playing.episode;
                playing = Playing{some_episode(step), 5 + static_cast<int>(random_() % 15)};
                if (finished) return {OpKind::SetPlayed{done, true}};
            }
            const bool start = playing.checkpoints_left-- == 0 || roll == 0;
            return {OpKind::Checkpoint{playing.episode, "session-1",
                                       world_.generation(playing.episode), start,
                                       random_() % 3'600'000, 1.25}};
        }
        // Drawn even for the kinds that do not use it, such as moves and global settings. Drawing
        // it only where needed would shift the random sequence and change the history.
        const EpisodeKey ep = some_episode(step);
        if (roll < 55 && live_entries_.size() < longest_queue) {
            // Each new place follows the last one added. The operation's own dot is kept as the
            // name by which later moves and removals refer to the entry.
            last_place_ = Position::between(&last_place_, nullptr, dot.device);
            live_entries_.push_back(dot);
            return {OpKind::QueueAdd{ep, last_place_}};
        }
        if (roll < 58 && !live_entries_.empty()) {
            const Dot& entry = live_entries_[random_() % live_entries_.size()];
            return {OpKind::QueueMove{entry, Position::between(nullptr, nullptr, dot.device)}};
        }
        if (roll < 65 && !live_entries_.empty()) {
            const std::size_t at = random_() % live_entries_.size();
            // Copied, not referenced, because the erase below shifts the elements. Once erased,
            // the entry is not picked again for a move or removal.
            const Dot entry = live_entries_[at];
            live_entries_.erase(live_entries_.begin() + static_cast<std::ptrdiff_t>(at));
            return {OpKind::QueueRemove{entry}};
        }
        if (roll < 78) return {OpKind::SetCurrent{ep, roll % 2 == 0}};
        if (roll < 83) return {OpKind::SetSaved{ep, true}};
        if (roll < 88) return {OpKind::SetPlayed{ep, roll % 2 == 0}};
        if (roll < 93) return {OpKind::SetShowSetting{ep.show, {ShowSetting::PlaybackSpeed{1.5}}}};
        if (roll < 97) return {OpKind::Subscribe{ep.show, "A show"}};
        if (roll < 99) return {OpKind::SetSetting{"next_episode_mode", "same_podcast"}};
        // Only a roll of 99 gets here, and a quarter of those unsubscribe: about one operation in
        // 400.
        if (random_() % 4) return {OpKind::SetSetting{"playback_speed", "1.5"}};
        // Forgets the entries of the show about to go, and any that world_ no longer holds, so
        // that later moves and removals do not name them. The show must be compared because the
        // unsubscribe is applied to world_ only after this returns.
        std::erase_if(live_entries_, [&](const Dot& entry) {
            auto it = world_.queue_state.entries.find(entry);
            return it == world_.queue_state.entries.end() || it->second.episode.show == ep.show;
        });
        return {OpKind::Unsubscribe{ep.show}};
    }

    Spread spread_;
    // The fixed seed gives the same history in every run, so times can be compared.
    std::mt19937 random_{42};
    State world_;
    std::vector<Playing> playing_;
    std::vector<Dot> live_entries_;
    Position last_place_;
};

void BM_Apply100000Operations(benchmark::State& bench, Spread spread) {
    // Made once outside the timing. The loop replays the operations in this order into a fresh
    // state each iteration.
    const std::vector<Op> ops = HistoryMaker(spread).make(100'000);
    std::size_t episodes = 0;
    for (auto _ : bench) {
        State state;
        for (const Op& op : ops) {
            auto outcome = state.apply(op);
            benchmark::DoNotOptimize(outcome);
        }
        bench.PauseTiming();
        // Must be read before the state is emptied below, which happens with the clock stopped so
        // that freeing is not timed.
        episodes = state.episodes.size();
        state = State{};
        bench.ResumeTiming();
    }
    bench.counters["episodes"] = static_cast<double>(episodes);
    bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(ops.size()));
}
BENCHMARK_CAPTURE(BM_Apply100000Operations, listening, Spread::Listening)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Apply100000Operations, uniform, Spread::Uniform)
    ->Unit(benchmark::kMillisecond);

void BM_QueueOf500Entries(benchmark::State& bench) {
    State state;
    Position last;
    // Three devices take turns, and n as the episode number makes all 500 episodes distinct
    // although they share 50 shows.
    for (int n = 1; n <= 500; ++n) {
        Op op;
        op.device = device_id(n % 3);
        op.seq = state.version.get(op.device) + 1;
        op.context = state.version;
        last = Position::between(&last, nullptr, op.device);
        op.kind = {OpKind::QueueAdd{episode_key(n % 50, n), last}};
        (void)state.apply(op);
    }
    for (auto _ : bench)
        benchmark::DoNotOptimize(state.queue());
    // Counts entries, not calls, so the reported rate is per queue entry.
    bench.SetItemsProcessed(bench.iterations() * 500);
}
BENCHMARK(BM_QueueOf500Entries)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillora::sync
