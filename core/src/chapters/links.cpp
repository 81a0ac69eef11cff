/*
 * Brings the stored chapters links of a show's episodes into line with the given feed items, and
 * drops cached feed chapters that came from a different address. The present rows are first read
 * into a map by episode id; each item is then compared with its entry there. The map follows the
 * statements as they run, so a later item for the same episode sees what an earlier one left.
 */
#include <unordered_map>

#include "quillora/core/chapters/chapters.hpp"
#include "quillora/core/store/store.hpp"
#include "store/access.hpp"
#include "store/query.hpp"
#include "store/show_episodes.hpp"

namespace quillora::core::chapters {
namespace {

// What the show's episodes hold now: their chapters link and the origin of their cached feed
// chapters. The writer keeps it up to date as it goes, so that it sends only statements that
// change something; the rows end up as if every statement had run for every item.
struct EpisodeChapters {
    std::optional<std::string> link;
    // Empty when the episode has no chapters with source 'feed'. Those of other sources are
    // neither read nor deleted here.
    std::optional<std::string> feed_origin;
};

// Two queries fill one map, so an episode with only a link or only feed chapters gets an entry
// whose other field is empty.
Result<std::unordered_map<std::string, EpisodeChapters>> read_show_chapters(
    sqlite::Connection& db, std::string_view subscription_id) {
    std::unordered_map<std::string, EpisodeChapters> chapters;
    QUILLORA_CHECK(for_each_row(
        db,
        "SELECT l.episode_id, l.url FROM episode_chapter_links l "
        "JOIN episodes e ON e.id = l.episode_id WHERE e.subscription_id = ?1",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            QUILLORA_TRY(chapters[id].link, row.get<std::string>(1));
            return base::Ok{};
        },
        subscription_id));
    QUILLORA_CHECK(for_each_row(
        db,
        "SELECT c.episode_id, c.origin FROM episode_chapters c "
        "JOIN episodes e ON e.id = c.episode_id "
        "WHERE e.subscription_id = ?1 AND c.source = 'feed'",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            QUILLORA_TRY(chapters[id].feed_origin, row.get<std::string>(1));
            return base::Ok{};
        },
        subscription_id));
    return chapters;
}

}  // namespace

base::Status store_chapter_link(Store& store, std::string_view subscription_id,
                                const std::vector<feed::FeedEpisode>& episodes) {
    auto& db = store_connection(store);
    QUILLORA_TRY(auto ids, episode_ids_by_publisher(db, subscription_id));
    QUILLORA_TRY(auto current, read_show_chapters(db, subscription_id));
    // IS NOT treats null as an ordinary value. With a null address bound, `url != ?2` would be
    // null for all rows and delete nothing, whereas this deletes them.
    QUILLORA_TRY(auto drop_other_links,
                 db.prepare("DELETE FROM episode_chapter_links WHERE episode_id = ?1 "
                            "AND url IS NOT ?2"));
    QUILLORA_TRY(auto drop_other_chapters,
                 db.prepare("DELETE FROM episode_chapters WHERE episode_id = ?1 "
                            "AND source = 'feed' AND origin IS NOT ?2"));
    QUILLORA_TRY(auto insert_link,
                 db.prepare("INSERT OR IGNORE INTO episode_chapter_links (episode_id, url) "
                            "VALUES (?1, ?2)"));
    // If two items lead to the same episode, the address of the later one stays.
    for (const feed::FeedEpisode& episode : episodes) {
        const auto id = ids.find(episode.publisher_id);
        // The item has no stored episode to attach a link to.
        if (id == ids.end()) continue;
        // Creates an empty entry if the episode had no rows. It must be a reference, or the
        // updates below would not reach the map.
        EpisodeChapters& now = current[id->second];
        const std::optional<std::string>& url = episode.chapters_url;
        // Without a chapters address every link of the episode and its feed chapters go.
        if (now.link && now.link != url) {
            QUILLORA_CHECK(drop_other_links.bind_all(id->second, url));
            QUILLORA_CHECK(drop_other_links.run());
            now.link.reset();
        }
        // Chapters whose origin equals the new address stay cached, even if the link row had to be
        // replaced.
        if (now.feed_origin && now.feed_origin != url) {
            QUILLORA_CHECK(drop_other_chapters.bind_all(id->second, url));
            QUILLORA_CHECK(drop_other_chapters.run());
            now.feed_origin.reset();
        }
        // The link is empty either because there was no row or because the old one was just
        // deleted, so this has to follow the deletion. A change from address A to B thus removes A
        // and then inserts B.
        if (url && !now.link) {
            QUILLORA_CHECK(insert_link.bind_all(id->second, *url));
            QUILLORA_CHECK(insert_link.run());
            now.link = url;
        }
    }
    return base::Ok{};
}

}  // namespace quillora::core::chapters
