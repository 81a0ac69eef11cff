#pragma once

// Opening a library that the registry lists, as switching to it, refreshing it or syncing it
// does: nothing is created on the way. A library whose database is not where its entry says is
// reported as missing, by name and path, and stays missing.

#include <filesystem>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

struct LibraryOpenError {
    enum class Kind {
        // The database file is not where the entry says; nothing was made in its place.
        Missing,
        // This process holds the library for a moment (a refresh or a sync of it).
        Busy,
        // Another process has the library open.
        HeldElsewhere,
        // The lock or the database could not be opened: `detail` says why.
        Failed,
    };

    Kind kind;
    std::string name;            // the library's name
    std::filesystem::path path;  // its database file
    std::string detail;          // the lock's or the store's own text

    // The sentence shown to the person:
    //   Missing: "Library \"{name}\" was not found at {path}."
    //   Busy: "Library \"{name}\" is busy for a moment: this window is refreshing or syncing it.
    //          Try again in a moment."
    //   HeldElsewhere: the lock's text, which names the holder.
    //   Failed: "Could not open library \"{name}\": {detail}"
    std::string to_string() const;
    base::Error to_error() const;
};

// The lock and the connection of an opened library.
struct OpenedLibrary {
    LibraryLock lock;
    Store store;
};

// Whether the library's database file is known to be gone (a "file:" address is left to
// opening).
bool is_missing_library_file(const std::filesystem::path& database);

// Checks that the library's database is there, then takes its lock (as `owner_label`) and opens
// it, creating nothing: no directory, no lock file beside a missing database, no database.
base::Result<OpenedLibrary, LibraryOpenError> open_existing_library(const LibraryEntry& entry,
                                                                    std::string_view owner_label);

// The same without the lock, for a worker of a process that holds it or that takes it apart.
base::Result<Store, LibraryOpenError> open_existing_store(const LibraryEntry& entry);

}  // namespace quillora::core
