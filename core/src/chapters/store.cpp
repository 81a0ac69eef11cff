// The chapter side of the store: an episode's chapters from the feed's chapters file (fetched
// and cached), a list stored from the audio file, or timestamps in its show notes.

#include "quillora/core/store/store.hpp"

#include "quillora/core/sidecar/sidecar.hpp"
#include "store/cache_times.hpp"

namespace quillora::core {
namespace {

using chapters::Chapter;

struct EpisodeNotes {
    std::string notes;
    std::optional<std::int64_t> duration_ms;
};

Result<std::optional<EpisodeNotes>> episode_notes(sqlite::Connection& db,
                                                  std::string_view episode_id) {
    QUILLORA_TRY(auto statement,
                 db.prepare("SELECT show_notes, COALESCE(measured_duration_ms, duration_ms) "
                            "FROM episodes WHERE id = ?1"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_TRY(const bool found, statement.step());
    if (!found) return std::optional<EpisodeNotes>();
    EpisodeNotes episode;
    QUILLORA_TRY(auto notes, statement.get<std::optional<std::string>>(0));
    episode.notes = notes.value_or("");
    QUILLORA_TRY(episode.duration_ms, statement.get<std::optional<std::int64_t>>(1));
    return std::optional(std::move(episode));
}

// The feed row cached for this address: its stored list (none after a failed download) and
// whether it is less than a day old.
struct FeedRow {
    std::optional<std::string> chapters_json;
    bool recent = false;
};

Result<std::optional<FeedRow>> feed_row(sqlite::Connection& db, std::string_view episode_id,
                                        std::string_view url) {
    QUILLORA_TRY(auto statement,
                 db.prepare("SELECT chapters_json, stored_at > " QUILLORA_SQL_DAY_AGO
                            " FROM episode_chapters WHERE episode_id = ?1 AND source = 'feed' "
                            "AND origin = ?2"));
    QUILLORA_CHECK(statement.bind_all(episode_id, url));
    QUILLORA_TRY(const bool found, statement.step());
    if (!found) return std::optional<FeedRow>();
    FeedRow row;
    QUILLORA_TRY(row.chapters_json, statement.get<std::optional<std::string>>(0));
    QUILLORA_TRY(row.recent, statement.get<bool>(1));
    return std::optional(std::move(row));
}

// Records the outcome of a download; nothing is written for an episode that is gone.
Status record_feed_row(sqlite::Connection& db, std::string_view episode_id, std::string_view url,
                       const std::optional<std::string>& chapters_json,
                       const std::optional<std::string>& error) {
    return db.execute(
        "INSERT INTO episode_chapters (episode_id, source, origin, chapters_json, error) "
        "SELECT ?1, 'feed', ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM episodes WHERE id = ?1) "
        "ON CONFLICT (episode_id, source) DO UPDATE SET origin = excluded.origin, "
        "chapters_json = excluded.chapters_json, error = excluded.error, "
        "stored_at = " QUILLORA_SQL_NOW,
        episode_id, url, chapters_json, error);
}

Result<std::vector<Chapter>> download(std::string_view url) {
    QUILLORA_TRY(SidecarResponse response, fetch_sidecar(url, kChaptersSidecarLimit, "chapters"));
    return chapters::parse_chapters_json(sidecar_text(response.body), response.final_url);
}

// The list of the feed's chapters file: cached, or downloaded when nothing recent is cached.
Result<std::vector<Chapter>> feed_chapters(sqlite::Connection& db, std::string_view episode_id,
                                           std::string_view url) {
    QUILLORA_TRY(const auto row, feed_row(db, episode_id, url));
    if (row && row->chapters_json) return chapters::chapters_from_json(*row->chapters_json);
    if (row && row->recent) return std::vector<Chapter>();
    auto fetched = download(url);
    if (!fetched) {
        QUILLORA_CHECK(
            record_feed_row(db, episode_id, url, std::nullopt, fetched.error().to_string()));
        return std::vector<Chapter>();
    }
    QUILLORA_CHECK(
        record_feed_row(db, episode_id, url, chapters::chapters_to_json(*fetched), std::nullopt));
    return fetched;
}

Result<std::vector<Chapter>> file_chapters(sqlite::Connection& db, std::string_view episode_id) {
    QUILLORA_TRY(auto statement, db.prepare("SELECT chapters_json FROM episode_chapters "
                                            "WHERE episode_id = ?1 AND source = 'file'"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_TRY(const bool found, statement.step());
    if (!found) return std::vector<Chapter>();
    QUILLORA_TRY(const auto stored, statement.get<std::optional<std::string>>(0));
    if (!stored) return std::vector<Chapter>();
    return chapters::chapters_from_json(*stored);
}

}  // namespace

Result<std::optional<std::string>> Store::chapters_link(std::string_view episode_id) {
    QUILLORA_TRY(
        auto statement,
        connection_.prepare("SELECT url FROM episode_chapter_links WHERE episode_id = ?1"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_TRY(const bool found, statement.step());
    if (!found) return std::optional<std::string>();
    QUILLORA_TRY(std::string url, statement.get<std::string>(0));
    return std::optional(std::move(url));
}

Result<std::vector<Chapter>> Store::chapters(std::string_view episode_id) {
    QUILLORA_TRY(const auto episode, episode_notes(connection_, episode_id));
    if (!episode) return Error("episode not found");
    QUILLORA_TRY(const auto link, chapters_link(episode_id));
    if (link) {
        QUILLORA_TRY(auto from_feed, feed_chapters(connection_, episode_id, *link));
        if (!from_feed.empty()) return from_feed;
    }
    QUILLORA_TRY(auto from_file, file_chapters(connection_, episode_id));
    if (!from_file.empty()) return from_file;
    return chapters::chapters_from_notes(chapters::notes_lines(episode->notes),
                                         episode->duration_ms);
}

}  // namespace quillora::core
