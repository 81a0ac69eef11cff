#include "downloads/episode_lock.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

// Whether `name` is the temporary file of a resume metadata replacement that a crash cut short.
bool is_interrupted_metadata(std::string_view name) {
    if (!base::is_pending_file_name(name)) return false;
    const std::string_view target =
        name.substr(1, name.size() - std::string_view(".0123abcd.tmp").size() - 1);
    return target.starts_with('.') && target.ends_with(".resume.json");
}

// Deletes the part files of this application in `media_dir` whose metadata file is gone: nothing
// can resume them. Part files with their metadata stay for the next attempt. Other files, among
// them other programs' ".part" files in a media directory the user chose, are never touched.
// Metadata replacements that a crash cut short go too, and so do lock files that no transfer
// holds (a transfer removes its own when it ends; these are left by a process that ended first).
void delete_orphaned_side_files(const fs::path& media_dir) {
    std::error_code error;
    for (fs::directory_iterator entry(media_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().native();
        if (is_interrupted_metadata(name)) {
            std::error_code ignored;
            fs::remove(entry->path(), ignored);
            continue;
        }
        if (!base::is_valid_utf8(name)) continue;
        if (is_lock_file_name(name)) {
            // Taken without waiting and removed as it is released; a held one stays.
            (void)downloads::EpisodeLock::acquire(entry->path());
            continue;
        }
        if (!is_partial_file_name(name)) continue;
        // ".F.part" keeps its metadata in ".F.resume.json".
        const fs::path metadata =
            media_dir /
            (name.substr(0, name.size() - std::string_view("part").size()) + "resume.json");
        std::error_code ignored;
        if (fs::is_regular_file(metadata, ignored) || entry->is_directory(ignored)) continue;
        fs::remove(entry->path(), ignored);
    }
}

}  // namespace

Result<std::uint64_t> Store::recover_interrupted_downloads(
    const std::optional<fs::path>& media_dir) {
    // Read first: a start with nothing to put right writes nothing, so it never waits for a check
    // of the library file that holds the commits (LibraryCheck).
    QUILLORA_TRY(auto pending,
                 connection_.prepare(
                     "SELECT EXISTS (SELECT 1 FROM downloads WHERE status = 'downloading') OR "
                     "EXISTS (SELECT 1 FROM download_partials WHERE episode_id IN "
                     "(SELECT episode_id FROM downloads WHERE status = 'ready'))"));
    QUILLORA_TRY(const bool row, pending.step());
    std::uint64_t changed = 0;
    if (row && pending.get<std::int64_t>(0).value_or(1) != 0) {
        pending.reset();
        QUILLORA_CHECK(connection_.execute(
            "UPDATE downloads SET status = 'failed', local_path = NULL, error = ?1 "
            "WHERE status = 'downloading'",
            kInterruptedText));
        changed = static_cast<std::uint64_t>(connection_.changes());
        // Finished downloads have no side files left to list.
        QUILLORA_CHECK(
            connection_.execute("DELETE FROM download_partials WHERE episode_id IN "
                                "(SELECT episode_id FROM downloads WHERE status = 'ready')"));
    }
    if (media_dir) delete_orphaned_side_files(*media_dir);
    return changed;
}

}  // namespace quillora::core
