#include <array>
#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include "library_search/search_index.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/feed/summary.hpp"
#include "sidecar/files.hpp"
#include "sqlite/unsynced_commits.hpp"
#include "store/query.hpp"

namespace quillora::core {
namespace {

using sqlite::Connection;

Result<std::optional<std::string>> checked_image_url(const std::optional<std::string>& url) {
    if (!url) return std::optional<std::string>();
    QUILLORA_TRY(auto checked, feed::http_url(*url));
    return std::optional<std::string>(std::move(checked));
}

// The item that stays current on a first import: the greatest publication text (no time counts
// as the empty text), the later one in the document among equals.
std::size_t newest_item(const std::vector<feed::FeedEpisode>& items) {
    std::size_t newest = 0;
    std::string_view newest_time;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& published = items[i].published_at;
        const std::string_view time = published ? std::string_view(*published) : std::string_view();
        if (time >= newest_time) {
            newest = i;
            newest_time = time;
        }
    }
    return newest;
}

// The show row the document lands on and the identities it carries.
struct ShowTarget {
    std::string feed_url;  // the stored address when a show holds the identity
    bool is_new = false;
    std::optional<std::string> sync_id;  // written for a new row, kept by an existing one
};

Result<ShowTarget> resolve_show(Connection& db, std::string address, const std::string& key) {
    ShowTarget target;
    QUILLORA_TRY(auto identity_address,
                 query_text(db, "SELECT feed_url FROM subscriptions WHERE sync_id = ?1", key));
    target.feed_url = identity_address ? std::move(*identity_address) : std::move(address);

    QUILLORA_TRY(auto identity_row,
                 query_text(db, "SELECT id FROM subscriptions WHERE sync_id = ?1", key));
    QUILLORA_TRY(auto query,
                 db.prepare("SELECT id, sync_id FROM subscriptions WHERE feed_url = ?1"));
    QUILLORA_CHECK(query.bind(1, target.feed_url));
    QUILLORA_TRY(bool has_address_row, query.step());
    target.is_new = !has_address_row;
    std::optional<std::string> address_id;
    std::optional<std::string> address_sync_id;
    if (has_address_row) {
        QUILLORA_TRY(address_id, query.get<std::optional<std::string>>(0));
        QUILLORA_TRY(address_sync_id, query.get<std::optional<std::string>>(1));
    }
    if (address_sync_id) {
        target.sync_id = address_sync_id;
    } else if (!identity_row || identity_row == address_id) {
        target.sync_id = key;
    }
    return target;
}

// An episode of the show as the import finds it: its row and the feed-given values it holds, so
// that an update writes only what changed.
struct KnownEpisode {
    std::int64_t rowid = 0;
    std::string id;
    std::string title;
    std::string enclosure_url;
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> published_at;
    std::string show_notes;
    std::optional<std::string> artwork_url;
    // Whether the row holds its identity. A row without one, and a row this import added (for an
    // item the feed lists twice), takes the full update, which may give it one; of such a row
    // only the notes are kept up to date here.
    bool has_sync_id = false;
    bool added = false;
};

// The show's episodes by publisher id.
Result<std::unordered_map<std::string, KnownEpisode>> known_episodes(
    Connection& db, const std::string& subscription_id) {
    std::unordered_map<std::string, KnownEpisode> known;
    QUILLORA_CHECK(for_each_row(
        db,
        "SELECT publisher_id, rowid, id, title, enclosure_url, duration_ms, published_at, "
        "show_notes, artwork_url, sync_id IS NOT NULL FROM episodes WHERE subscription_id = ?1",
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto publisher_id, row.get<std::string>(0));
            KnownEpisode episode;
            QUILLORA_TRY(episode.rowid, row.get<std::int64_t>(1));
            QUILLORA_TRY(episode.id, row.get<std::string>(2));
            QUILLORA_TRY(episode.title, row.get<std::string>(3));
            QUILLORA_TRY(episode.enclosure_url, row.get<std::string>(4));
            QUILLORA_TRY(episode.duration_ms, row.get<std::optional<std::int64_t>>(5));
            QUILLORA_TRY(episode.published_at, row.get<std::optional<std::string>>(6));
            QUILLORA_TRY(episode.show_notes, row.get<std::string>(7));
            QUILLORA_TRY(episode.artwork_url, row.get<std::optional<std::string>>(8));
            QUILLORA_TRY(episode.has_sync_id, row.get<bool>(9));
            known.insert_or_assign(std::move(publisher_id), std::move(episode));
            return Ok{};
        },
        subscription_id));
    return known;
}

// Counts a write of the show's episode rows as an import reads them (known_episodes: which rows
// the show has, their ids and identities, their feed-given values; and their links, which only
// imports write): every transaction that writes them counts once, so that an import that read
// them before it took the write lock can tell under it that no other connection wrote them since.
// A person's writes (played, the queue, positions) and the sync pass's leave these values alone
// and count nothing.
constexpr std::string_view kCountRowsWrite =
    "UPDATE feed_refresh_state SET rows_version = rows_version + 1 WHERE subscription_id = ?1";

Result<std::optional<std::int64_t>> rows_version(Connection& db,
                                                 const std::string& subscription_id) {
    return query_first<std::int64_t>(
        db, "SELECT rows_version FROM feed_refresh_state WHERE subscription_id = ?1",
        subscription_id);
}

// The show's episodes as an import read them outside the write lock, with what it wrote since
// on its own connection (the rows written ahead) written into them.
struct ShowAsRead {
    std::string subscription_id;
    std::unordered_map<std::string, KnownEpisode> known;
    sidecar::StoredLinks links;
    // The show's count of row writes as `known` stands: the one read with the rows, and one more
    // for each step of rows written ahead.
    std::int64_t rows_version = 0;
};

// Whether the show's episodes are still as `read` holds them: no connection has written them
// since. Run inside the import's transaction, so that nothing writes them afterwards.
Result<bool> still_as_read(Connection& db, const std::optional<ShowAsRead>& read,
                           const std::string& subscription_id) {
    if (!read || read->subscription_id != subscription_id) return false;
    QUILLORA_TRY(const auto version, rows_version(db, subscription_id));
    return version == read->rows_version;
}

// Adds an item the show does not have yet. The episode identity is left NULL when another row
// already holds it.
constexpr std::string_view kInsertEpisode = R"sql(
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, duration_ms,
                      published_at, show_notes, artwork_url, summary, notes_text, sync_id, current)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11,
        CASE WHEN EXISTS(SELECT 1 FROM episodes WHERE sync_id = ?12
                         AND NOT (subscription_id = ?2 AND publisher_id = ?3))
             THEN NULL ELSE ?12 END,
        ?13)
)sql";

// kInsertEpisode for an import whose items' identities no other row can hold: the identity
// (?12) is written as it is.
constexpr std::string_view kInsertUnheldEpisode = R"sql(
INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, duration_ms,
                      published_at, show_notes, artwork_url, summary, notes_text, sync_id, current)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
)sql";

// Whether a row holds an episode identity of the show whose identity is `show_part`: every such
// identity begins with it and the separator, so they lie together in the identities' index.
Result<bool> holds_episode_identities_of(Connection& db, const std::string& show_part) {
    std::string from = show_part;
    from += feed::identity::separator;
    std::string to = show_part;
    to += static_cast<char>(feed::identity::separator + 1);
    return query_flag(
        db, "SELECT EXISTS(SELECT 1 FROM episodes WHERE sync_id >= ?1 AND sync_id < ?2)", from, to);
}

// Brings the row of an item the show has up to date when the row has no identity yet: ?1 the
// show, ?2 the publisher id, then the values of kInsertEpisode from the title to the identity. The
// row gets the identity once no other row holds it; otherwise it is rewritten only when a value
// differs. The summary and notes text (?9, ?10) are NULL when the notes are those the row holds,
// from which its summary and text were made. Rows that hold their identity take the narrower
// updates of changed_fields_update instead.
//
// Under FAIL rather than SQLite's ABORT: the update changes one row, so a conflict leaves nothing
// of it either way, but under ABORT SQLite keeps a statement journal for each update (it fires
// triggers and checks constraints that could abort it midway), which copies each page the update
// changes; inside a savepoint, ending each statement journal walked the savepoint's whole journal
// (an import of 5,000 changed rows cost six times as much in an import group, when each import
// was a savepoint of it, as alone). The search trigger's statements, which run under this rule
// too, meet no conflict.
constexpr std::string_view kUpdateEpisode = R"sql(
UPDATE OR FAIL episodes SET
    title = ?3, enclosure_url = ?4, duration_ms = ?5, published_at = ?6, show_notes = ?7,
    artwork_url = ?8, summary = COALESCE(?9, summary), notes_text = COALESCE(?10, notes_text),
    measured_duration_ms = CASE WHEN enclosure_url = ?4 THEN measured_duration_ms END,
    sync_id = COALESCE(sync_id,
                       CASE WHEN EXISTS(SELECT 1 FROM episodes e WHERE e.sync_id = ?11
                                        AND NOT (e.subscription_id = ?1 AND e.publisher_id = ?2))
                            THEN NULL ELSE ?11 END)
WHERE subscription_id = ?1 AND publisher_id = ?2
  AND (title IS NOT ?3 OR enclosure_url IS NOT ?4 OR duration_ms IS NOT ?5
       OR published_at IS NOT ?6 OR show_notes IS NOT ?7 OR artwork_url IS NOT ?8
       OR summary IS NOT COALESCE(?9, summary) OR notes_text IS NOT COALESCE(?10, notes_text)
       OR (sync_id IS NULL
           AND NOT EXISTS(SELECT 1 FROM episodes e WHERE e.sync_id = ?11
                          AND NOT (e.subscription_id = ?1 AND e.publisher_id = ?2))))
)sql";

// The feed-given fields of a row an item differs in, one bit each.
enum ChangedField : unsigned {
    kTitle = 1u << 0,
    kEnclosure = 1u << 1,  // the measured duration goes with the old address
    kDuration = 1u << 2,
    kPublished = 1u << 3,
    kNotes = 1u << 4,  // with the summary and notes text made from them
    kArtwork = 1u << 5,
    kAllFields = (1u << 6) - 1,
};

ChangedField operator|(ChangedField a, ChangedField b) {
    return static_cast<ChangedField>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

ChangedField changed_fields(const KnownEpisode& row, const feed::FeedEpisode& item,
                            const std::optional<std::string>& artwork_url) {
    ChangedField changed{};
    if (row.title != item.title) changed = changed | kTitle;
    if (row.enclosure_url != item.enclosure_url) changed = changed | kEnclosure;
    if (row.duration_ms != item.duration_ms) changed = changed | kDuration;
    if (row.published_at != item.published_at) changed = changed | kPublished;
    if (row.show_notes != item.show_notes) changed = changed | kNotes;
    if (row.artwork_url != artwork_url) changed = changed | kArtwork;
    return changed;
}

// The update of a row by its row id (?1) that writes just the fields in `changed`: ?2 the title,
// ?3 the enclosure address, ?4 the duration, ?5 the publication time, ?6 to ?8 the notes, their
// summary and text, ?9 the artwork address. Fields left out of the statement are neither written
// nor counted as updated, so the indexes over them (the publication time's, the artwork
// address's) are not rewritten and the search trigger does not run for a row whose title and
// notes stayed. Under FAIL for the reason given at kUpdateEpisode.
std::string changed_fields_update(ChangedField changed) {
    std::string sql = "UPDATE OR FAIL episodes SET ";
    const auto set = [&](std::string_view assignment) {
        if (sql.back() != ' ') sql += ", ";
        sql += assignment;
    };
    if (changed & kTitle) set("title = ?2");
    if (changed & kEnclosure) set("enclosure_url = ?3, measured_duration_ms = NULL");
    if (changed & kDuration) set("duration_ms = ?4");
    if (changed & kPublished) set("published_at = ?5");
    if (changed & kNotes) set("show_notes = ?6, summary = ?7, notes_text = ?8");
    if (changed & kArtwork) set("artwork_url = ?9");
    return sql + " WHERE rowid = ?1";
}

// The prepared updates of changed_fields_update, made as the import meets each set of fields.
class ChangedFieldUpdates {
  public:
    explicit ChangedFieldUpdates(Connection& db) : db_(&db) {}

    // Writes the changed fields of `item` into `row`'s database row and into `row` itself.
    Status write(KnownEpisode& row, ChangedField changed, const feed::FeedEpisode& item,
                 const std::optional<std::string>& artwork_url,
                 const std::optional<std::string>& summary,
                 const std::optional<std::string>& notes_text) {
        std::optional<sqlite::Statement>& update = updates_[changed];
        if (!update) {
            QUILLORA_TRY(auto prepared, db_->prepare(changed_fields_update(changed)));
            update.emplace(std::move(prepared));
        }
        QUILLORA_CHECK(update->bind(1, row.rowid));
        if (changed & kTitle) {
            QUILLORA_CHECK(update->bind(2, item.title));
            row.title = item.title;
        }
        if (changed & kEnclosure) {
            QUILLORA_CHECK(update->bind(3, item.enclosure_url));
            row.enclosure_url = item.enclosure_url;
        }
        if (changed & kDuration) {
            QUILLORA_CHECK(update->bind(4, item.duration_ms));
            row.duration_ms = item.duration_ms;
        }
        if (changed & kPublished) {
            QUILLORA_CHECK(update->bind(5, item.published_at));
            row.published_at = item.published_at;
        }
        if (changed & kNotes) {
            QUILLORA_CHECK(update->bind(6, item.show_notes));
            QUILLORA_CHECK(update->bind(7, summary));
            QUILLORA_CHECK(update->bind(8, notes_text));
            row.show_notes = item.show_notes;
        }
        if (changed & kArtwork) {
            QUILLORA_CHECK(update->bind(9, artwork_url));
            row.artwork_url = artwork_url;
        }
        return update->run();
    }

  private:
    Connection* db_;
    std::array<std::optional<sqlite::Statement>, kAllFields + 1> updates_;
};

// What an import wrote ahead of its own transaction (write_changed_rows_in_steps).
struct RowsWrittenAhead {
    // The ids of the rows written, in the order written.
    std::vector<std::string> changed_ids;
    // By the document's items: whether the item's row was written ahead.
    std::vector<bool> items_written;
    // Whether a title or notes of a row the search index may hold changed.
    bool text_changes = false;
    // The show's episodes as read outside the lock and left by the rows written ahead, for the
    // import's own transaction to take when they are still so; none when the import reads them
    // itself.
    std::optional<ShowAsRead> show;
};

// The fewest changed rows that an import writes ahead in steps: fewer are written with the rest
// of the import in a few milliseconds.
constexpr std::size_t kRowsWrittenInSteps = 500;

// A re-import that changes many rows of a show (a feed whose enclosure addresses carry a changing
// tracking prefix changes every one) writes those rows ahead of the rest of its import, in
// transactions that each end as soon as a person's write or another writer waits for the lock:
// written in the import's one transaction, 5,000 of them held the lock for 100-200 ms. Only the
// updates of rows the show holds with their identity are written ahead, just the fields that
// changed, each row whole in one step. Everything else (the show's row, new episodes and their
// current flags and sync operations, links, the refresh stamp with the feed's validators and
// digest) stays in the import's own transaction, which comes last and finds those rows up to
// date. A show cut off between the steps (a failure of a later step or of the import's own
// transaction, a crash) keeps the rows written so far, each as the feed has it, and its old
// validators and digest, so the next refresh reads the feed again and imports it whole.
//
// Nothing is written ahead on a connection of a person's, inside a transaction of the caller's
// (an import group commits its imports together), for a show that is new or has no episodes yet
// (a first import decides which episodes are current), or when a check of the document would fail
// the import: then nothing of it is written.
Result<RowsWrittenAhead> write_changed_rows_in_steps(
    Connection& db, const std::string& address, const std::string& key,
    const std::optional<std::string_view>& expected_subscription,
    const feed::FeedDocument& document) {
    RowsWrittenAhead written;
    if (!db.writes_as_background() || db.in_transaction() ||
        document.episodes.size() < kRowsWrittenInSteps) {
        return written;
    }

    // The show and its rows are read outside the write lock.
    std::string subscription_id;
    std::string feed_url;
    std::unordered_map<std::string, KnownEpisode> known;
    std::optional<std::int64_t> version;
    sidecar::StoredLinks links;
    {
        QUILLORA_TRY(auto reading,
                     sqlite::Transaction::begin(db, sqlite::TransactionMode::Deferred));
        QUILLORA_TRY(ShowTarget show, resolve_show(db, address, key));
        if (show.is_new) return written;
        QUILLORA_TRY(auto id, query_text(db, "SELECT id FROM subscriptions WHERE feed_url = ?1",
                                         show.feed_url));
        if (!id || (expected_subscription && *id != *expected_subscription)) return written;
        QUILLORA_TRY(known, known_episodes(db, *id));
        QUILLORA_TRY(version, rows_version(db, *id));
        if (known.size() >= kRowsWrittenInSteps) {
            QUILLORA_TRY(links, sidecar::read_stored_links(db, *id, known.size()));
        }
        QUILLORA_CHECK(reading.commit());
        subscription_id = *std::move(id);
        feed_url = std::move(show.feed_url);
    }
    if (known.size() < kRowsWrittenInSteps) return written;

    // The checks that could fail the import come first, so that a document the import refuses
    // writes nothing.
    if (!checked_image_url(document.image_url)) return written;
    struct Update {
        const feed::FeedEpisode* item;
        KnownEpisode* row;
        ChangedField changed;
        std::optional<std::string> artwork_url;
    };
    std::vector<Update> updates;
    std::unordered_map<std::string_view, int> listed;
    for (const feed::FeedEpisode& item : document.episodes)
        ++listed[item.publisher_id];
    for (const feed::FeedEpisode& item : document.episodes) {
        const auto stored = known.find(item.publisher_id);
        // As the import checks it: an address the row holds passed the check when it was stored.
        std::optional<std::string> artwork_url;
        if (stored != known.end() && stored->second.artwork_url == item.image_url) {
            artwork_url = item.image_url;
        } else {
            auto checked = checked_image_url(item.image_url);
            if (!checked) return written;
            artwork_url = *std::move(checked);
        }
        // An item listed twice is left to the import, which writes its copies in their order.
        if (stored == known.end() || !stored->second.has_sync_id || listed[item.publisher_id] > 1)
            continue;
        const ChangedField changed = changed_fields(stored->second, item, artwork_url);
        if (changed != ChangedField{})
            updates.push_back(Update{&item, &stored->second, changed, std::move(artwork_url)});
    }
    // The rows as the import's own transaction will find them unless another connection changes
    // them meanwhile: those of the read, with the updates written ahead written into them.
    const auto read_as_left = [&] {
        if (version)
            written.show.emplace(ShowAsRead{std::move(subscription_id), std::move(known),
                                            std::move(links), *version});
    };
    if (updates.size() < kRowsWrittenInSteps) {
        read_as_left();
        return written;
    }

    ChangedFieldUpdates writes(db);
    // The steps' commits sync the log once the lock is let go: a step lost to a power cut takes
    // the import's stamp with it, which comes after it in the log.
    const sqlite::UnsyncedCommits unsynced(db);
    written.items_written.resize(document.episodes.size());
    std::size_t next = 0;
    while (next < updates.size()) {
        QUILLORA_TRY(auto step, sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate));
        const auto began = std::chrono::steady_clock::now();
        // A show removed or moved to another address since the last step is left to the import.
        QUILLORA_TRY(bool exists, query_flag(db,
                                             "SELECT EXISTS(SELECT 1 FROM subscriptions "
                                             "WHERE id = ?1 AND feed_url = ?2)",
                                             subscription_id, feed_url));
        if (!exists) return written;
        QUILLORA_CHECK(db.execute(kCountRowsWrite, subscription_id));
        if (version) ++*version;
        do {
            const Update& update = updates[next++];
            std::optional<std::string> notes_text;
            std::optional<std::string> summary;
            if (update.changed & kNotes) {
                notes_text = feed::summary::plain_text(update.item->show_notes);
                summary = feed::summary::from_plain_text(*notes_text);
            }
            QUILLORA_CHECK(writes.write(*update.row, update.changed, *update.item,
                                        update.artwork_url, summary, notes_text));
            written.changed_ids.push_back(update.row->id);
            const auto item = static_cast<std::size_t>(update.item - document.episodes.data());
            written.items_written[item] = true;
            written.text_changes =
                written.text_changes || (update.changed & (kTitle | kNotes)) != 0;
        } while (next < updates.size() && !db.others_wait_to_write() &&
                 sqlite::last_lock_wait() < began);
        QUILLORA_CHECK(step.commit());
    }
    read_as_left();
    return written;
}

// The import succeeded: the show's refresh state gets its time and loses its error. When the
// server gave validators with the body taken in (?2, ?3), they replace the stored pair, so that
// the next refresh asks whether the feed changed since that body; an import without any (a
// document that came another way) leaves the pair as it was. The body's digest (?4) is always
// the imported body's: a document that came without one leaves none, so that the next refresh
// reads the feed whatever its body. The import wrote the show's rows: their count of writes goes
// up (kCountRowsWrite).
constexpr std::string_view kStampRefresh = R"sql(
INSERT INTO feed_refresh_state (subscription_id, last_attempt_at, last_success_at, etag,
                                last_modified, body_digest)
VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), ?2, ?3,
        ?4)
ON CONFLICT(subscription_id) DO UPDATE SET
    last_success_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
    error = NULL,
    etag = CASE WHEN ?2 IS NULL AND ?3 IS NULL THEN etag ELSE ?2 END,
    last_modified = CASE WHEN ?2 IS NULL AND ?3 IS NULL THEN last_modified ELSE ?3 END,
    body_digest = ?4,
    rows_version = rows_version + 1
)sql";

}  // namespace

Result<std::string> Store::import_feed(std::string_view feed_url,
                                       const feed::FeedDocument& document) {
    QUILLORA_TRY(std::string id, upsert_feed(feed_url, document));
    QUILLORA_CHECK(apply_synced_show_state(id));
    // What the import left for the search index (the old and new texts of rows it changed), once
    // enough waits; a failure leaves the rows for the next write, and search finds them meanwhile.
    static_cast<void>(write_search_index_when_due());
    return id;
}

Result<std::string> Store::upsert_feed(std::string_view feed_url,
                                       const feed::FeedDocument& document,
                                       FeedImportChanges* changes,
                                       const FeedValidators& validators) {
    auto written = write_feed(feed_url, document, std::nullopt, changes, validators);
    if (!written) return std::move(written).error();
    // Without a show to expect, an import always has one.
    return std::move(written).value().value_or(std::string());
}

Result<RefreshImport> Store::upsert_refreshed_feed(std::string_view feed_url,
                                                   const feed::FeedDocument& document,
                                                   std::string_view subscription_id,
                                                   FeedImportChanges* changes,
                                                   const FeedValidators& validators) {
    QUILLORA_TRY(auto id, write_feed(feed_url, document, subscription_id, changes, validators));
    if (!id) return RefreshImport{RefreshImportKind::SubscriptionGone, {}};
    return RefreshImport{RefreshImportKind::Imported, *std::move(id)};
}

Result<std::optional<std::string>> Store::write_feed(
    std::string_view feed_url, const feed::FeedDocument& document,
    const std::optional<std::string_view>& expected_subscription, FeedImportChanges* changes,
    const FeedValidators& validators) {
    QUILLORA_TRY(std::string address, feed::http_url(feed_url));
    QUILLORA_TRY(std::string key, feed::identity::normalize_feed_url(address));
    // The import's commits, the rows written ahead and its own last transaction, sync the log
    // once the lock is let go, before the call returns. A power cut in between loses at most the
    // last transaction whole, with the validators and the refresh stamp in it, so the next
    // refresh fetches the feed again. Inside a caller's transaction (an import group), the
    // caller's commit decides.
    const sqlite::UnsyncedCommits unsynced(connection_);
    QUILLORA_TRY(
        RowsWrittenAhead ahead,
        write_changed_rows_in_steps(connection_, address, key, expected_subscription, document));

    // Immediate: the show is read and then written, and a concurrent import or unsubscribe on
    // another connection must not slip in between.
    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    QUILLORA_TRY(ShowTarget show, resolve_show(connection_, std::move(address), key));
    if (expected_subscription) {
        // A show removed while its feed was fetched must not come back.
        QUILLORA_TRY(bool exists, query_flag(connection_,
                                             "SELECT EXISTS(SELECT 1 FROM subscriptions "
                                             "WHERE id = ?1 AND feed_url = ?2)",
                                             *expected_subscription, show.feed_url));
        if (!exists) return std::optional<std::string>();
    }

    QUILLORA_TRY(auto artwork_url, checked_image_url(document.image_url));
    // The show's title as stored before this import: every episode lists it.
    QUILLORA_TRY(auto stored_title,
                 query_text(connection_, "SELECT title FROM subscriptions WHERE feed_url = ?1",
                            show.feed_url));
    QUILLORA_CHECK(connection_.execute(R"sql(
INSERT INTO subscriptions (id, feed_url, title, artwork_url, description, author, sync_id)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT(feed_url) DO UPDATE SET
    title = excluded.title,
    artwork_url = excluded.artwork_url,
    description = excluded.description,
    author = excluded.author,
    sync_id = COALESCE(subscriptions.sync_id, excluded.sync_id)
)sql",
                                       base::new_uuid_v4(), show.feed_url, document.title,
                                       artwork_url, document.description, document.author,
                                       show.sync_id));

    QUILLORA_TRY(
        auto subscription_id,
        query_text(connection_, "SELECT id FROM subscriptions WHERE feed_url = ?1", show.feed_url));
    if (!subscription_id) return Error("imported subscription row is missing");
    QUILLORA_TRY(auto stored_sync_id, subscription_sync_id(*subscription_id));
    const std::string show_part = stored_sync_id.value_or(key);

    // The show's episodes as they were; a first import finds none. An item that lands on one of
    // them becomes an update that keeps the row's id. A large show's rows read before the lock
    // was taken are used as long as nobody wrote them since: reading them again here took most
    // of the transaction.
    std::unordered_map<std::string, KnownEpisode> known;
    QUILLORA_TRY(const bool as_read, still_as_read(connection_, ahead.show, *subscription_id));
    if (as_read) {
        known = std::move(ahead.show->known);
    } else {
        QUILLORA_TRY(known, known_episodes(connection_, *subscription_id));
    }
    const bool first_import = known.empty();

    FeedImportChanges wrote{*subscription_id, show.is_new, {}, {}};
    // The rows this import added or changed, so that each is named once.
    std::unordered_set<std::string_view> named;
    if (changes) {
        for (const std::string& id : ahead.changed_ids) {
            if (named.insert(id).second) wrote.changed_episode_ids.push_back(id);
        }
    }
    const auto& items = document.episodes;
    const std::size_t newest = newest_item(items);
    // Ids for the items that may be new, drawn at once: one read of the random source, not one
    // per item.
    const auto new_ids = base::new_uuids_v4(first_import ? items.size() : 0);
    // A show's first import into a library where no row holds an identity made from the show's
    // (the most common: a new subscription) need not look each item's identity up.
    bool identities_held = true;
    if (first_import) {
        QUILLORA_TRY(identities_held, holds_episode_identities_of(connection_, show_part));
    }
    QUILLORA_TRY(auto insert,
                 connection_.prepare(identities_held ? kInsertEpisode : kInsertUnheldEpisode));
    QUILLORA_TRY(auto update, connection_.prepare(kUpdateEpisode));
    ChangedFieldUpdates changed_updates(connection_);
    // Whether an update changed a text of a row that the search index may hold.
    bool noted_text_changes = ahead.text_changes;
    // The items this import added as current.
    std::vector<const std::string*> made_current;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // A row written ahead holds the item already, as long as nobody wrote the rows since.
        if (as_read && i < ahead.items_written.size() && ahead.items_written[i]) continue;
        const feed::FeedEpisode& item = items[i];
        // An item listed earlier in the feed, or stored already, updates its row; its summary and
        // text are made again only when its notes changed.
        const auto [stored, is_new] = known.try_emplace(item.publisher_id);
        KnownEpisode& episode = stored->second;
        // An address the row holds passed the check when it was stored, and checking it again
        // gives it back unchanged.
        std::optional<std::string> artwork_url;
        if (!is_new && episode.artwork_url == item.image_url) {
            artwork_url = item.image_url;
        } else {
            QUILLORA_TRY(artwork_url, checked_image_url(item.image_url));
        }
        std::optional<std::string> notes_text;
        std::optional<std::string> summary;
        if (is_new || episode.show_notes != item.show_notes) {
            notes_text = feed::summary::plain_text(item.show_notes);
            summary = feed::summary::from_plain_text(*notes_text);
        }
        bool wrote_row = false;
        if (is_new) {
            episode.id = first_import ? new_ids[i] : base::new_uuid_v4();
            const bool current = !first_import || i == newest;
            const std::string sync_id =
                feed::identity::episode_sync_id(show_part, item.publisher_id);
            // SQLite reads the row's texts where they are rather than from copies of each. They
            // outlive the run, which ends the statement's use of them; the next item binds its
            // own before the statement runs again.
            const auto bind_text = [&](int index, const std::optional<std::string>& text) {
                return text ? insert.bind_in_place(index, *text) : insert.bind(index, nullptr);
            };
            QUILLORA_CHECK(insert.bind_in_place(1, episode.id));
            QUILLORA_CHECK(insert.bind_in_place(2, *subscription_id));
            QUILLORA_CHECK(insert.bind_in_place(3, item.publisher_id));
            QUILLORA_CHECK(insert.bind_in_place(4, item.title));
            QUILLORA_CHECK(insert.bind_in_place(5, item.enclosure_url));
            QUILLORA_CHECK(insert.bind(6, item.duration_ms));
            QUILLORA_CHECK(bind_text(7, item.published_at));
            QUILLORA_CHECK(insert.bind_in_place(8, item.show_notes));
            QUILLORA_CHECK(bind_text(9, artwork_url));
            QUILLORA_CHECK(insert.bind_in_place(10, *summary));
            QUILLORA_CHECK(insert.bind_in_place(11, *notes_text));
            QUILLORA_CHECK(insert.bind_in_place(12, sync_id));
            QUILLORA_CHECK(insert.bind(13, current));
            QUILLORA_CHECK(insert.run());
            // A later copy of the item in this feed takes the full update, as the row may have
            // been given no identity; it needs only the notes to know its texts.
            episode.show_notes = item.show_notes;
            episode.added = true;
            if (current && stored_sync_id) made_current.push_back(&item.publisher_id);
            if (changes) {
                wrote.added_episode_ids.push_back(episode.id);
                named.insert(episode.id);
            }
        } else if (!episode.has_sync_id) {
            const std::string sync_id =
                feed::identity::episode_sync_id(show_part, item.publisher_id);
            QUILLORA_CHECK(update.bind_all(*subscription_id, item.publisher_id, item.title,
                                           item.enclosure_url, item.duration_ms, item.published_at,
                                           item.show_notes, artwork_url, summary, notes_text,
                                           sync_id));
            QUILLORA_CHECK(update.run());
            wrote_row = connection_.changes() > 0;
            if (notes_text) episode.show_notes = item.show_notes;
            // The index holds no row this import added.
            noted_text_changes = noted_text_changes || (wrote_row && !episode.added);
        } else if (const ChangedField changed = changed_fields(episode, item, artwork_url);
                   changed != ChangedField{}) {
            QUILLORA_CHECK(
                changed_updates.write(episode, changed, item, artwork_url, summary, notes_text));
            wrote_row = true;
            noted_text_changes = noted_text_changes || (changed & (kTitle | kNotes)) != 0;
        }
        // A row added by this import and changed by a later item of it stays an added one.
        if (changes && wrote_row && named.insert(episode.id).second)
            wrote.changed_episode_ids.push_back(episode.id);
    }

    // A new show title changes how each of its episodes is listed, new in this feed or not.
    if (changes && stored_title && *stored_title != document.title) {
        for (const auto& [publisher_id, episode] : known) {
            if (named.insert(episode.id).second) wrote.changed_episode_ids.push_back(episode.id);
        }
    }
    if (show.is_new && show.sync_id == key) {
        QUILLORA_CHECK(
            record_operation(sync::OpKind{sync::OpKind::Subscribe{key, document.title}}));
    }
    // Which episodes an import makes current depends on what the feed held when this library first
    // imported it, which differs between devices that subscribe at different times. The episodes
    // this import made current are recorded as such, so that every device shows them current; an
    // episode the merged state already flags keeps that flag (another device's import or
    // archiving decided it), which the synced show state then writes over this row.
    for (const std::string* publisher_id : made_current) {
        const sync::EpisodeKey episode{*stored_sync_id, *publisher_id};
        QUILLORA_CHECK(
            record_operation_with([&](const sync::State& state,
                                      const std::string&) -> Result<std::optional<sync::OpKind>> {
                if (state.current_flag(episode)) return std::optional<sync::OpKind>();
                return std::optional<sync::OpKind>(
                    sync::OpKind{sync::OpKind::SetCurrent{episode, true}});
            }));
    }
    QUILLORA_CHECK(connection_.execute(kStampRefresh, *subscription_id, validators.etag,
                                       validators.last_modified, validators.body_digest));
    // Every episode of the show by publisher id, as this import left them: the import knows them
    // all, so the links need not read them again.
    std::unordered_map<std::string, std::string> ids;
    ids.reserve(known.size());
    for (auto& [publisher_id, episode] : known)
        ids.emplace(publisher_id, std::move(episode.id));
    QUILLORA_CHECK(sidecar::store_links(connection_, *subscription_id, items, first_import, ids,
                                        as_read ? &ahead.show->links : nullptr));
    QUILLORA_CHECK(artwork::prune_artwork_cache(*this));
    // The index is written for several shows at once: a refresh of many shows then writes a few
    // large index segments rather than one small one per show, which FTS5 would merge again.
    // Search tries the rows that wait beside what the index gives. An import that changed the
    // text of rows the index holds leaves the write to after its commit (Store::import_feed, a
    // refresh between its groups of imports), in transactions that give way to a person's write:
    // taking out the old texts and putting in the new ones of a show whose every episode changed
    // costs several times the rows' own updates, and inside a savepoint FTS5 writes its pending
    // terms at the end of each statement, which cost twice as much again.
    bool left = true;
    if (!noted_text_changes) {
        QUILLORA_TRY(left, library_search::update_search_index_when_due(connection_));
    }
    QUILLORA_CHECK(transaction.commit());
    search_index_left_ = left;
    if (changes) *changes = std::move(wrote);
    return std::optional<std::string>(*std::move(subscription_id));
}

}  // namespace quillora::core
