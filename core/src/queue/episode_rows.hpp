#pragma once

// Reading Episode records from the shared column list of the episode listings.

#include <string_view>

#include "quillora/core/episode.hpp"
#include "quillora/core/sqlite.hpp"

namespace quillora::core::episode_rows {

// The 16 columns of an Episode, from `episodes e` joined with its subscription `s` and its
// checkpoint `p`.
inline constexpr std::string_view kColumns =
    "e.id, e.subscription_id, s.title, e.title, e.enclosure_url, "
    "COALESCE(e.measured_duration_ms, e.duration_ms), e.published_at, e.show_notes, "
    "COALESCE(p.position_ms, 0), e.played, "
    "EXISTS(SELECT 1 FROM queue_entries qe WHERE qe.episode_id = e.id), "
    "EXISTS(SELECT 1 FROM saved_episodes sve WHERE sve.episode_id = e.id), "
    "(SELECT path FROM artwork_cache WHERE url = e.artwork_url), "
    "(SELECT path FROM artwork_cache WHERE url = s.artwork_url), e.summary, e.current";

// The Episode whose 16 columns start at column `base` of the current row; its artwork path is the
// first usable of the episode's and the show's cached files.
base::Result<Episode> read(const sqlite::Statement& row, int base);

// One episode; "episode {} not found" without a row.
base::Result<Episode> by_id(sqlite::Connection& db, std::string_view episode_id);

}  // namespace quillora::core::episode_rows
