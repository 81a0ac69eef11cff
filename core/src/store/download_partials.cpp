/*
 * Stores where an episode's partial download keeps its three files, one row per episode, once each
 * path is known to be valid text.
 */
#include "quillora/base/unicode.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

Status Store::upsert_download_partial(std::string_view episode_id,
                                      const std::filesystem::path& part_path,
                                      const std::filesystem::path& metadata_path,
                                      const std::filesystem::path& lock_path) {
    // All three checks come before the write, so one bad path leaves any stored row as it was.
    if (!base::is_valid_utf8(part_path.native())) return Error("partial path must be UTF-8");
    if (!base::is_valid_utf8(metadata_path.native())) return Error("metadata path must be UTF-8");
    if (!base::is_valid_utf8(lock_path.native())) return Error("lock path must be UTF-8");
    // A repeated call for an episode replaces its three paths together, so the row holds those of
    // the latest call.
    return connection_.execute(
        "INSERT INTO download_partials (episode_id, part_path, metadata_path, lock_path) "
        "VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(episode_id) DO UPDATE SET part_path = excluded.part_path, "
        "metadata_path = excluded.metadata_path, lock_path = excluded.lock_path",
        episode_id, part_path.native(), metadata_path.native(), lock_path.native());
}

}  // namespace quillora::core
