#pragma once

// The queue table as the queue's writers see it: the entries in queue order and their
// renumbering.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/sqlite/sqlite.hpp"

namespace quillora::core::queue {

struct Entry {
    std::string id;
    std::string episode_id;
    std::int64_t position = 0;
    std::optional<std::string> sync_entry;
};

// Every entry in queue order: by position, ties by insertion order.
base::Result<std::vector<Entry>> entries_in_order(sqlite::Connection& db);

// Sets each entry's position to its index in `entries`, making the positions dense from 0. Rows
// that hold their index already are left as they are.
base::Status renumber(sqlite::Connection& db, const std::vector<Entry>& entries);

// The index of the episode's entry, if it has one.
std::optional<std::size_t> find_episode(const std::vector<Entry>& entries,
                                        std::string_view episode_id);

}  // namespace quillora::core::queue
