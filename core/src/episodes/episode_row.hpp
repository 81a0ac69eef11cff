#pragma once

// The columns every episode listing selects, the mapping of such a row to an Episode, and the
// choice of its artwork file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::episodes {

// The 17 columns of an episode, in the order episode_row reads them; columns 12 and 13 are the
// cached artwork paths of the episode and of its show.
inline constexpr std::string_view kColumns =
    "e.id, e.subscription_id, s.title, e.title, e.enclosure_url, "
    "COALESCE(e.measured_duration_ms, e.duration_ms), e.published_at, e.show_notes, "
    "COALESCE(p.position_ms, 0), e.played, "
    "EXISTS(SELECT 1 FROM queue_entries qe WHERE qe.episode_id = e.id), "
    "EXISTS(SELECT 1 FROM saved_episodes sve WHERE sve.episode_id = e.id), "
    "(SELECT path FROM artwork_cache WHERE url = e.artwork_url), "
    "(SELECT path FROM artwork_cache WHERE url = s.artwork_url), "
    "e.summary, e.current, e.rowid";

// Whether a listing takes every episode, with its listening position when there is one, or only
// the episodes that have a position.
enum class Positions { Optional, Required };

// The same 17 columns for the lists of the window: the notes column (7) reads as empty, so that
// listing_row and episode_row read the same places.
inline constexpr std::string_view kListingColumns =
    "e.id, e.subscription_id, s.title, e.title, e.enclosure_url, "
    "COALESCE(e.measured_duration_ms, e.duration_ms), e.published_at, '', "
    "COALESCE(p.position_ms, 0), e.played, "
    "EXISTS(SELECT 1 FROM queue_entries qe WHERE qe.episode_id = e.id), "
    "EXISTS(SELECT 1 FROM saved_episodes sve WHERE sve.episode_id = e.id), "
    "(SELECT path FROM artwork_cache WHERE url = e.artwork_url), "
    "(SELECT path FROM artwork_cache WHERE url = s.artwork_url), "
    "e.summary, e.current, e.rowid";

// "SELECT {kColumns}" from the episodes joined with their show and position, followed by `rest`
// (conditions and order).
std::string select_episodes(std::string_view rest, Positions positions = Positions::Optional);
// The same with kListingColumns.
std::string select_listing(std::string_view rest, Positions positions = Positions::Optional);

// The two artwork candidates of the row whose episode columns start at `base`: the episode's
// cached file, then the show's.
struct ArtworkCandidates {
    std::optional<std::string> episode;
    std::optional<std::string> show;
};
base::Result<ArtworkCandidates> artwork_candidates(const sqlite::Statement& row, int base);

// Chooses artwork for the rows of one listing, examining each distinct path once; the rows that
// name the same usable file are given the same shared path.
class ArtworkChooser {
  public:
    SharedPath choose(const ArtworkCandidates& candidates);

  private:
    // The shared path of a usable file; none for one that is not.
    const SharedPath& usable(const std::string& path);

    std::unordered_map<std::string, SharedPath> verdicts_;
};

// The artwork of a single row, without remembering verdicts.
std::optional<std::filesystem::path> choose_artwork(const ArtworkCandidates& candidates);

// The listing of the row whose 17 columns start at `base` (every column but the notes), with its
// chosen artwork. A column of another type fails.
base::Result<EpisodeListing> listing_row(const sqlite::Statement& row, int base,
                                         SharedPath artwork_path);

// The episode of the row whose 17 columns start at `base`, with its chosen artwork. A column of
// another type fails.
base::Result<Episode> episode_row(const sqlite::Statement& row, int base, SharedPath artwork_path);

}  // namespace quillora::core::episodes
