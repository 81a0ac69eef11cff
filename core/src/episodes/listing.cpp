// The listings of the window: the same rows as the full listings, without the notes.

#include <algorithm>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "episodes/episode_row.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/base/permute.hpp"
#include "quillora/core/store/store.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

template <typename... Params>
Result<std::vector<EpisodeListing>> list_rows(sqlite::Connection& db, const std::string& sql,
                                              const Params&... params) {
    std::vector<EpisodeListing> listed;
    episodes::ArtworkChooser artwork;
    QUILLORA_CHECK(for_each_row(
        db, sql,
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(const auto candidates, episodes::artwork_candidates(row, 0));
            QUILLORA_TRY(auto episode, episodes::listing_row(row, 0, artwork.choose(candidates)));
            listed.push_back(std::move(episode));
            return Ok{};
        },
        params...));
    return listed;
}

// While the whole listing is read, the file is read through a memory map: one row fills most of
// a page (its notes sit beside it), so the listing touches every page of the episodes, and
// copying each through a read call, and through the page cache, costs several times the reading
// of its few columns. The pages a connection has mapped count as the process's own memory for as
// long as it keeps them, and the episodes' pages are several times the listing they give: the
// listing is read a page of rows at a time (kRowsPerMappedRead), each with a map of its own that
// goes when the page is read.
class MappedWhileReading {
  public:
    explicit MappedWhileReading(sqlite::Connection& db) : db_(db) {
        (void)db_.execute_batch("PRAGMA mmap_size = 4294967296");
    }
    ~MappedWhileReading() { (void)db_.execute_batch("PRAGMA mmap_size = 0"); }
    MappedWhileReading(const MappedWhileReading&) = delete;
    MappedWhileReading& operator=(const MappedWhileReading&) = delete;

  private:
    sqlite::Connection& db_;
};

// Rows of the whole listing read under one memory map: a few megabytes of the file.
constexpr std::int64_t kRowsPerMappedRead = 2048;
// The most rows of the artwork cache that the whole listing holds while it reads, about a
// megabyte: the covers of thousands of shows.
constexpr std::int64_t kArtworkCacheHeld = 4096;

// A show as the rows of its episodes name it: its title and the cover of an episode without
// artwork of its own (the show's cached artwork, when its file is usable), made once for all of
// them.
struct ListedShow {
    std::string title;
    SharedPath cover;
};

// Looks texts up by view, so that a row's show is found without copying its id.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
        return std::hash<std::string_view>{}(text);
    }
};

// Puts the listing in its order: newest first, undated last, and of two published at the same
// time the later stored first; dates compare as SQLite compares text. The records are large, so
// their places are sorted and each is moved about once, in place: a second list of them would
// hold tens of megabytes more at tens of thousands of episodes.
void put_in_listing_order(std::vector<EpisodeListing>& read) {
    struct Place {
        std::string_view published_at;
        bool dated;
        std::int64_t store_row;
        std::size_t index;
    };
    std::vector<Place> places;
    places.reserve(read.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        const auto& published_at = read[i].published_at;
        places.push_back({published_at ? std::string_view(*published_at) : std::string_view(),
                          published_at.has_value(), read[i].store_row, i});
    }
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        if (a.dated != b.dated) return a.dated;
        if (const int order = a.published_at.compare(b.published_at); order != 0) return order > 0;
        return a.store_row > b.store_row;
    });
    // The record for place i is read[places[i].index].
    std::vector<std::size_t> from(places.size());
    for (std::size_t i = 0; i < places.size(); ++i)
        from[i] = places[i].index;
    places.clear();
    places.shrink_to_fit();
    base::move_to_places(read, std::move(from));
}

}  // namespace

// The rows are those of select_listing ordered by date; each_episode_listing reads them.
Result<std::vector<EpisodeListing>> Store::episode_listing() {
    std::vector<EpisodeListing> listed;
    QUILLORA_TRY(const auto count,
                 query_first<std::int64_t>(connection_, "SELECT count(*) FROM episodes"));
    listed.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count.value_or(0), 0)));
    QUILLORA_CHECK(each_episode_listing([&](EpisodeListing&& episode) -> Status {
        listed.push_back(std::move(episode));
        return Ok{};
    }));
    put_in_listing_order(listed);
    return listed;
}

// The episodes are read in the order they are stored, and what each row takes from the shows,
// the positions, the queue and the saved episodes is looked up in those small tables read
// first, all in one read transaction: walking the date index and looking up each row in five
// other tables costs far more, at tens of thousands of episodes, than the reading of the rows
// itself.
Status Store::each_episode_listing(
    const std::function<Status(EpisodeListing&&)>& take,
    const std::function<void(std::string_view show_id, std::size_t episodes)>& expect) {
    QUILLORA_TRY(auto snapshot,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Deferred));
    std::unordered_map<std::string, ListedShow, TextHash, std::equal_to<>> shows;
    episodes::ArtworkChooser artwork;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT s.id, s.title, (SELECT path FROM artwork_cache WHERE url = s.artwork_url) "
        "FROM subscriptions s",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ListedShow& show = shows[std::move(id)];
            QUILLORA_TRY(show.title, row.get<std::string>(1));
            QUILLORA_TRY(auto cached, row.get<std::optional<std::string>>(2));
            show.cover = artwork.choose({std::nullopt, std::move(cached)});
            return Ok{};
        }));
    std::unordered_map<std::string, std::int64_t> positions;
    QUILLORA_CHECK(
        for_each_row(connection_, "SELECT episode_id, position_ms FROM playback_checkpoints",
                     [&](const sqlite::Statement& row) -> Status {
                         QUILLORA_TRY(auto id, row.get<std::string>(0));
                         QUILLORA_TRY(positions[std::move(id)], row.get<std::int64_t>(1));
                         return Ok{};
                     }));
    const auto ids_of = [this](std::string_view sql) -> Result<std::unordered_set<std::string>> {
        std::unordered_set<std::string> ids;
        QUILLORA_CHECK(for_each_row(connection_, sql, [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ids.insert(std::move(id));
            return Ok{};
        }));
        return ids;
    };
    QUILLORA_TRY(const auto queued, ids_of("SELECT episode_id FROM queue_entries"));
    QUILLORA_TRY(const auto saved, ids_of("SELECT episode_id FROM saved_episodes"));
    if (expect) {
        // Only the episodes of a listed show are read below.
        QUILLORA_CHECK(for_each_row(
            connection_, "SELECT subscription_id, count(*) FROM episodes GROUP BY subscription_id",
            [&](const sqlite::Statement& row) -> Status {
                QUILLORA_TRY(auto show_id, row.get<std::string_view>(0));
                QUILLORA_TRY(const std::int64_t count, row.get<std::int64_t>(1));
                if (shows.contains(show_id))
                    expect(show_id, static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
                return Ok{};
            }));
    }

    // The cached files of the episodes' own artwork: a library caches the covers of its shows
    // and of few episodes, and finding each row's address among those held here costs a small
    // part of a look-up in the cache's index. A cache of many episodes' images is looked up
    // row by row instead, so that the read never holds a copy of it.
    QUILLORA_TRY(const auto cached_count,
                 query_first<std::int64_t>(connection_, "SELECT count(*) FROM artwork_cache"));
    const bool cache_held = cached_count.value_or(0) <= kArtworkCacheHeld;
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> cached_files;
    if (cache_held) {
        QUILLORA_CHECK(for_each_row(connection_, "SELECT url, path FROM artwork_cache",
                                    [&](const sqlite::Statement& row) -> Status {
                                        QUILLORA_TRY(auto url, row.get<std::string>(0));
                                        QUILLORA_TRY(cached_files[std::move(url)],
                                                     row.get<std::string>(1));
                                        return Ok{};
                                    }));
    }

    // The columns of select_listing; those the small tables give are filled in below, and with
    // the cache held, column 12 is the artwork's address, whose file is found here.
    QUILLORA_TRY(auto page,
                 connection_.prepare(std::string("SELECT e.id, e.subscription_id, '', e.title, "
                                                 "e.enclosure_url, "
                                                 "COALESCE(e.measured_duration_ms, e.duration_ms), "
                                                 "e.published_at, '', 0, e.played, 0, 0, ") +
                                     (cache_held ? "e.artwork_url"
                                                 : "(SELECT path FROM artwork_cache WHERE url = "
                                                   "e.artwork_url)") +
                                     ", NULL, e.summary, e.current, e.rowid FROM episodes e "
                                     "WHERE e.rowid > ?1 ORDER BY e.rowid LIMIT ?2"));
    // The row ids of the pages read so far end at `after`.
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    for (std::int64_t read = kRowsPerMappedRead; read == kRowsPerMappedRead;) {
        read = 0;
        const MappedWhileReading mapped(connection_);
        page.reset();
        QUILLORA_CHECK(page.bind_all(after, kRowsPerMappedRead));
        while (true) {
            QUILLORA_TRY(const bool row_read, page.step());
            if (!row_read) break;
            const sqlite::Statement& row = page;
            ++read;
            QUILLORA_TRY(after, row.get<std::int64_t>(16));
            QUILLORA_TRY(auto show_id, row.get<std::string_view>(1));
            const auto show = shows.find(show_id);
            // An episode without its show is not listed, as the join of the shows leaves it out.
            if (show == shows.end()) continue;
            // The episode's own artwork when its file is usable, else its show's cover.
            QUILLORA_TRY(auto own, row.get<std::optional<std::string_view>>(12));
            if (own && cache_held) {
                const auto file = cached_files.find(*own);
                own = file == cached_files.end() ? std::nullopt
                                                 : std::optional<std::string_view>(file->second);
            }
            SharedPath cover;
            if (own) cover = artwork.choose({std::string(*own), std::nullopt});
            if (!cover) cover = show->second.cover;
            QUILLORA_TRY(auto episode, episodes::listing_row(row, 0, std::move(cover)));
            episode.show_title = show->second.title;
            if (const auto position = positions.find(episode.id); position != positions.end())
                episode.position_ms = position->second;
            episode.queued = queued.contains(episode.id);
            episode.saved = saved.contains(episode.id);
            QUILLORA_CHECK(take(std::move(episode)));
        }
        // The statement lets go of its last mapped page before the map goes.
        page.reset();
    }
    return snapshot.commit();
}

Result<std::vector<EpisodeListing>> Store::episode_listing_of(const std::vector<std::string>& ids) {
    static const base::NeverDestroyed<std::string> sql(
        episodes::select_listing("WHERE e.id IN (SELECT value FROM json_each(?1)) "
                                 "ORDER BY e.published_at DESC, e.rowid DESC"));
    if (ids.empty()) return std::vector<EpisodeListing>();
    return list_rows(connection_, *sql, nlohmann::json(ids).dump());
}

// A show's listing touches a page of the file for each of its episodes, as the whole listing does:
// it is read through a memory map too, which goes once the statement has let go of its pages
// (list_rows ends it). The window reads the listing of every show a group of imports changed.
Result<std::vector<EpisodeListing>> Store::show_episode_listing(std::string_view subscription_id) {
    static const base::NeverDestroyed<std::string> sql(episodes::select_listing(
        "WHERE e.subscription_id = ?1 ORDER BY e.published_at DESC, e.rowid DESC"));
    const MappedWhileReading mapped(connection_);
    return list_rows(connection_, *sql, subscription_id);
}

Result<std::vector<std::string>> Store::show_episode_ids(std::string_view subscription_id) {
    std::vector<std::string> ids;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT id FROM episodes WHERE subscription_id = ?1 "
        "ORDER BY published_at DESC, rowid DESC",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ids.push_back(std::move(id));
            return Ok{};
        },
        subscription_id));
    return ids;
}

Result<std::vector<EpisodeListing>> Store::continue_listening_listing(std::size_t limit) {
    static const base::NeverDestroyed<std::string> sql(
        episodes::select_listing("WHERE p.position_ms > 0 AND e.played = 0 AND e.current = 1 "
                                 "ORDER BY p.updated_at DESC, e.rowid DESC LIMIT ?1",
                                 episodes::Positions::Required));
    const auto bound =
        static_cast<int64_t>(std::min<std::size_t>(limit, std::numeric_limits<int64_t>::max()));
    return list_rows(connection_, *sql, bound);
}

Result<std::vector<std::string>> Store::saved_episode_ids() {
    std::vector<std::string> ids;
    QUILLORA_CHECK(for_each_row(
        connection_,
        "SELECT sv.episode_id FROM saved_episodes sv JOIN episodes e ON e.id = sv.episode_id "
        "JOIN subscriptions s ON s.id = e.subscription_id "
        "ORDER BY sv.saved_at DESC, sv.rowid DESC",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ids.push_back(std::move(id));
            return Ok{};
        }));
    return ids;
}

}  // namespace quillora::core
