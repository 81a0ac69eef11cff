#pragma once

// The local episodes of one show by publisher id, read with one query, for the writers that run
// once per item of an imported feed.

#include <string>
#include <string_view>
#include <unordered_map>

#include "quillora/core/sqlite/sqlite.hpp"
#include "store/query.hpp"

namespace quillora::core {

// Publisher id to episode id of every episode of the show.
inline base::Result<std::unordered_map<std::string, std::string>> episode_ids_by_publisher(
    sqlite::Connection& db, std::string_view subscription_id) {
    std::unordered_map<std::string, std::string> ids;
    QUILLORA_CHECK(for_each_row(
        db, "SELECT publisher_id, id FROM episodes WHERE subscription_id = ?1",
        [&](const sqlite::Statement& row) -> base::Status {
            QUILLORA_TRY(auto publisher_id, row.get<std::string>(0));
            QUILLORA_TRY(auto id, row.get<std::string>(1));
            ids.emplace(std::move(publisher_id), std::move(id));
            return base::Ok{};
        },
        subscription_id));
    return ids;
}

}  // namespace quillora::core
