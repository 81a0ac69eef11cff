// The file paths a library database stores, rewritten when a library's files move.

#include "quillora/base/unicode.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "store/access.hpp"

namespace quillora::core {
namespace {

// A value is moved when it begins with the old directory followed by a separator. The prefix is
// compared exactly: a pattern match would read "_" and "%" in a directory name as wildcards and
// ignore the case of letters, and so move paths of other directories.
constexpr std::string_view kRebaseStatements[] = {
    "UPDATE downloads SET local_path = ?2 || substr(local_path, length(?1) + 1) "
    "WHERE substr(local_path, 1, length(?1) + 1) IN (?1 || '/', ?1 || '\\')",
    "UPDATE download_partials SET part_path = ?2 || substr(part_path, length(?1) + 1) "
    "WHERE substr(part_path, 1, length(?1) + 1) IN (?1 || '/', ?1 || '\\')",
    "UPDATE download_partials SET metadata_path = ?2 || substr(metadata_path, length(?1) + 1) "
    "WHERE substr(metadata_path, 1, length(?1) + 1) IN (?1 || '/', ?1 || '\\')",
    "UPDATE download_partials SET lock_path = ?2 || substr(lock_path, length(?1) + 1) "
    "WHERE substr(lock_path, 1, length(?1) + 1) IN (?1 || '/', ?1 || '\\')",
    "UPDATE artwork_cache SET path = ?2 || substr(path, length(?1) + 1) "
    "WHERE substr(path, 1, length(?1) + 1) IN (?1 || '/', ?1 || '\\')",
};

}  // namespace

base::Result<int64_t> rebase_library_paths(Store& store, const std::filesystem::path& old_dir,
                                           const std::filesystem::path& new_dir) {
    const std::string old_text = base::to_utf8_lossy(old_dir.native());
    const std::string new_text = base::to_utf8_lossy(new_dir.native());
    int64_t changed = 0;
    for (const std::string_view sql : kRebaseStatements) {
        QUILLORA_CHECK(store_connection(store).execute(sql, old_text, new_text));
        changed += store_connection(store).changes();
    }
    return changed;
}

base::Result<std::vector<std::string>> artwork_cache_paths(Store& store) {
    QUILLORA_TRY(auto statement, store_connection(store).prepare("SELECT path FROM artwork_cache"));
    std::vector<std::string> paths;
    while (true) {
        QUILLORA_TRY(const bool row, statement.step());
        if (!row) return paths;
        QUILLORA_TRY(std::string path, statement.get<std::string>(0));
        paths.push_back(std::move(path));
    }
}

}  // namespace quillora::core
