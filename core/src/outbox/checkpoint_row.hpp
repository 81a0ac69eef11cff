#pragma once

// The local checkpoint row of one episode as the merged state gives it, shared by the projections
// of one episode and of a whole snapshot.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/sync/state.hpp"

namespace quillora::core {

// Writes the preferred (first) of `choices` into the episode's checkpoint row, or deletes the row
// when there is none. A preferred session of `device` (this device) leaves the row alone: this
// device's own row is never overwritten from its synced copy.
base::Status write_synced_checkpoint(sqlite::Connection& db, std::string_view episode_id,
                                     const std::vector<sync::ResumeChoice>& choices,
                                     const std::optional<std::string>& device);

}  // namespace quillora::core
