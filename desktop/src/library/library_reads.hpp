#pragma once

// The reads of the library room's reloads: every list and setting of the open library, or what
// imports changed of some shows, read on a worker's own connection and handed to the room, which
// puts them into the view in one step.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/library_snapshot.hpp"

namespace quillora::desktop {

// The reads of a reload, on `store` (a worker's connection).
LibrarySnapshot read_library(core::Store& store, const core::sync_client::TokenStore& tokens,
                             const std::filesystem::path& token_store_path,
                             const std::optional<std::string>& selected_show);
// The same reads, or with `first_lists` the first lists of a library just opened (every list
// but, of the episodes, only those the short lists name).
LibrarySnapshot read_library_lists(core::Store& store, const core::sync_client::TokenStore& tokens,
                                   const std::filesystem::path& token_store_path,
                                   const std::optional<std::string>& selected_show,
                                   bool first_lists);
// The lists of the first lists of a library just opened without their episodes: the start of
// the whole read that follows them, which adds every episode (read_every_episode).
LibrarySnapshot lists_of_first_lists(const LibrarySnapshot& first);
// Reads every episode into `snapshot`, or records the failure there.
void read_every_episode(core::Store& store, LibrarySnapshot& snapshot);
// The reads of reload_changes, on `store` (a worker's connection).
LibrarySnapshot read_library_changes(core::Store& store,
                                     const core::sync_client::TokenStore& tokens,
                                     const std::filesystem::path& token_store_path,
                                     const std::optional<std::string>& selected_show,
                                     const std::map<std::string, ShowChanges>& shows);

}  // namespace quillora::desktop
