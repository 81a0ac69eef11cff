#pragma once

// The local episodes of one show by publisher id, read with one query, for the writers that run
// once per item of an imported feed.

#include <string>
#include <string_view>
#include <unordered_map>

#include "quillora/core/sqlite.hpp"

namespace quillora::core {

// Publisher id to episode id of every episode of the show.
inline base::Result<std::unordered_map<std::string, std::string>> episode_ids_by_publisher(
    sqlite::Connection& db, std::string_view subscription_id) {
    QUILLORA_TRY(auto query,
                 db.prepare("SELECT publisher_id, id FROM episodes WHERE subscription_id = ?1"));
    QUILLORA_CHECK(query.bind(1, subscription_id));
    std::unordered_map<std::string, std::string> ids;
    while (true) {
        QUILLORA_TRY(bool row, query.step());
        if (!row) return ids;
        QUILLORA_TRY(auto publisher_id, query.get<std::string>(0));
        QUILLORA_TRY(auto id, query.get<std::string>(1));
        ids.emplace(std::move(publisher_id), std::move(id));
    }
}

}  // namespace quillora::core
