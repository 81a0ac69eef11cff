/*
 * Looks the id up with EXISTS, which gives one row whether or not it is found, so step needs only
 * an error check.
 */
#include "store/cache_times.hpp"

namespace quillora::core {

base::Result<bool> episode_exists(sqlite::Connection& db, std::string_view episode_id) {
    QUILLORA_TRY(auto statement,
                 db.prepare("SELECT EXISTS (SELECT 1 FROM episodes WHERE id = ?1)"));
    QUILLORA_CHECK(statement.bind(1, episode_id));
    QUILLORA_CHECK(statement.step());
    return statement.get<bool>(0);
}

}  // namespace quillora::core
