#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/identity.hpp"

namespace quillora::core {
namespace {

// Whether another show already holds the identity. A failing test counts as taken: the new show
// then simply goes without an identity.
bool identity_taken(sqlite::Connection& db, const std::string& key) {
    auto query = db.prepare("SELECT EXISTS(SELECT 1 FROM subscriptions WHERE sync_id = ?1)");
    if (!query || !query->bind(1, key)) return true;
    auto row = query->step();
    if (!row || !*row) return true;
    return query->get<bool>(0).value_or(true);
}

}  // namespace

Result<std::string> Store::subscribe(std::string_view feed_url, std::string_view title) {
    if (base::trim_white_space(feed_url).empty() || base::trim_white_space(title).empty()) {
        return Error("feed URL and title must not be empty");
    }
    QUILLORA_TRY(std::string key, feed::identity::normalize_feed_url(feed_url));
    const bool taken = identity_taken(connection_, key);

    QUILLORA_TRY(auto transaction,
                 sqlite::Transaction::begin(connection_, sqlite::TransactionMode::Immediate));
    const std::optional<std::string> sync_id = taken ? std::nullopt : std::optional(key);
    QUILLORA_CHECK(connection_.execute(
        "INSERT INTO subscriptions (id, feed_url, title, sync_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(feed_url) DO NOTHING",
        base::new_uuid_v4(), feed_url, title, sync_id));
    if (connection_.changes() > 0 && sync_id) {
        QUILLORA_CHECK(
            record_operation(sync::OpKind{sync::OpKind::Subscribe{key, std::string(title)}}));
    }
    // Read under the write lock, so that the row cannot vanish between the commit and the read.
    QUILLORA_TRY(auto query,
                 connection_.prepare("SELECT id FROM subscriptions WHERE feed_url = ?1"));
    QUILLORA_CHECK(query.bind(1, feed_url));
    QUILLORA_TRY(bool row, query.step());
    if (!row) return Error("subscription vanished while it was added");
    QUILLORA_TRY(std::string id, query.get<std::string>(0));
    query.reset();
    QUILLORA_CHECK(transaction.commit());
    return id;
}

}  // namespace quillora::core
