#pragma once

// The library store: one SQLite connection to one library database file. Every read and write of
// library data goes through a Store. A Store belongs to the thread that opened it; every thread
// that touches a library opens its own.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/chapter_lists.hpp"
#include "quillora/core/sqlite.hpp"
#include "quillora/core/transcript_ranking.hpp"
#include "quillora/core/transcript_record.hpp"

namespace quillora::core {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;

class Store {
  public:
    // Opens or creates the database file (not its directory), configures the connection (busy
    // timeout, foreign keys, WAL) and migrates the schema to the current version. A path written
    // as a "file:" URI is read as one. Refuses a database newer than this application.
    static Result<Store> open(const std::filesystem::path& path);

    sqlite::Connection& connection() { return connection_; }

    // Records the side files of an interrupted download of `episode_id`, replacing the paths of
    // an earlier record. Each path must be UTF-8 text.
    Status upsert_download_partial(std::string_view episode_id,
                                   const std::filesystem::path& part_path,
                                   const std::filesystem::path& metadata_path,
                                   const std::filesystem::path& lock_path);

    // --- Transcripts ---

    // The transcripts the feed offers for the episode, best first, each with the failure of its
    // last attempt; empty when it offers none.
    Result<std::vector<transcripts::TranscriptLink>> transcript_links(std::string_view episode_id);
    // Whether the feed offers any transcript for the episode.
    Result<bool> has_transcript(std::string_view episode_id);
    // The episode's transcript: the first offer, best first, that is cached or that downloads
    // and parses; an offer that failed less than a day ago is not tried again. None when no
    // offer yields one; "episode not found" for an unknown episode. May download (blocking).
    Result<std::optional<transcripts::Transcript>> transcript(std::string_view episode_id);

    // --- Chapters ---

    // The chapters address the feed names for the episode.
    Result<std::optional<std::string>> chapters_link(std::string_view episode_id);
    // The episode's chapters: from the feed's chapters file (cached; a failed download is
    // retried after a day), else a list stored from the audio file, else timestamps in the show
    // notes. May be empty; "episode not found" for an unknown episode. May download (blocking).
    Result<std::vector<chapters::Chapter>> chapters(std::string_view episode_id);

  private:
    explicit Store(sqlite::Connection connection) : connection_(std::move(connection)) {}

    sqlite::Connection connection_;
};

}  // namespace quillora::core
