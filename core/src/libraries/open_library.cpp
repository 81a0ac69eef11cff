/*
 * Opens the database file that a library entry names and sorts failures into kinds that carry the
 * entry's name and path. The locked way looks for the file, takes the library's lock, opens the
 * store, and returns lock and store together. The other way opens the store alone and takes no
 * lock. Both pass a store failure through the same mapping.
 */
#include "quillora/core/libraries/open_library.hpp"

#include <fmt/format.h>

#include <system_error>

namespace quillora::core {
namespace {

namespace fs = std::filesystem;

LibraryOpenError open_error(LibraryOpenError::Kind kind, const LibraryEntry& entry,
                            std::string detail = {}) {
    return LibraryOpenError{kind, entry.name, entry.path, std::move(detail)};
}

LibraryOpenError store_failure(const LibraryEntry& entry, const base::Error& error) {
    // Gone between the check and the open: still missing, and still not made anew.
    if (error.os_error() == std::errc::no_such_file_or_directory) {
        return open_error(LibraryOpenError::Kind::Missing, entry);
    }
    return open_error(LibraryOpenError::Kind::Failed, entry, error.to_string());
}

}  // namespace

std::string LibraryOpenError::to_string() const {
    switch (kind) {
        case Kind::Missing:
            return fmt::format("Library \"{}\" was not found at {}.", name, path.string());
        case Kind::Busy:
            return fmt::format(
                "Library \"{}\" is busy for a moment: this window is refreshing or syncing it. "
                "Try again in a moment.",
                name);
        case Kind::HeldElsewhere:
            // The lock's own message is already a whole sentence to show, so it gets no prefix.
            return detail;
        case Kind::Failed:
            break;
    }
    return fmt::format("Could not open library \"{}\": {}", name, detail);
}

// Only the text survives here: a caller that acts on the kind must look at it before converting.
base::Error LibraryOpenError::to_error() const {
    return base::Error(to_string());
}

bool is_missing_library_file(const fs::path& database) {
    if (database.native().starts_with("file:")) return false;
    std::error_code error;
    // The link itself is looked at, so a link that points nowhere counts as present. A status that
    // fails for another reason, such as a directory without search permission, is not "not_found"
    // either, and is left to the open to report.
    return fs::symlink_status(database, error).type() == fs::file_type::not_found;
}

base::Result<OpenedLibrary, LibraryOpenError> open_existing_library(const LibraryEntry& entry,
                                                                    std::string_view owner_label) {
    // Before the lock, which would make the directory and the lock file of a missing library.
    if (is_missing_library_file(entry.path)) {
        return open_error(LibraryOpenError::Kind::Missing, entry);
    }
    auto lock = LibraryLock::acquire(entry.path, owner_label);
    if (!lock) {
        const LibraryLockError& refused = lock.error();
        switch (refused.kind) {
            case LibraryLockError::Kind::Busy:
                return open_error(LibraryOpenError::Kind::Busy, entry);
            case LibraryLockError::Kind::AlreadyLocked:
                return open_error(LibraryOpenError::Kind::HeldElsewhere, entry,
                                  refused.to_string());
            case LibraryLockError::Kind::Io:
                break;
        }
        // Reached from Io, whose text becomes the detail after "Could not open library".
        return open_error(LibraryOpenError::Kind::Failed, entry, refused.to_string());
    }
    auto store = Store::open_existing(entry.path);
    if (!store) return store_failure(entry, store.error());
    return OpenedLibrary{std::move(*lock), std::move(*store)};
}

// Without a check beforehand, a missing file shows up as the open's no_such_file_or_directory,
// which still becomes Missing.
base::Result<Store, LibraryOpenError> open_existing_store(const LibraryEntry& entry) {
    auto store = Store::open_existing(entry.path);
    if (!store) return store_failure(entry, store.error());
    return std::move(*store);
}

}  // namespace quillora::core
