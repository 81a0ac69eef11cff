#pragma once

// The Episode of one row of the queue and saved listings, whose artwork is chosen row by row.

#include "episodes/episode_row.hpp"

namespace quillora::core {

inline base::Result<Episode> queued_or_saved_episode(const sqlite::Statement& row, int base) {
    QUILLORA_TRY(const auto candidates, episodes::artwork_candidates(row, base));
    return episodes::episode_row(row, base, episodes::choose_artwork(candidates));
}

}  // namespace quillora::core
