#include "quillora/core/store/import_group.hpp"

namespace quillora::core {

base::Status ImportGroup::open() {
    if (transaction_ && transaction_->open()) return base::Ok{};
    roll_back();
    episodes_ = 0;
    QUILLORA_TRY(auto transaction,
                 store_->transaction(sqlite::TransactionMode::Immediate, sqlite::Nesting::Joined));
    transaction_.emplace(std::move(transaction));
    store_->use_larger_page_cache(true);
    opened_ = std::chrono::steady_clock::now();
    return base::Ok{};
}

bool ImportGroup::due() const {
    if (!transaction_) return true;
    return episodes_ >= kEpisodes || std::chrono::steady_clock::now() - opened_ >= longest_ ||
           store_->others_wait_to_write() || sqlite::last_lock_wait() >= opened_;
}

ImportGroup::~ImportGroup() {
    roll_back();
}

base::Status ImportGroup::commit() {
    std::optional<sqlite::Transaction> transaction = std::exchange(transaction_, std::nullopt);
    episodes_ = 0;
    if (!transaction) return base::Ok{};
    base::Status committed = transaction->open()
                                 ? transaction->commit()
                                 : base::Error("the library did not keep the imports");
    store_->use_larger_page_cache(false);
    return committed;
}

void ImportGroup::roll_back() {
    if (!transaction_) return;
    transaction_.reset();
    episodes_ = 0;
    store_->use_larger_page_cache(false);
}

}  // namespace quillora::core
