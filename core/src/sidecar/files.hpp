#pragma once

// What the store keeps of an episode's companion files (transcripts, chapters): the addresses the
// feed names for them (the links) and, per address, the downloaded file parsed and stored as JSON,
// or the failure of its last download, which is not tried again for a day.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/feed/document.hpp"

namespace quillora::core::sidecar {

// The table of the downloaded files of one kind: one row per episode and address with the
// stored JSON (NULL after a failed download), the failure text and the time of the attempt.
struct CacheTable {
    std::string_view table;
    std::string_view origin;  // the column of the address
    std::string_view json;    // the column of the stored JSON
    std::string_view stamp;   // the column of the attempt's time
    // The value of the table's `source` column that marks downloaded rows; empty when the table
    // holds nothing else (the address is then part of the key).
    std::string_view source;
};

// One stored download: its JSON (none after a failure) and whether it is less than a day old.
struct CachedFile {
    std::optional<std::string> json;
    bool recent = false;
};

base::Result<std::optional<CachedFile>> cached_file(sqlite::Connection& db, const CacheTable& cache,
                                                    std::string_view episode_id,
                                                    std::string_view url);

// Records the outcome of a download (the JSON or the failure text) stamped now; nothing is
// written for an episode that is gone.
base::Status record_download(sqlite::Connection& db, const CacheTable& cache,
                             std::string_view episode_id, std::string_view url,
                             const std::optional<std::string>& json,
                             const std::optional<std::string>& error);

// The file of `url` for the episode: the stored one, or else, unless a download failed less than a
// day ago, `download()` (giving base::Result<T>) with its outcome recorded. None when nothing is
// stored and the download failed, now or within the day. `to_json` and `from_json` convert the
// value to and from its stored form.
template <typename Download, typename ToJson, typename FromJson>
auto cached_for_a_day(sqlite::Connection& db, const CacheTable& cache, std::string_view episode_id,
                      std::string_view url, Download&& download, ToJson&& to_json,
                      FromJson&& from_json)
    -> base::Result<std::optional<typename decltype(download())::value_type>> {
    using Value = typename decltype(download())::value_type;
    QUILLORA_TRY(const auto stored, cached_file(db, cache, episode_id, url));
    if (stored && stored->json) {
        QUILLORA_TRY(Value value, from_json(*stored->json));
        return std::optional<Value>(std::move(value));
    }
    if (stored && stored->recent) return std::optional<Value>();
    auto fetched = download();
    if (!fetched) {
        QUILLORA_CHECK(
            record_download(db, cache, episode_id, url, std::nullopt, fetched.error().to_string()));
        return std::optional<Value>();
    }
    QUILLORA_CHECK(record_download(db, cache, episode_id, url, to_json(*fetched), std::nullopt));
    return std::optional<Value>(std::move(fetched).value());
}

// Downloaded transcripts: one row per offered address.
inline constexpr CacheTable kTranscriptCache{"episode_transcripts", "url", "transcript_json",
                                             "fetched_at", ""};
// Downloaded chapters files: the table's 'feed' rows (its 'file' rows hold chapters read from the
// audio file).
inline constexpr CacheTable kChaptersCache{"episode_chapters", "origin", "chapters_json",
                                           "stored_at", "feed"};

// One link a feed names for an episode: the address and the values of its table's detail
// columns (a transcript's type, language, rel and the show's language; none for chapters).
struct Link {
    std::string url;
    std::vector<std::optional<std::string>> details;

    bool operator==(const Link&) const = default;
};

// The links of a show's episodes as stored, by episode id, each episode's in the feed's order.
struct StoredLinks {
    std::unordered_map<std::string, std::vector<Link>> chapters;
    std::unordered_map<std::string, std::vector<Link>> transcripts;
};

// Reads the stored links of the show `subscription_id`, which has `episodes` episodes. Only feed
// imports write links, so an import may read them before it takes the write lock and hand them
// to store_links when nobody has imported the show since.
base::Result<StoredLinks> read_stored_links(sqlite::Connection& db,
                                            std::string_view subscription_id, std::size_t episodes);

// Inside the feed import's transaction, for each feed episode that has a row in the show
// `subscription_id`: replaces its transcript offers (in the feed's order) and its chapters address
// with the feed's, and drops the downloads of addresses the feed no longer names. Only statements
// that change something are sent. `rows_are_new` tells that every episode row of the show was made
// by this import (the show had none before), so that none has links or downloads to read. `ids`
// maps the publisher id of every episode of the show to its episode id, as the import left them.
// `links_as_read`, when given, are the show's links as stored now (read_stored_links), taken in
// place of reading them; the downloads are read in any case.
base::Status store_links(sqlite::Connection& db, std::string_view subscription_id,
                         const std::vector<feed::FeedEpisode>& episodes, bool rows_are_new,
                         const std::unordered_map<std::string, std::string>& ids,
                         StoredLinks* links_as_read = nullptr);

}  // namespace quillora::core::sidecar
