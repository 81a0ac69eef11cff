#include <vector>

#include "quillora/base/uuid.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/feed/summary.hpp"
#include "sidecar/files.hpp"
#include "store/query.hpp"
#include "store/show_episodes.hpp"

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

// Binds `params` as ?first, ?first + 1, ...
template <typename... Params>
Status bind_from(sqlite::Statement& statement, int first, const Params&... params) {
    int index = first;
    Status status;
    [[maybe_unused]] auto bind_next = [&](const auto& value) {
        if (status) status = statement.bind(index++, value);
    };
    (bind_next(params), ...);
    return status;
}

// Adds an item the show does not have yet: ?1 the show, ?2 the item's publisher id, ?3 the
// episode identity drawn from them, left NULL when another row already holds it.
constexpr std::string_view kInsertEpisode = R"sql(
INSERT INTO episodes (subscription_id, publisher_id, sync_id, id, title, enclosure_url,
                      duration_ms, published_at, show_notes, artwork_url, summary, notes_text,
                      current)
VALUES (?1, ?2,
        CASE WHEN EXISTS(SELECT 1 FROM episodes e WHERE e.sync_id = ?3
                         AND NOT (e.subscription_id = ?1 AND e.publisher_id = ?2))
             THEN NULL ELSE ?3 END,
        ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)
)sql";

// Brings the show's row of an item it has up to date, with the parameters of kInsertEpisode. The
// row is rewritten only when a value differs, so that a re-import of an unchanged feed leaves its
// pages clean; the outcome is that of an unconditional update. A row's id, played and current
// flags are never changed here, its measured duration stays while its enclosure address does, and
// a row without an identity gets it once no other row holds it. An update of its own rather than
// an upsert: an upsert runs the search triggers of its update under its own conflict rule, which
// turns their "noted already" into a failure, so that a row changed while it waited for the
// search indexes (an item listed twice, a re-import before the indexes caught up) failed the
// import.
constexpr std::string_view kUpdateEpisode = R"sql(
UPDATE episodes SET
    title = ?5, enclosure_url = ?6, duration_ms = ?7, published_at = ?8, show_notes = ?9,
    artwork_url = ?10, summary = ?11, notes_text = ?12,
    measured_duration_ms = CASE WHEN enclosure_url = ?6 THEN measured_duration_ms END,
    sync_id = COALESCE(sync_id,
                       CASE WHEN EXISTS(SELECT 1 FROM episodes e WHERE e.sync_id = ?3
                                        AND NOT (e.subscription_id = ?1 AND e.publisher_id = ?2))
                            THEN NULL ELSE ?3 END)
WHERE subscription_id = ?1 AND publisher_id = ?2
  AND (title IS NOT ?5 OR enclosure_url IS NOT ?6 OR duration_ms IS NOT ?7
       OR published_at IS NOT ?8 OR show_notes IS NOT ?9 OR artwork_url IS NOT ?10
       OR summary IS NOT ?11 OR notes_text IS NOT ?12
       OR (sync_id IS NULL
           AND NOT EXISTS(SELECT 1 FROM episodes e WHERE e.sync_id = ?3
                          AND NOT (e.subscription_id = ?1 AND e.publisher_id = ?2))))
)sql";

constexpr std::string_view kStampRefresh = R"sql(
INSERT INTO feed_refresh_state (subscription_id, last_attempt_at, last_success_at)
VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
ON CONFLICT(subscription_id) DO UPDATE SET
    last_success_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now'),
    error = NULL
)sql";

}  // namespace

Result<std::string> Store::import_feed(std::string_view feed_url,
                                       const feed::FeedDocument& document) {
    QUILLORA_TRY(std::string id, upsert_feed(feed_url, document));
    QUILLORA_CHECK(apply_synced_show_state(id));
    return id;
}

Result<std::string> Store::upsert_feed(std::string_view feed_url,
                                       const feed::FeedDocument& document,
                                       const std::optional<std::string>& expected_subscription) {
    QUILLORA_TRY(std::string address, feed::http_url(feed_url));
    QUILLORA_TRY(std::string key, feed::identity::normalize_feed_url(address));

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
        if (!exists) return Error(std::string(kSubscriptionGoneWhileRefreshing));
    }

    QUILLORA_TRY(auto artwork_url, checked_image_url(document.image_url));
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

    // The show's episodes as they were, by publisher id; a first import finds none. An item
    // that lands on one of them, or on an earlier copy of itself in this document, updates that
    // row and keeps its id; every other item gets a new id, all drawn at once. The map then holds
    // every episode of the show, for the companion-file links.
    QUILLORA_TRY(auto ids, episode_ids_by_publisher(connection_, *subscription_id));
    const bool first_import = ids.empty();
    const auto& items = document.episodes;
    std::vector<const std::string*> item_ids(items.size());
    std::vector<bool> is_known(items.size());
    std::vector<std::string*> new_ids;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto [entry, added] = ids.try_emplace(items[i].publisher_id);
        item_ids[i] = &entry->second;
        is_known[i] = !added;
        if (added) new_ids.push_back(&entry->second);
    }
    auto drawn = base::new_uuids_v4(new_ids.size());
    for (std::size_t n = 0; n < new_ids.size(); ++n)
        *new_ids[n] = std::move(drawn[n]);

    const std::size_t newest = newest_item(items);
    QUILLORA_TRY(auto insert, connection_.prepare(kInsertEpisode));
    QUILLORA_TRY(auto update, connection_.prepare(kUpdateEpisode));
    for (std::size_t i = 0; i < items.size(); ++i) {
        const feed::FeedEpisode& item = items[i];
        QUILLORA_TRY(auto artwork_url, checked_image_url(item.image_url));
        const std::string notes_text = feed::summary::plain_text(item.show_notes);
        const std::string summary = feed::summary::from_plain_text(notes_text);
        const std::string sync_id = feed::identity::episode_sync_id(show_part, item.publisher_id);
        sqlite::Statement& write = is_known[i] ? update : insert;
        QUILLORA_CHECK(write.bind_all(*subscription_id, item.publisher_id, sync_id));
        QUILLORA_CHECK(bind_from(write, 5, item.title, item.enclosure_url, item.duration_ms,
                                 item.published_at, item.show_notes, artwork_url, summary,
                                 notes_text));
        if (!is_known[i]) {
            QUILLORA_CHECK(write.bind(4, *item_ids[i]));
            QUILLORA_CHECK(write.bind(13, !first_import || i == newest));
        }
        QUILLORA_CHECK(write.run());
    }

    if (show.is_new && show.sync_id == key) {
        QUILLORA_CHECK(
            record_operation(sync::OpKind{sync::OpKind::Subscribe{key, document.title}}));
    }
    QUILLORA_CHECK(connection_.execute(kStampRefresh, *subscription_id));
    QUILLORA_CHECK(sidecar::store_links(connection_, *subscription_id, ids, items, first_import));
    QUILLORA_CHECK(artwork::prune_artwork_cache(*this));
    // The search indexes take the new rows in later, off this transaction (a third of an
    // import's time): the triggers have noted them, and search finds them meanwhile.
    QUILLORA_CHECK(transaction.commit());
    return *std::move(subscription_id);
}

}  // namespace quillora::core
