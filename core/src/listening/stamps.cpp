#include "listening/stamps.hpp"

#include "store/query.hpp"

namespace quillora::core::listening {
namespace {

std::int64_t epoch_ms(std::chrono::system_clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

}  // namespace

base::Result<std::string> next_stamp(sqlite::Connection& db,
                                     std::chrono::system_clock::time_point now) {
    // The clock's time (?1, in milliseconds since the epoch) in the stamps' form, or just after
    // the newest stamp stored; a stored stamp that does not read as a time counts for none.
    QUILLORA_TRY(auto stamp,
                 query_first<std::string>(
                     db,
                     "SELECT max(strftime('%Y-%m-%dT%H:%M:%fZ', ?1 / 1000.0, 'unixepoch'), "
                     "coalesce(strftime('%Y-%m-%dT%H:%M:%fZ', max(updated_at), '+0.001 seconds'), "
                     "'')) FROM playback_checkpoints",
                     epoch_ms(now)));
    if (!stamp) return base::Error("no listening stamp");
    return std::move(*stamp);
}

base::Result<std::string> Stamps::next(std::chrono::system_clock::time_point now) {
    if (!last_) {
        QUILLORA_TRY(last_, next_stamp(*db_, now));
        return *last_;
    }
    QUILLORA_TRY(auto stamp,
                 query_first<std::string>(
                     *db_,
                     "SELECT max(strftime('%Y-%m-%dT%H:%M:%fZ', ?1 / 1000.0, 'unixepoch'), "
                     "strftime('%Y-%m-%dT%H:%M:%fZ', ?2, '+0.001 seconds'))",
                     epoch_ms(now), *last_));
    if (!stamp) return base::Error("no listening stamp");
    last_ = std::move(*stamp);
    return *last_;
}

}  // namespace quillora::core::listening
