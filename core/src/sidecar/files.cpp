#include "sidecar/files.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "store/query.hpp"

namespace quillora::core::sidecar {
namespace {

// The current UTC time as the timestamp columns store it, and the same time one day ago; stored
// timestamps compare with them as text.
constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now')";
constexpr std::string_view kDayAgo = "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-1 day')";

// " AND {prefix}source = '{source}'" for a table that also holds rows of another source.
std::string source_condition(const CacheTable& cache, std::string_view prefix) {
    if (cache.source.empty()) return {};
    return fmt::format(" AND {}source = '{}'", prefix, cache.source);
}

// The table of the addresses a feed names for one kind of file: per episode, the address and the
// `details` columns after it, in the feed's order (kept in a `position` column when `positioned`;
// otherwise the table holds at most one link per episode).
struct LinkTable {
    std::string_view table;
    std::span<const std::string_view> details;
    bool positioned = false;
    // The downloads of the linked addresses.
    CacheTable cache;
};

constexpr std::string_view kTranscriptLinkDetails[] = {"mime_type", "language", "rel",
                                                       "show_language"};
constexpr LinkTable kTranscriptLinks{"episode_transcript_links", kTranscriptLinkDetails, true,
                                     kTranscriptCache};
constexpr LinkTable kChapterLinks{"episode_chapter_links", {}, false, kChaptersCache};

// The feed's transcript offers in its order, each with the show's language.
std::vector<Link> offered_transcripts(const feed::FeedEpisode& episode) {
    std::vector<Link> links;
    links.reserve(episode.transcripts.size());
    for (const feed::FeedTranscript& transcript : episode.transcripts) {
        links.push_back(Link{
            transcript.url,
            {transcript.mime_type, transcript.language, transcript.rel, episode.show_language}});
    }
    return links;
}

// The feed's chapters address, if it names one.
std::vector<Link> offered_chapters(const feed::FeedEpisode& episode) {
    if (!episode.chapters_url) return {};
    return {Link{*episode.chapters_url, {}}};
}

// Whether `links` are those offered_transcripts and offered_chapters give, compared in place: an
// import of a show whose links stayed, the most common, then makes no list of them per episode.
bool same_transcripts(const std::vector<Link>& links, const feed::FeedEpisode& episode) {
    if (links.size() != episode.transcripts.size()) return false;
    for (std::size_t i = 0; i < links.size(); ++i) {
        const feed::FeedTranscript& transcript = episode.transcripts[i];
        const Link& link = links[i];
        if (link.url != transcript.url || link.details.size() != 4 ||
            link.details[0] != transcript.mime_type || link.details[1] != transcript.language ||
            link.details[2] != transcript.rel || link.details[3] != episode.show_language) {
            return false;
        }
    }
    return true;
}

bool same_chapters(const std::vector<Link>& links, const feed::FeedEpisode& episode) {
    if (!episode.chapters_url) return links.empty();
    return links.size() == 1 && links[0].url == *episode.chapters_url && links[0].details.empty();
}

// What the show's episodes hold now: their links in the feed's order and the addresses of their
// stored downloads. The writer keeps it up to date as it goes, so that it sends only statements
// that change something; the rows end up as if every statement had run for every item.
struct EpisodeFiles {
    std::vector<Link> links;
    std::vector<std::string> stored;
};

// ", {prefix}a, {prefix}b" for the detail columns.
std::string detail_columns(const LinkTable& links, std::string_view prefix) {
    std::string columns;
    for (std::string_view column : links.details)
        columns += fmt::format(", {}{}", prefix, column);
    return columns;
}

// Whether `table` holds fewer rows than the show has episodes (its highest row id bounds how many
// it holds): the show's rows of it are then looked up from the table itself, and otherwise from
// the show's episodes. Most shows offer no transcripts or chapters, and walking a large show's
// every episode to find no links cost a 5,000-episode show's import 25-35 ms under the write
// lock; downloads are made one an opened episode at a time, so their tables are most often far
// smaller than a large show.
base::Result<bool> smaller_than_show(sqlite::Connection& db, std::string_view table,
                                     std::size_t episodes) {
    QUILLORA_TRY(const auto highest,
                 query_first<std::int64_t>(
                     db, fmt::format("SELECT coalesce(max(rowid), 0) FROM {}", table)));
    return highest.value_or(0) < static_cast<std::int64_t>(episodes);
}

// Reads the show's stored links of one kind into `found` by episode id, each episode's into
// `links_of(found[id])`; the show has `episodes` episodes.
template <typename Found, typename LinksOf>
base::Status read_show_links(sqlite::Connection& db, const LinkTable& links,
                             std::string_view subscription_id, std::size_t episodes, Found& found,
                             LinksOf links_of) {
    found.reserve(episodes);
    QUILLORA_TRY(const bool from_table, smaller_than_show(db, links.table, episodes));
    // An episode's several links are read in their order without sorting the show's rows: the
    // read walks the show's episodes, or the table's rows in the order they were added, and
    // finds each one's links together in order. Should the rows come otherwise (an episode's
    // links apart, or out of order), they are read again sorted; sorting them always cost as much
    // as reading them.
    const auto read_links = [&](bool sorted) -> base::Result<bool> {
        found.clear();
        bool in_order = true;
        // The episode of the row before, and its links.
        const std::string* last_id = nullptr;
        std::vector<Link>* last_links = nullptr;
        std::int64_t last_position = 0;
        QUILLORA_CHECK(for_each_row(
            db,
            fmt::format("SELECT l.episode_id, {}, l.url{} FROM {} l {} episodes e "
                        "ON e.id = l.episode_id WHERE e.subscription_id = ?1{}",
                        links.positioned ? "l.position" : "0", detail_columns(links, "l."),
                        links.table, from_table ? "CROSS JOIN" : "JOIN",
                        sorted && links.positioned ? " ORDER BY l.episode_id, l.position" : ""),
            [&](const sqlite::Statement& row) -> base::Status {
                QUILLORA_TRY(auto id, row.get<std::string_view>(0));
                QUILLORA_TRY(const std::int64_t position, row.get<std::int64_t>(1));
                Link link;
                QUILLORA_TRY(link.url, row.get<std::string>(2));
                link.details.reserve(links.details.size());
                for (int column = 0; column < static_cast<int>(links.details.size()); ++column) {
                    QUILLORA_TRY(auto value, row.get<std::optional<std::string>>(column + 3));
                    link.details.push_back(std::move(value));
                }
                if (last_id == nullptr || *last_id != id) {
                    const auto [entry, added] = found.try_emplace(std::string(id));
                    in_order = in_order && added;
                    last_id = &entry->first;
                    last_links = &links_of(entry->second);
                } else {
                    in_order = in_order && position > last_position;
                }
                last_position = position;
                last_links->push_back(std::move(link));
                return base::Ok{};
            },
            subscription_id));
        return in_order;
    };
    QUILLORA_TRY(const bool in_order, read_links(false));
    if (!in_order) QUILLORA_CHECK(read_links(true));
    return base::Ok{};
}

// The show's stored links of one kind (`links_as_read`, or else read now) and its downloads; the
// show has `episodes` episodes.
base::Result<std::unordered_map<std::string, EpisodeFiles>> read_show_files(
    sqlite::Connection& db, const LinkTable& links, std::string_view subscription_id,
    std::size_t episodes, std::unordered_map<std::string, std::vector<Link>>* links_as_read) {
    std::unordered_map<std::string, EpisodeFiles> files;
    if (links_as_read == nullptr) {
        QUILLORA_CHECK(read_show_links(
            db, links, subscription_id, episodes, files,
            [](EpisodeFiles& episode) -> std::vector<Link>& { return episode.links; }));
    } else {
        files.reserve(links_as_read->size());
        for (auto& [id, episode_links] : *links_as_read)
            files[id].links = std::move(episode_links);
    }
    const CacheTable& cache = links.cache;
    QUILLORA_TRY(const bool from_table, smaller_than_show(db, cache.table, episodes));
    QUILLORA_CHECK(for_each_row(
        db,
        fmt::format("SELECT c.episode_id, c.{} FROM {} c {} episodes e ON e.id = c.episode_id "
                    "WHERE e.subscription_id = ?1{}",
                    cache.origin, cache.table, from_table ? "CROSS JOIN" : "JOIN",
                    source_condition(cache, "c.")),
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            QUILLORA_TRY(auto url, row.get<std::string>(1));
            files[id].stored.push_back(std::move(url));
            return base::Ok{};
        },
        subscription_id));
    return files;
}

bool is_linked(const std::vector<Link>& links, const std::string& url) {
    return std::any_of(links.begin(), links.end(),
                       [&](const Link& link) { return link.url == url; });
}

// Link rows written by one statement: a first import adds two for every episode, and one
// statement per row would cost several times the rows' own writing.
constexpr std::size_t kLinkRowsPerInsert = 64;

// The most detail columns a link table has.
constexpr std::size_t kMostDetails = std::size(kTranscriptLinkDetails);

// One link row to add: the episode, its position, the address and the detail columns' values
// (none for NULL), all read where they are held until the rows are written.
struct LinkRow {
    const std::string* episode_id = nullptr;
    std::int64_t position = 0;
    std::string_view url;
    std::array<std::optional<std::string_view>, kMostDetails> details{};
};

// Gathers the link rows to add and writes them a statement of many rows at a time.
class LinkInserter {
  public:
    LinkInserter(sqlite::Connection& db, const LinkTable& links) : db_(db), links_(links) {}

    void add(const std::string& episode_id, std::int64_t position, const Link& link) {
        LinkRow row{&episode_id, position, link.url, {}};
        for (std::size_t i = 0; i < link.details.size() && i < kMostDetails; ++i) {
            if (link.details[i]) row.details[i] = *link.details[i];
        }
        rows_.push_back(row);
    }

    void add(const LinkRow& row) { rows_.push_back(row); }

    // Writes the gathered rows. Runs before any statement that reads or deletes link rows, so
    // that those see every row added before them.
    base::Status flush() {
        // In the order of the table's key: each row then lands beside the one before it in the
        // key's index, instead of anywhere in it.
        std::sort(rows_.begin(), rows_.end(), [](const LinkRow& a, const LinkRow& b) {
            if (const int order = a.episode_id->compare(*b.episode_id)) return order < 0;
            return a.position < b.position;
        });
        std::size_t done = 0;
        while (done < rows_.size()) {
            const std::size_t count = std::min(kLinkRowsPerInsert, rows_.size() - done);
            QUILLORA_TRY(auto* insert, statement_for(count));
            int index = 1;
            for (std::size_t r = done; r < done + count; ++r) {
                const LinkRow& row = rows_[r];
                // The rows' texts stay as they are until the run ends.
                QUILLORA_CHECK(insert->bind_in_place(index++, *row.episode_id));
                if (links_.positioned) QUILLORA_CHECK(insert->bind(index++, row.position));
                QUILLORA_CHECK(insert->bind_in_place(index++, row.url));
                for (std::size_t d = 0; d < links_.details.size(); ++d) {
                    const auto& detail = row.details[d];
                    if (detail) {
                        QUILLORA_CHECK(insert->bind_in_place(index++, *detail));
                    } else {
                        QUILLORA_CHECK(insert->bind(index++, nullptr));
                    }
                }
            }
            QUILLORA_CHECK(insert->run());
            done += count;
        }
        rows_.clear();
        return base::Ok{};
    }

  private:
    // The statement that adds `count` rows, prepared once per count.
    base::Result<sqlite::Statement*> statement_for(std::size_t count) {
        auto& held = count == kLinkRowsPerInsert ? full_ : partial_;
        if (held && held->first == count) return &held->second;
        // The episode, the position where the table keeps one, the address, then the details.
        const std::size_t columns = (links_.positioned ? 3 : 2) + links_.details.size();
        std::string values;
        int parameter = 1;
        for (std::size_t row = 0; row < count; ++row) {
            values += row == 0 ? "(" : ", (";
            for (std::size_t column = 0; column < columns; ++column)
                values += fmt::format("{}?{}", column == 0 ? "" : ", ", parameter++);
            values += ')';
        }
        QUILLORA_TRY(auto statement,
                     db_.prepare(fmt::format("INSERT INTO {} (episode_id{}, url{}) VALUES {}",
                                             links_.table, links_.positioned ? ", position" : "",
                                             detail_columns(links_, ""), values)));
        held.emplace(count, std::move(statement));
        return &held->second;
    }

    sqlite::Connection& db_;
    const LinkTable& links_;
    std::vector<LinkRow> rows_;
    std::optional<std::pair<std::size_t, sqlite::Statement>> full_;
    std::optional<std::pair<std::size_t, sqlite::Statement>> partial_;
};

// The rows of offered_transcripts and offered_chapters, read from the item itself.
void add_transcript_rows(LinkInserter& inserter, const std::string& episode_id,
                         const feed::FeedEpisode& episode) {
    for (std::size_t position = 0; position < episode.transcripts.size(); ++position) {
        const feed::FeedTranscript& transcript = episode.transcripts[position];
        LinkRow row{&episode_id, static_cast<std::int64_t>(position), transcript.url, {}};
        row.details[0] = transcript.mime_type;
        if (transcript.language) row.details[1] = *transcript.language;
        if (transcript.rel) row.details[2] = *transcript.rel;
        if (episode.show_language) row.details[3] = *episode.show_language;
        inserter.add(row);
    }
}

void add_chapter_rows(LinkInserter& inserter, const std::string& episode_id,
                      const feed::FeedEpisode& episode) {
    if (episode.chapters_url) inserter.add(LinkRow{&episode_id, 0, *episode.chapters_url, {}});
}

// How a kind of link is offered by an item, whether stored links are those, and the rows that
// store an item's links.
struct Offers {
    std::vector<Link> (*offered)(const feed::FeedEpisode& episode);
    bool (*same)(const std::vector<Link>& links, const feed::FeedEpisode& episode);
    void (*add_rows)(LinkInserter& inserter, const std::string& episode_id,
                     const feed::FeedEpisode& episode);
};
constexpr Offers kTranscriptOffers{offered_transcripts, same_transcripts, add_transcript_rows};
constexpr Offers kChapterOffers{offered_chapters, same_chapters, add_chapter_rows};

// store_kind_links for a show whose every episode row this import made: none has links or
// downloads, so the rows are written straight from the items, each episode those of the last
// item that names it (the one the walk of store_kind_links leaves in place).
base::Status store_new_links(sqlite::Connection& db, const LinkTable& links,
                             const std::unordered_map<std::string, std::string>& ids,
                             const std::vector<feed::FeedEpisode>& episodes, const Offers& offers) {
    LinkInserter insert_links(db, links);
    // As many episodes as items: no item names an episode another names.
    const bool repeats = ids.size() != episodes.size();
    std::unordered_set<std::string_view> taken;
    for (auto item = episodes.rbegin(); item != episodes.rend(); ++item) {
        const auto id = ids.find(item->publisher_id);
        if (id == ids.end()) continue;
        if (repeats && !taken.insert(item->publisher_id).second) continue;
        offers.add_rows(insert_links, id->second, *item);
    }
    return insert_links.flush();
}

// store_links for one kind of file; `ids` maps the show's publisher ids to episode ids.
base::Status store_kind_links(sqlite::Connection& db, const LinkTable& links,
                              std::string_view subscription_id,
                              const std::unordered_map<std::string, std::string>& ids,
                              const std::vector<feed::FeedEpisode>& episodes, bool rows_are_new,
                              const Offers& offers,
                              std::unordered_map<std::string, std::vector<Link>>* links_as_read) {
    if (rows_are_new) return store_new_links(db, links, ids, episodes, offers);
    QUILLORA_TRY(auto current,
                 read_show_files(db, links, subscription_id, ids.size(), links_as_read));
    const EpisodeFiles none;
    QUILLORA_TRY(auto drop_links,
                 db.prepare(fmt::format("DELETE FROM {} WHERE episode_id = ?1", links.table)));
    LinkInserter insert_links(db, links);
    // Stored downloads and failures of addresses still linked stay, whatever else changed.
    const CacheTable& cache = links.cache;
    QUILLORA_TRY(auto drop_unlinked,
                 db.prepare(fmt::format("DELETE FROM {0} WHERE episode_id = ?1{1} AND {2} NOT IN "
                                        "(SELECT url FROM {3} WHERE episode_id = ?1)",
                                        cache.table, source_condition(cache, ""), cache.origin,
                                        links.table)));
    for (const feed::FeedEpisode& episode : episodes) {
        const auto id = ids.find(episode.publisher_id);
        if (id == ids.end()) continue;
        // An episode without links or downloads is given an entry only once the feed offers some.
        auto found = current.find(id->second);
        if (found == current.end()) {
            if (offers.same(none.links, episode)) continue;
            found = current.try_emplace(id->second).first;
        }
        EpisodeFiles& now = found->second;
        if (!offers.same(now.links, episode)) {
            // Gathered rows point into link lists: one is replaced only once its rows are written.
            if (!now.links.empty()) {
                QUILLORA_CHECK(insert_links.flush());
                QUILLORA_CHECK(drop_links.bind(1, id->second));
                QUILLORA_CHECK(drop_links.run());
            }
            now.links = offers.offered(episode);
            for (std::size_t position = 0; position < now.links.size(); ++position) {
                insert_links.add(id->second, static_cast<std::int64_t>(position),
                                 now.links[position]);
            }
        }
        const auto unlinked = [&](const std::string& url) { return !is_linked(now.links, url); };
        if (std::any_of(now.stored.begin(), now.stored.end(), unlinked)) {
            QUILLORA_CHECK(insert_links.flush());
            QUILLORA_CHECK(drop_unlinked.bind(1, id->second));
            QUILLORA_CHECK(drop_unlinked.run());
            std::erase_if(now.stored, unlinked);
        }
    }
    return insert_links.flush();
}

}  // namespace

base::Result<std::optional<CachedFile>> cached_file(sqlite::Connection& db, const CacheTable& cache,
                                                    std::string_view episode_id,
                                                    std::string_view url) {
    QUILLORA_TRY(auto statement,
                 db.prepare(fmt::format("SELECT {}, {} > {} FROM {} WHERE episode_id = ?1 "
                                        "AND {} = ?2{}",
                                        cache.json, cache.stamp, kDayAgo, cache.table, cache.origin,
                                        source_condition(cache, ""))));
    QUILLORA_CHECK(statement.bind_all(episode_id, url));
    QUILLORA_TRY(const bool found, statement.step());
    if (!found) return std::optional<CachedFile>();
    CachedFile file;
    QUILLORA_TRY(file.json, statement.get<std::optional<std::string>>(0));
    QUILLORA_TRY(file.recent, statement.get<bool>(1));
    return std::optional(std::move(file));
}

base::Status record_download(sqlite::Connection& db, const CacheTable& cache,
                             std::string_view episode_id, std::string_view url,
                             const std::optional<std::string>& json,
                             const std::optional<std::string>& error) {
    // With a source column the row of that source is the one to replace; otherwise the address.
    const bool sourced = !cache.source.empty();
    return db.execute(
        fmt::format("INSERT INTO {0} (episode_id, {1}{2}, {3}, error) "
                    "SELECT ?1, {4}?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM episodes WHERE id = ?1) "
                    "ON CONFLICT (episode_id, {5}) DO UPDATE SET {2} = excluded.{2}, "
                    "{3} = excluded.{3}, error = excluded.error, {6} = {7}",
                    cache.table, sourced ? "source, " : "", cache.origin, cache.json,
                    sourced ? fmt::format("'{}', ", cache.source) : "",
                    sourced ? "source" : cache.origin, cache.stamp, kNow),
        episode_id, url, json, error);
}

base::Result<StoredLinks> read_stored_links(sqlite::Connection& db,
                                            std::string_view subscription_id,
                                            std::size_t episodes) {
    StoredLinks links;
    const auto as_they_are = [](std::vector<Link>& episode) -> std::vector<Link>& {
        return episode;
    };
    QUILLORA_CHECK(
        read_show_links(db, kChapterLinks, subscription_id, episodes, links.chapters, as_they_are));
    QUILLORA_CHECK(read_show_links(db, kTranscriptLinks, subscription_id, episodes,
                                   links.transcripts, as_they_are));
    return links;
}

base::Status store_links(sqlite::Connection& db, std::string_view subscription_id,
                         const std::vector<feed::FeedEpisode>& episodes, bool rows_are_new,
                         const std::unordered_map<std::string, std::string>& ids,
                         StoredLinks* links_as_read) {
    QUILLORA_CHECK(store_kind_links(db, kChapterLinks, subscription_id, ids, episodes, rows_are_new,
                                    kChapterOffers,
                                    links_as_read ? &links_as_read->chapters : nullptr));
    return store_kind_links(db, kTranscriptLinks, subscription_id, ids, episodes, rows_are_new,
                            kTranscriptOffers,
                            links_as_read ? &links_as_read->transcripts : nullptr);
}

}  // namespace quillora::core::sidecar
