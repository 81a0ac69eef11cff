#include "quillora/base/unicode.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

// Deletes the part files of this application in `media_dir` whose metadata file is gone: nothing
// can resume them. Part files with their metadata stay for the next attempt. Other files, among
// them other programs' ".part" files in a media directory the user chose, are never touched.
void delete_orphaned_part_files(const fs::path& media_dir) {
    std::error_code error;
    for (fs::directory_iterator entry(media_dir, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().native();
        if (!base::is_valid_utf8(name) || !is_partial_file_name(name)) continue;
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
    QUILLORA_CHECK(
        connection_.execute("UPDATE downloads SET status = 'failed', local_path = NULL, error = ?1 "
                            "WHERE status = 'downloading'",
                            kInterruptedText));
    const auto changed = static_cast<std::uint64_t>(connection_.changes());
    if (media_dir) delete_orphaned_part_files(*media_dir);
    return changed;
}

}  // namespace quillora::core
