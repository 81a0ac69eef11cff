/*
 * Builds the SELECT for episode rows, reads such rows into structs and picks their artwork. A row
 * is read by column position, so the column lists in the header and the offsets here must change
 * together. The artwork is chosen apart from the row: artwork_candidates takes the two paths from
 * it, a chooser settles on one, and the result is handed to listing_row or episode_row. For many
 * rows ArtworkChooser remembers its verdicts, while choose_artwork serves a single one.
 */
#include "episodes/episode_row.hpp"

#include "quillora/core/artwork/artwork.hpp"

namespace quillora::core::episodes {

namespace {

std::string select_from(std::string_view columns, std::string_view rest, Positions positions) {
    std::string sql = "SELECT ";
    sql += columns;
    // Episodes with a position are found from the positions, a few, not from every episode:
    // CROSS JOIN keeps that order whatever the planner guesses of the two tables.
    sql += positions == Positions::Optional
               ? " FROM episodes e LEFT JOIN playback_checkpoints p ON p.episode_id = e.id "
               : " FROM playback_checkpoints p CROSS JOIN episodes e ON e.id = p.episode_id ";
    // An inner join, so an episode without its subscription row is not listed. The text ends in a
    // blank, and the rest may begin directly with WHERE or ORDER BY.
    sql += "JOIN subscriptions s ON s.id = e.subscription_id ";
    sql += rest;
    return sql;
}

}  // namespace

std::string select_episodes(std::string_view rest, Positions positions) {
    return select_from(kColumns, rest, positions);
}

std::string select_listing(std::string_view rest, Positions positions) {
    return select_from(kListingColumns, rest, positions);
}

base::Result<ArtworkCandidates> artwork_candidates(const sqlite::Statement& row, int base) {
    ArtworkCandidates candidates;
    // Offsets count from base: with base 3 these are columns 15 and 16 of the statement.
    QUILLORA_TRY(candidates.episode, row.get<std::optional<std::string>>(base + 12));
    QUILLORA_TRY(candidates.show, row.get<std::optional<std::string>>(base + 13));
    return candidates;
}

SharedPath ArtworkChooser::choose(const ArtworkCandidates& candidates) {
    // The episode's own artwork wins; the show's is examined only when the first is missing or
    // unusable.
    for (const auto* candidate : {&candidates.episode, &candidates.show}) {
        if (!*candidate) continue;
        if (const SharedPath& usable_path = usable(**candidate)) return usable_path;
    }
    return std::nullopt;
}

const SharedPath& ArtworkChooser::usable(const std::string& path) {
    // An existing entry is left as it was, so only a new path reaches the file check. An unusable
    // file is remembered too, as an empty verdict, and a file that changes later keeps its old
    // verdict as long as this chooser lives. The returned reference stays valid when the map
    // grows, because unordered_map does not move its elements.
    const auto [found, inserted] = verdicts_.try_emplace(path);
    if (inserted) found->second = artwork::usable_artwork_file(path);
    return found->second;
}

std::optional<std::filesystem::path> choose_artwork(const ArtworkCandidates& candidates) {
    auto as_path = [](const std::optional<std::string>& text) {
        return text ? std::optional<std::filesystem::path>(*text) : std::nullopt;
    };
    return artwork::first_cached_artwork(as_path(candidates.episode), as_path(candidates.show));
}

base::Result<EpisodeListing> listing_row(const sqlite::Statement& row, int base,
                                         SharedPath artwork_path) {
    EpisodeListing episode;
    QUILLORA_TRY(episode.id, row.get<std::string>(base + 0));
    QUILLORA_TRY(episode.subscription_id, row.get<std::string>(base + 1));
    QUILLORA_TRY(episode.show_title, row.get<std::string>(base + 2));
    QUILLORA_TRY(episode.title, row.get<std::string>(base + 3));
    QUILLORA_TRY(episode.enclosure_url, row.get<std::string>(base + 4));
    QUILLORA_TRY(episode.duration_ms, row.get<std::optional<std::int64_t>>(base + 5));
    QUILLORA_TRY(episode.published_at, row.get<std::optional<std::string>>(base + 6));
    // Column 7, the notes, is skipped here and left to episode_row; 12 and 13 went to
    // artwork_candidates.
    QUILLORA_TRY(episode.position_ms, row.get<std::int64_t>(base + 8));
    QUILLORA_TRY(episode.played, row.get<bool>(base + 9));
    QUILLORA_TRY(episode.queued, row.get<bool>(base + 10));
    QUILLORA_TRY(episode.saved, row.get<bool>(base + 11));
    episode.artwork_path = std::move(artwork_path);
    QUILLORA_TRY(episode.summary, row.get<std::string>(base + 14));
    QUILLORA_TRY(episode.current, row.get<bool>(base + 15));
    QUILLORA_TRY(episode.store_row, row.get<std::int64_t>(base + 16));
    return episode;
}

base::Result<Episode> episode_row(const sqlite::Statement& row, int base, SharedPath artwork_path) {
    Episode episode;
    // Fills the listing part of the episode in place, so both row types share one mapping.
    QUILLORA_TRY(static_cast<EpisodeListing&>(episode),
                 listing_row(row, base, std::move(artwork_path)));
    // For a row of select_listing this is the empty text, since its column 7 is ''.
    QUILLORA_TRY(episode.show_notes, row.get<std::string>(base + 7));
    return episode;
}

}  // namespace quillora::core::episodes
