// Libraries made by older versions kept their media in libraries/{id}-media and the artwork of
// all further libraries in one shared libraries/artwork directory. Every load moves what it finds
// into the current layout; each failure only skips its own step, which the next load tries again.

#include <system_error>

#include "path_parts.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/libraries/libraries.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

// Moves libraries/{id}-media to libraries/{id}/media together with the stored paths under it.
// The directory is renamed back when its paths cannot be rewritten, so that the downloads never
// point at a directory that has gone.
void move_older_media(const LibraryEntry& entry, const fs::path& libraries_dir) {
    const fs::path old_dir = libraries_dir / (entry.id + "-media");
    const fs::path new_dir = libraries_dir / entry.id / "media";
    std::error_code error;
    if (!fs::is_directory(old_dir, error)) return;
    const bool taken = fs::exists(new_dir, error);
    if (error || taken) return;

    auto store = Store::open_existing(entry.path);
    if (!store) return;
    auto transaction = store->transaction(sqlite::TransactionMode::Immediate);
    if (!transaction) return;
    fs::create_directories(new_dir.parent_path(), error);
    if (error) return;
    fs::rename(old_dir, new_dir, error);
    if (error) return;
    if (!rebase_library_paths(*store, old_dir, new_dir) || !transaction->commit()) {
        fs::rename(new_dir, old_dir, error);
    }
}

// Whether `path` lies directly in `dir`.
bool directly_in(const std::string& path, const fs::path& dir) {
    return same_path(fs::path(path).parent_path(), dir);
}

// Copies the file named `name` and its variants (the names beginning with its stem and ".") from
// the shared directory into `target`. False when a copy fails.
bool copy_artwork_files(const fs::path& name, const fs::path& shared, const fs::path& target) {
    const std::string stem = name.stem().native();
    if (!base::is_valid_utf8(stem)) return true;
    const std::string variant_prefix = stem + ".";
    std::error_code error;
    fs::directory_iterator listing(shared, error);
    if (error) return false;
    for (const fs::directory_entry& file : listing) {
        const std::string file_name = file.path().filename().native();
        if (file_name != name.native() && !file_name.starts_with(variant_prefix)) continue;
        // Only cached files are copied: no link, nothing that is not a regular file, nothing
        // larger than artwork may be.
        const fs::file_status status = file.symlink_status(error);
        if (error) return false;
        if (!fs::is_regular_file(status) || file.file_size(error) > artwork::kMaxArtworkBytes) {
            continue;
        }
        const auto bytes = base::read_file(file.path(), artwork::kMaxArtworkBytes);
        if (!bytes || !base::replace_file(target / file_name, *bytes)) return false;
    }
    return true;
}

// Gives a library its own copies of the artwork it keeps in the shared directory and points its
// stored paths at them. The shared files stay until no library refers to them.
void copy_shared_artwork(const LibraryEntry& entry, const fs::path& shared,
                         const fs::path& target) {
    auto store = Store::open_existing(entry.path);
    if (!store) return;
    const auto listed = artwork_cache_paths(*store);
    if (!listed) return;
    for (const std::string& path : *listed) {
        if (!directly_in(path, shared)) continue;
        std::error_code error;
        fs::create_directories(target, error);
        if (error) continue;
        if (!copy_artwork_files(fs::path(path).filename(), shared, target)) continue;
        (void)rebase_library_paths(*store, shared, target);
    }
}

// Whether a library's artwork cache names a file directly in `shared`; a library that cannot be
// read names none.
bool refers_to(const LibraryEntry& entry, const fs::path& shared) {
    auto store = Store::open_existing(entry.path);
    if (!store) return false;
    const auto listed = artwork_cache_paths(*store);
    if (!listed) return false;
    for (const std::string& path : *listed) {
        if (directly_in(path, shared)) return true;
    }
    return false;
}

}  // namespace

void LibraryRegistry::move_older_layout() const {
    const fs::path libraries_dir = directory() / "libraries";
    const fs::path shared = libraries_dir / "artwork";
    std::vector<const LibraryEntry*> further;
    for (const LibraryEntry& entry : libraries) {
        if (!same_path(entry.path, base_database)) further.push_back(&entry);
    }
    for (const LibraryEntry* entry : further) {
        // Only a canonical id may name directories that are renamed or filled.
        if (!is_canonical_library_id(entry->id)) continue;
        move_older_media(*entry, libraries_dir);
        std::error_code error;
        if (fs::is_directory(shared, error)) {
            copy_shared_artwork(*entry, shared, libraries_dir / entry->id / "artwork");
        }
    }

    std::error_code error;
    if (!fs::exists(shared, error)) return;
    for (const LibraryEntry* entry : further) {
        if (refers_to(*entry, shared)) return;
    }
    fs::remove_all(shared, error);
}

}  // namespace quillora::core
