// Reading and writing the stored merged state of a large library, reading an operation whose
// context lists many devices in descending order, as a hostile server answer might, and making
// the value form of such an operation.

#include <benchmark/benchmark.h>

#include <random>

#include "quillora/base/json_value.hpp"
#include "quillora/sync/op_json.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::sync {
namespace {

// Seeding from n alone gives the same id for the same n in every run. The literal 4 and a fill the
// version and variant digits of a random UUID; shifts and masks cut the other groups to their
// width, as low >> 52 leaves 12 bits for three hex digits.
std::string device_id(int n) {
    std::mt19937_64 random(static_cast<std::uint64_t>(n) + 1);
    const std::uint64_t high = random(), low = random();
    return fmt::format("{:08x}-{:04x}-4{:03x}-a{:03x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF,
                       high & 0xFFF, low >> 52, low & 0xFFFFFFFFFFFF);
}

// 500 shows of 100 episodes each, played and current flags on every episode, saved flags and a
// listening session on some, and a queue of 500 entries.
State large_state() {
    std::mt19937 random(7);
    std::vector<std::string> devices;
    for (int d = 0; d < 4; ++d)
        devices.push_back(device_id(d));
    std::uint64_t seq = 0;
    // Every call takes a new seq, so no two stamps share a device and seq. The first member runs 0
    // to 99 ahead of seq and may therefore fall from one stamp to the next. The device rotates
    // with seq: 5 falls to devices[1].
    const auto stamp = [&]() {
        ++seq;
        return Stamp{seq + random() % 100, devices[seq % devices.size()], seq};
    };

    State state;
    for (const auto& device : devices)
        state.version.set(device, 60000);
    state.settings["next_episode_mode"] = {stamp(), "same_podcast"};
    state.settings["playback_speed"] = {stamp(), "1.5"};
    Position place;
    for (int s = 0; s < 500; ++s) {
        const ShowKey show = fmt::format("https://feeds.example.com/podcasts/show-{}/feed.xml", s);
        ShowState& show_state = state.shows[show];
        show_state.subscribes.push_back({stamp(), state.version, fmt::format("Show number {}", s)});
        show_state.settings[ShowSettingField::PlaybackSpeed] = {stamp(),
                                                                {ShowSetting::PlaybackSpeed{1.25}}};
        show_state.settings[ShowSettingField::Pinned] = {stamp(),
                                                         {ShowSetting::Pinned{s % 7 == 0}}};
        for (int e = 0; e < 100; ++e) {
            const EpisodeKey key{show, fmt::format("urn:uuid:episode-{}-{}", s, e)};
            EpisodeState& episode = state.episodes[key];
            // In each show episodes 0 to 89 are played, 95 to 99 are current, and 90 to 94 are
            // neither.
            episode.played = Lww<bool>{stamp(), e < 90};
            episode.current = Lww<bool>{stamp(), e >= 95};
            if (e % 10 == 0) episode.saved = Lww<SavedValue>{stamp(), {true, 1'700'000'000'000}};
            if (e % 5 == 0) {
                episode.sessions[SessionKey{devices[e % 4], fmt::format("session-{}", e)}] =
                    SessionState{stamp(), random() % 3'600'000, 1.25, 1'700'000'000'000};
            }
            // The last episode of each show adds one entry, so 500 shows give exactly 500. Each
            // place is made from the one before it, and the entry is keyed by the dot of the stamp
            // it also stores.
            if (e == 99 && state.queue_state.entries.size() < 500) {
                place = Position::between(&place, nullptr, devices[0]);
                const Stamp added = stamp();
                state.queue_state.entries[added.dot()] = {key, {added, place}};
            }
        }
    }
    for (std::uint64_t removed = 1; removed <= 1000; ++removed) {
        state.queue_state.removed.insert(Dot{devices[removed % 4], removed});
    }
    return state;
}

void BM_WriteStateJson(benchmark::State& bench) {
    const State state = large_state();
    // Built once before the loop, so only the writing is timed. Every iteration writes the same
    // state, which is why the size of the last text can stand for all of them in the counters.
    std::size_t bytes = 0;
    for (auto _ : bench) {
        const std::string text = write_state_json(state);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    bench.counters["text_MB"] = static_cast<double>(bytes) / 1e6;
    bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteStateJson)->Unit(benchmark::kMillisecond);

void BM_ReadStateJson(benchmark::State& bench) {
    const std::string text = write_state_json(large_state());
    for (auto _ : bench) {
        auto state = read_state_json(text);
        if (!state) bench.SkipWithError(state.error().to_string().c_str());
        benchmark::DoNotOptimize(state);
        // Assigning an empty state destroys the large one while the clock is stopped; left to the
        // end of the iteration, that would be timed too.
        bench.PauseTiming();
        state = State{};  // freeing the state is not part of reading it
        bench.ResumeTiming();
    }
    bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadStateJson)->Unit(benchmark::kMillisecond);

void BM_ReadContextInDescendingOrder(benchmark::State& bench) {
    const auto devices = static_cast<int>(bench.range(0));
    std::string text =
        R"({"schema_version":1,"id":"u","device":"d","seq":1,"wall_time_ms":0,"kind":{"type":"unsubscribe","show":"s"},"context":{)";
    // The zero padding makes text order equal number order, so counting d down gives strictly
    // descending keys: for three devices, device-0000003, device-0000002, device-0000001. The
    // first key takes no comma, and the "}}" below closes the context and the operation.
    for (int d = devices; d > 0; --d)
        text += fmt::format(R"({}"device-{:07}":{})", d == devices ? "" : ",", d, d);
    text += "}}";
    for (auto _ : bench) {
        auto op = read_op_json(text);
        // All keys are distinct, so a correct read holds exactly one context entry per device.
        if (!op || op->context.size() != static_cast<std::size_t>(devices)) {
            bench.SkipWithError("unexpected result");
        }
        benchmark::DoNotOptimize(op);
    }
    bench.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    bench.SetComplexityN(devices);
}
// The sizes are both ends and the powers of two between them: 25000, 32768, 65536, 131072 and
// 200000. The library fits the times to N log N, with N from SetComplexityN; work growing with the
// square of N would show as a poor fit.
BENCHMARK(BM_ReadContextInDescendingOrder)
    ->RangeMultiplier(2)
    ->Range(25'000, 200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

// The value form of an operation whose context lists many devices.
void BM_OpToValueOfManyDevices(benchmark::State& bench) {
    const auto devices = static_cast<int>(bench.range(0));
    Op op;
    op.kind.change = OpKind::Unsubscribe{"s"};
    for (int d = 0; d < devices; ++d)
        op.context.record(Dot{fmt::format("device-{:07}", d), 1});
    for (auto _ : bench) {
        // The value is destroyed at the end of each iteration with the clock running, so the time
        // includes freeing it.
        auto value = op_to_value(op);
        benchmark::DoNotOptimize(value);
    }
    bench.SetComplexityN(devices);
}
BENCHMARK(BM_OpToValueOfManyDevices)
    ->RangeMultiplier(2)
    ->Range(25'000, 200'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace quillora::sync
