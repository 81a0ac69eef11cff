/*
 * Brings the stored transcript links of one show in line with the episodes of its feed. The links
 * and cached addresses are read once into memory, each episode's offers are compared with them,
 * and only differences are written. A changed link list is replaced as a whole, after which cached
 * rows whose address is no longer offered are deleted. The picture in memory follows each write,
 * so an episode listed twice is compared with what its first pass left. No transaction is opened
 * here: an error returns at once, with the earlier statements already run.
 */
#include <algorithm>
#include <unordered_map>

#include "quillora/core/store/store.hpp"
#include "quillora/core/transcripts/transcripts.hpp"
#include "store/access.hpp"
#include "store/query.hpp"
#include "store/show_episodes.hpp"

namespace quillora::core::transcripts {
namespace {

// One row of episode_transcript_links, without its episode; its place in the list is its
// position.
struct LinkRow {
    std::string url;
    std::string mime_type;
    std::optional<std::string> language;
    std::optional<std::string> rel;
    std::optional<std::string> show_language;

    // Decides whether an episode's rows are rewritten. A new column must be added as a field here,
    // and to the SELECT and the INSERT, or a change in it goes unnoticed.
    bool operator==(const LinkRow&) const = default;
};

// What the show's episodes hold now: their links in position order and the addresses of their
// cached transcripts. The writer keeps it up to date as it goes, so that it sends only statements
// that change something; the rows end up as if every statement had run for every item.
struct EpisodeTranscripts {
    std::vector<LinkRow> links;
    // Includes the rows of failed downloads, which lie in the same table.
    std::vector<std::string> cached;
};

// Keyed by episode id; an episode with neither links nor cached rows has no entry. The order by
// position matters, because the writer compares the lists element by element.
Result<std::unordered_map<std::string, EpisodeTranscripts>> read_show_transcripts(
    sqlite::Connection& db, std::string_view subscription_id) {
    std::unordered_map<std::string, EpisodeTranscripts> transcripts;
    QUILLORA_CHECK(for_each_row(
        db,
        "SELECT l.episode_id, l.url, l.mime_type, l.language, l.rel, l.show_language "
        "FROM episode_transcript_links l JOIN episodes e ON e.id = l.episode_id "
        "WHERE e.subscription_id = ?1 ORDER BY l.episode_id, l.position",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            LinkRow link;
            QUILLORA_TRY(link.url, row.get<std::string>(1));
            QUILLORA_TRY(link.mime_type, row.get<std::string>(2));
            QUILLORA_TRY(link.language, row.get<std::optional<std::string>>(3));
            QUILLORA_TRY(link.rel, row.get<std::optional<std::string>>(4));
            QUILLORA_TRY(link.show_language, row.get<std::optional<std::string>>(5));
            transcripts[id].links.push_back(std::move(link));
            return base::Ok{};
        },
        subscription_id));
    // Read apart from the links, so that cached rows whose link is already gone are seen too.
    QUILLORA_CHECK(for_each_row(
        db,
        "SELECT t.episode_id, t.url FROM episode_transcripts t "
        "JOIN episodes e ON e.id = t.episode_id WHERE e.subscription_id = ?1",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            QUILLORA_TRY(auto url, row.get<std::string>(1));
            transcripts[id].cached.push_back(std::move(url));
            return base::Ok{};
        },
        subscription_id));
    return transcripts;
}

// The feed's order becomes the position, and the episode's show language is repeated on every row.
std::vector<LinkRow> offered_links(const feed::FeedEpisode& episode) {
    std::vector<LinkRow> links;
    links.reserve(episode.transcripts.size());
    for (const feed::FeedTranscript& transcript : episode.transcripts) {
        links.push_back(LinkRow{transcript.url, transcript.mime_type, transcript.language,
                                transcript.rel, episode.show_language});
    }
    return links;
}

// The address alone counts: an offer whose type or language changed keeps its cached transcript.
bool is_offered(const std::vector<LinkRow>& links, const std::string& url) {
    return std::any_of(links.begin(), links.end(),
                       [&](const LinkRow& link) { return link.url == url; });
}

}  // namespace

// The episodes must be stored before this runs, since links are attached through their ids.
base::Status store_transcript_links(Store& store, std::string_view subscription_id,
                                    const std::vector<feed::FeedEpisode>& episodes) {
    auto& db = store_connection(store);
    QUILLORA_TRY(auto ids, episode_ids_by_publisher(db, subscription_id));
    QUILLORA_TRY(auto current, read_show_transcripts(db, subscription_id));
    QUILLORA_TRY(auto drop_links,
                 db.prepare("DELETE FROM episode_transcript_links WHERE episode_id = ?1"));
    QUILLORA_TRY(auto insert_link,
                 db.prepare("INSERT INTO episode_transcript_links "
                            "(episode_id, position, url, mime_type, language, rel, show_language) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    // Cached results and failures of offers still listed stay, whatever else changed.
    QUILLORA_TRY(auto drop_unlisted,
                 db.prepare("DELETE FROM episode_transcripts WHERE episode_id = ?1 "
                            "AND url NOT IN (SELECT url FROM episode_transcript_links "
                            "WHERE episode_id = ?1)"));
    for (const feed::FeedEpisode& episode : episodes) {
        const auto id = ids.find(episode.publisher_id);
        // A feed episode without a stored row is skipped, not treated as an error.
        if (id == ids.end()) continue;
        // Creates an empty entry for an episode that had no rows, so its offers count as new.
        EpisodeTranscripts& now = current[id->second];
        std::vector<LinkRow> links = offered_links(episode);
        // With a and b stored and a and c offered, both rows are deleted, then a is inserted at
        // position 0 and c at 1. Below, a cached b is dropped while a cached a stays.
        if (links != now.links) {
            if (!now.links.empty()) {
                QUILLORA_CHECK(drop_links.bind(1, id->second));
                QUILLORA_CHECK(drop_links.run());
            }
            int64_t position = 0;
            for (const LinkRow& link : links) {
                QUILLORA_CHECK(insert_link.bind_all(id->second, position++, link.url,
                                                    link.mime_type, link.language, link.rel,
                                                    link.show_language));
                QUILLORA_CHECK(insert_link.run());
            }
            // Has to happen before the check below, which would otherwise still count removed
            // addresses as offered.
            now.links = std::move(links);
        }
        const auto unlisted = [&](const std::string& url) { return !is_offered(now.links, url); };
        // Runs after the link rows are written because the DELETE reads them in its subquery. It
        // is also checked when the links did not change.
        if (std::any_of(now.cached.begin(), now.cached.end(), unlisted)) {
            QUILLORA_CHECK(drop_unlisted.bind(1, id->second));
            QUILLORA_CHECK(drop_unlisted.run());
            // Repeats the DELETE in memory for a later item of the same episode.
            std::erase_if(now.cached, unlisted);
        }
    }
    return base::Ok{};
}

}  // namespace quillora::core::transcripts
