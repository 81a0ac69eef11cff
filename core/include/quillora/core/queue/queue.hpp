#pragma once

// Records of the play queue, and the link of a local queue entry to its entry in the replicated
// queue: the entry's `sync_entry` text, "{device}:{seq}" of the queue add that made it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/core/episodes/episode.hpp"
#include "quillora/sync/ids.hpp"

namespace quillora::core {

// One entry of the queue with its episode.
struct QueuedEpisode {
    std::string entry_id;
    std::int64_t position = 0;
    Episode episode;

    bool operator==(const QueuedEpisode&) const = default;
};

// What Store::remove_from_queue took out.
struct RemovedQueueEntry {
    std::string entry_id;
    std::string episode_id;
    std::size_t index = 0;  // its former place in queue order, from 0

    bool operator==(const RemovedQueueEntry&) const = default;
};

// The Dot named by a `sync_entry` text: the device before the last colon (it may hold colons or be
// empty), then an unsigned 64-bit decimal with an optional leading "+". None for any other text.
std::optional<sync::Dot> parse_sync_entry(std::string_view text);
std::string sync_entry_text(const sync::Dot& dot);

}  // namespace quillora::core
