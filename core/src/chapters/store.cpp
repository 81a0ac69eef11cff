// The chapter side of the store: an episode's chapters from the feed's chapters file (fetched
// and cached), a list stored from the audio file, or timestamps in its show notes.

#include "quillora/core/store/store.hpp"

#include "quillora/core/sidecar/sidecar.hpp"
#include "sidecar/files.hpp"

namespace quillora::core {
namespace {

using chapters::Chapter;

struct EpisodeNotes {
    std::string notes;
    std::optional<std::int64_t> duration_ms;
};

Result<std::optional<EpisodeNotes>> episode_notes(sqlite::Connection& db,
                                                  std::string_view episode_id) {
    // The measured duration wins over the other one; the result is null when both are.
    QUILLORA_TRY(auto statement,
                 db.prepare("SELECT show_notes, COALESCE(measured_duration_ms, duration_ms) "
                            "FROM episodes WHERE id = ?1"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_TRY(const bool found, statement.step());
    // A missing episode is a successful answer without a value, so that Store::chapters can tell
    // it from a database error.
    if (!found) return std::optional<EpisodeNotes>();
    EpisodeNotes episode;
    QUILLORA_TRY(auto notes, statement.get<std::optional<std::string>>(0));
    // Null notes become empty text, which later gives no lines and so no chapters.
    episode.notes = notes.value_or("");
    QUILLORA_TRY(episode.duration_ms, statement.get<std::optional<std::int64_t>>(1));
    return std::optional(std::move(episode));
}

// Passed to cached_for_a_day as a callback by feed_chapters. A failed fetch and a chapters file
// that does not parse both come back as an error.
Result<std::vector<Chapter>> download(std::string_view url) {
    QUILLORA_TRY(sidecar::SidecarResponse response,
                 sidecar::fetch_sidecar(url, sidecar::kChaptersSidecarLimit, "chapters"));
    return chapters::parse_chapters_json(sidecar::sidecar_text(response.body, response.charset),
                                         response.final_url);
}

// The list of the feed's chapters file: stored, or downloaded when no download failed within the
// day; empty when there is none.
Result<std::vector<Chapter>> feed_chapters(sqlite::Connection& db, std::string_view episode_id,
                                           std::string_view url) {
    QUILLORA_TRY(auto listed,
                 sidecar::cached_for_a_day(
                     db, sidecar::kChaptersCache, episode_id, url, [&] { return download(url); },
                     chapters::chapters_to_json, chapters::chapters_from_json));
    // No value becomes an empty list, which sends Store::chapters on to its next source; an error
    // has already returned above.
    return std::move(listed).value_or(std::vector<Chapter>());
}

// Both a missing row and a null list give an empty list. Stored text goes to chapters_from_json,
// whose error, if it gives one, is passed on.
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
    // No link is an ordinary answer, not an error: Store::chapters then skips the feed's file.
    if (!found) return std::optional<std::string>();
    QUILLORA_TRY(std::string url, statement.get<std::string>(0));
    return std::optional(std::move(url));
}

// Tries the feed's file, then the list from the audio file, then the notes. The first list that is
// not empty is returned whole; lists are never merged. Only an empty list leads on to the next
// source: an error from the feed or from the stored list ends the call, even if the notes hold
// timestamps.
Result<std::vector<Chapter>> Store::chapters(std::string_view episode_id) {
    QUILLORA_TRY(const auto episode, episode_notes(connection_, episode_id));
    // Tested before the link is read, so an unknown episode never starts a download.
    if (!episode) return Error("episode not found");
    QUILLORA_TRY(const auto link, chapters_link(episode_id));
    if (link) {
        QUILLORA_TRY(auto from_feed, feed_chapters(connection_, episode_id, *link));
        if (!from_feed.empty()) return from_feed;
    }
    QUILLORA_TRY(auto from_file, file_chapters(connection_, episode_id));
    if (!from_file.empty()) return from_file;
    // Notes that make no acceptable list give an empty result, so an episode without chapters is a
    // success here.
    return chapters::chapters_from_notes(chapters::notes_lines(episode->notes),
                                         episode->duration_ms);
}

}  // namespace quillora::core
