#pragma once

// A merged state as two devices of a large library would have made it, for the store benchmarks.

#include <fmt/format.h>

#include <string>

#include "quillora/sync/state.hpp"

namespace quillora::bench {

inline constexpr const char* kDevice = "5f0c1d2e-3a4b-4c5d-8e6f-7a8b9c0d1e2f";
inline constexpr const char* kOtherDevice = "9a8b7c6d-5e4f-4a3b-9c2d-1e0f9a8b7c6d";

// Shows of 100 episodes ("https://feeds.example.com/show-{s}/feed.xml", episode publisher ids
// "https://example.com/show-{s}/episode/{e}"), every episode with played and current registers, one
// in five with a listening session, and a queue of up to 500 entries, as two devices would have
// made them.
inline sync::State state_of(int episodes) {
    sync::State state;
    state.version.set(kDevice, 3 * static_cast<std::uint64_t>(episodes));
    state.version.set(kOtherDevice, 3 * static_cast<std::uint64_t>(episodes));
    std::uint64_t seq = 0;
    const auto stamp = [&] {
        ++seq;
        return sync::Stamp{seq, seq % 2 ? kDevice : kOtherDevice, seq};
    };
    sync::Position place;
    for (int e = 0; e < episodes; ++e) {
        const int s = e / 100;
        const sync::ShowKey show = fmt::format("https://feeds.example.com/show-{}/feed.xml", s);
        if (e % 100 == 0) {
            state.shows[show].subscribes.push_back(
                {stamp(), sync::VersionVector{}, fmt::format("Show {}", s)});
        }
        auto& episode =
            state.episodes[{show, fmt::format("https://example.com/show-{}/episode/{}", s, e)}];
        episode.played = sync::Lww<bool>{stamp(), e % 3 == 0};
        episode.current = sync::Lww<bool>{stamp(), e % 100 > 90};
        if (e % 5 == 0) {
            episode.sessions[{kOtherDevice, fmt::format("session-{}", e)}] =
                sync::SessionState{stamp(), 1000ull * e, 1.25, 1'700'000'000'000};
        }
        if (e % 100 == 99 && state.queue_state.entries.size() < 500) {
            place = sync::Position::between(&place, nullptr, kDevice);
            const sync::Stamp added = stamp();
            state.queue_state.entries[added.dot()] = {
                {show, fmt::format("https://example.com/show-{}/episode/{}", s, e)},
                {added, place}};
        }
    }
    return state;
}

// The sync identity of episode `e` of state_of's library.
inline sync::EpisodeKey state_episode(int e) {
    return {fmt::format("https://feeds.example.com/show-{}/feed.xml", e / 100),
            fmt::format("https://example.com/show-{}/episode/{}", e / 100, e)};
}

}  // namespace quillora::bench
