/*
 * Gathers imports into one immediate transaction, so that they share a single commit. open()
 * starts a group or keeps the one already running, due() tells when it should end, and commit() or
 * roll_back() ends it; destruction rolls back what was not committed. An UnsyncedCommits object
 * and a larger page cache last as long as the group, and both are given up only after the
 * transaction is gone.
 */
#include "quillora/core/store/import_group.hpp"

#include "library_search/search_index.hpp"
#include "sqlite/unsynced_commits.hpp"
#include "store/access.hpp"

namespace quillora::core {

base::Status ImportGroup::open() {
    if (transaction_ && transaction_->open()) return base::Ok{};
    // A transaction still held here has closed underneath the group, so its remains are cleared
    // before a new one begins.
    roll_back();
    episodes_ = 0;
    changed_rows_ = false;
    // Set before the transaction begins: the setting cannot change inside it.
    unsynced_.reset(new sqlite::UnsyncedCommits(store_connection(*store_)));
    auto transaction =
        store_->transaction(sqlite::TransactionMode::Immediate, sqlite::Nesting::Joined);
    if (!transaction) {
        unsynced_.reset();
        return std::move(transaction).error();
    }
    transaction_.emplace(std::move(transaction).value());
    store_->use_larger_page_cache(true);
    opened_ = std::chrono::steady_clock::now();
    return base::Ok{};
}

base::Status ImportGroup::write_search_index_step() {
    if (!transaction_ || !transaction_->open() || transaction_->broken() || changed_rows_)
        return base::Ok{};
    sqlite::Connection& db = store_connection(*store_);
    if (!db.people_write_lately()) return base::Ok{};
    QUILLORA_TRY(const bool exists, library_search::has_search_index(db));
    if (!exists) return base::Ok{};
    QUILLORA_TRY(const std::int64_t waiting, library_search::rows_waiting_for_search_index(db));
    if (waiting < kIndexStep) return base::Ok{};
    // Joined to the group: a write that fails after its first statement leaves the group broken,
    // as an import that fails partway does, rather than the indexes holding half of it.
    QUILLORA_TRY(auto step,
                 store_->transaction(sqlite::TransactionMode::Immediate, sqlite::Nesting::Joined));
    QUILLORA_TRY(const bool left, library_search::update_search_index_giving_way(db));
    // Whether rows are left needs no record, because the next call counts the waiting rows again.
    static_cast<void>(left);
    return step.commit();
}

bool ImportGroup::due() const {
    if (!transaction_) return true;
    // A lock wait at or after the opening time means some writer has been held up since the group
    // began, so the group is due even if it is small and young.
    return episodes_ >= kEpisodes || std::chrono::steady_clock::now() - opened_ >= longest_ ||
           store_->others_wait_to_write() || sqlite::last_lock_wait() >= opened_;
}

ImportGroup::~ImportGroup() {
    roll_back();
}

void ImportGroup::EndUnsynced::operator()(sqlite::UnsyncedCommits* unsynced) const {
    delete unsynced;
}

void ImportGroup::sync_log() {
    // After the transaction ended and let the lock go.
    unsynced_.reset();
}

base::Status ImportGroup::commit() {
    // Moving the transaction out first leaves the group empty whatever the commit returns, so a
    // later roll_back() finds nothing to undo.
    std::optional<sqlite::Transaction> transaction = std::exchange(transaction_, std::nullopt);
    episodes_ = 0;
    changed_rows_ = false;
    if (!transaction) return base::Ok{};
    base::Status committed = transaction->open()
                                 ? transaction->commit()
                                 : base::Error("the library did not keep the imports");
    transaction.reset();
    sync_log();
    store_->use_larger_page_cache(false);
    return committed;
}

void ImportGroup::roll_back() {
    // Also reached after a commit, where the page cache has already been set back.
    if (!transaction_) {
        sync_log();
        return;
    }
    transaction_.reset();
    sync_log();
    episodes_ = 0;
    changed_rows_ = false;
    store_->use_larger_page_cache(false);
}

}  // namespace quillora::core
