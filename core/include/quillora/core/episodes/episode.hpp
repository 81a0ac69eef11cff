#pragma once

// The episode record, its lighter form for lists, and the counts of the library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quillora/core/shared_path.hpp"

namespace quillora::core {

// An episode as the lists of the window show it: every field of the record but the notes, which
// only an opened episode needs (Store::episode_by_id). Listings of the whole library use it, so
// that their size does not grow with the notes.
struct EpisodeListing {
    std::string id;
    std::string subscription_id;
    std::string show_title;
    std::string title;
    std::string enclosure_url;
    // The duration measured from the audio file when known, else the feed's.
    std::optional<std::int64_t> duration_ms;
    // RFC 3339 text from the feed.
    std::optional<std::string> published_at;
    // The saved listening position; 0 without one.
    std::int64_t position_ms = 0;
    bool played = false;
    bool queued = false;
    bool saved = false;
    // The episode's cached artwork file, else the show's, when one is usable. The episodes of a
    // listing that name the same file share it.
    SharedPath artwork_path;
    // At most 240 characters, made from the notes.
    std::string summary;
    // False when the episode is archived.
    bool current = true;
    // The episode's row in the store. Lists put the later stored of two episodes published at the
    // same time first.
    std::int64_t store_row = 0;

    bool operator==(const EpisodeListing&) const = default;
};

// The whole episode record: the listing and the feed's notes.
struct Episode : EpisodeListing {
    // The feed's notes HTML.
    std::string show_notes;

    bool operator==(const Episode&) const = default;
};

struct LibraryCounts {
    std::uint64_t subscriptions = 0;
    std::uint64_t episodes = 0;
    std::uint64_t queue_entries = 0;
    std::uint64_t saved_episodes = 0;
    // Current, unplayed episodes with a listening position above 0.
    std::uint64_t in_progress = 0;
    std::uint64_t current_unplayed = 0;

    bool operator==(const LibraryCounts&) const = default;
};

}  // namespace quillora::core
