/*
 * Puts fixture rows in place with plain INSERTs through library.db(), going round the store's own
 * import and subscribe calls, so a test decides each column it names and nothing is derived from a
 * feed. A test adds a show, then episodes naming its id, then checkpoints naming an episode's id.
 * The remaining helpers reduce store results to bare ids or operation kinds that compare in one
 * line.
 */
#pragma once

// Shows and episodes written straight into a library, field by field, for the listing, settings
// and search tests; and the kinds of the operations a test recorded.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "library_support.hpp"

namespace quillora::core::testing {

struct ShowRow {
    std::string id;
    std::string title = "Show";
    std::optional<std::string> sync_id;
    std::optional<std::string> artwork_url;
};

inline void add_show(Library& library, const ShowRow& show) {
    must(library.db().execute(
        "INSERT INTO subscriptions (id, feed_url, title, sync_id, artwork_url) "
        "VALUES (?1, ?2, ?3, ?4, ?5)",
        show.id, "https://example.com/" + show.id + "/feed", show.title, show.sync_id,
        show.artwork_url));
}

struct EpisodeRow {
    std::string id;
    // ShowRow has no default id, so an episode left at this default needs a show added with the id
    // "s1".
    std::string show = "s1";
    std::string title = "An episode";
    std::optional<std::string> published_at;
    std::string summary;
    std::string notes_text;
    bool played = false;
    bool current = true;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::int64_t> measured_duration_ms;
    std::optional<std::string> artwork_url;
};

inline void add_episode(Library& library, const EpisodeRow& episode) {
    // The id also serves as publisher id (?1 twice). Show notes are built from notes_text, "Hi"
    // giving "<p>Hi</p>", while the summary is stored as given and stays empty unless the test
    // sets it.
    must(library.db().execute(
        "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
        "duration_ms, published_at, show_notes, played, artwork_url, summary, notes_text, "
        "current, measured_duration_ms) "
        "VALUES (?1, ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        episode.id, episode.show, episode.title, "https://cdn.example.com/" + episode.id + ".mp3",
        episode.duration_ms, episode.published_at, "<p>" + episode.notes_text + "</p>",
        episode.played, episode.artwork_url, episode.summary, episode.notes_text, episode.current,
        episode.measured_duration_ms));
}

inline void add_checkpoint(Library& library, const std::string& episode_id,
                           std::int64_t position_ms, const std::string& updated_at) {
    must(library.db().execute(
        "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms, updated_at) "
        "VALUES (?1, 'session', ?2, ?3)",
        episode_id, position_ms, updated_at));
}

inline std::vector<std::string> ids_of(const std::vector<Episode>& episodes) {
    std::vector<std::string> ids;
    for (const auto& episode : episodes)
        ids.push_back(episode.id);
    return ids;
}

// The kinds of the outbox operations, oldest first.
inline std::vector<sync::OpKind> recorded(Library& library) {
    std::vector<sync::OpKind> kinds;
    // Reads at most 1000 operations, so a test recording more would see a cut list.
    for (auto& op : must(library.store().pending_operations(1000)))
        kinds.push_back(op.kind);
    return kinds;
}

}  // namespace quillora::core::testing
