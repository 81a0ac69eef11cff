#pragma once

// The library registry: the libraries kept on this device, the sync account's libraries that are
// not, and the library used last, in "libraries.json" beside the base library's database. The
// base library is the one whose database is the default database path; every further library
// lives under the "libraries" directory beside it:
//
//   {dir}/libraries/{id}.sqlite   its database
//   {dir}/libraries/{id}/media    its downloads
//   {dir}/libraries/{id}/artwork  its artwork cache
//
// A LibraryRegistry is a plain value owned by one thread; every change is written to the file
// before the operation returns. The file is shared only through the file system: each save
// replaces it whole, and the later save wins.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"

namespace quillora::core {

struct LibraryEntry {
    // A random UUID version 4, lower-case and hyphenated.
    std::string id;
    // Trimmed, 1 to 40 characters, unique on the device regardless of case.
    std::string name;
    // The library's database file.
    std::filesystem::path path;
    // The sync account's library that this one is linked to.
    std::optional<std::string> server_library_id;
    // The view state of the library views, stored as they give it.
    std::optional<std::string> last_page;
    std::optional<std::string> last_source;
    std::optional<std::string> last_selected;

    bool operator==(const LibraryEntry&) const = default;
};

// A library of the sync account.
struct ServerLibraryRef {
    std::string id;
    std::string name;

    bool operator==(const ServerLibraryRef&) const = default;
};

class LibraryRegistry {
  public:
    // Local libraries in file order; never empty once loaded.
    std::vector<LibraryEntry> libraries;
    // Libraries of the sync account that no local library stands for.
    std::vector<ServerLibraryRef> server_only;
    // The id of the library opened last.
    std::string last_used;
    // Not stored in the file: the registry file, and the base database it was loaded for.
    std::filesystem::path file_path;
    std::filesystem::path base_database;
    // Not stored either: what loading found wrong and what it did about it (a damaged registry
    // file put aside, the last library's file gone), in words for the person. The start-up that
    // loaded the registry tells them.
    std::vector<std::string> notices;

    // Loads the registry beside `base_database`, or creates it with one library named "Personal"
    // for that database. Libraries whose files are no longer where the file says are found again
    // under the registry's directory, when the data folder moved. Re-registers a base library
    // missing from the file, points `last_used` at the first library when it names none (in
    // memory only), and moves the files of libraries made in the older layout.
    static base::Result<LibraryRegistry> load_or_create(const std::filesystem::path& base_database);
    // The load of start-up, which the person is told about through `notices`: as load_or_create,
    // but a file that is not a registry (garbled, cut short, empty) or cannot be read (a
    // directory, a link, no read permission, over the size cap) is put aside under a new name
    // and the libraries found beside it are listed again (for this start only, when it cannot
    // be put aside), and when the last library's file is gone `last_used` names one whose file
    // exists (in memory only).
    static base::Result<LibraryRegistry> load_at_start(const std::filesystem::path& base_database);

    // The registry's JSON text, and the reverse; neither touches `file_path` or `base_database`.
    base::Result<std::string> to_json() const;
    static base::Result<LibraryRegistry> from_json(std::string_view text);

    // Replaces the registry file durably (base::replace_file), so that racing writers never mix.
    // Refused while the registry stands in for a damaged file that could not be put aside.
    base::Status save() const;

    // Creates and migrates the database of a new library, then appends and saves its entry.
    base::Result<LibraryEntry> create(std::string_view name);
    base::Status rename(std::string_view id, std::string_view name);
    // Deletes a library's database, device token, media and artwork, and its entry. The user
    // confirms by typing the library's name. Refused for the last library, the base library, and
    // a library open in any process (this one included). When some of its files cannot be
    // deleted, the entry still goes and the error ("library removed, but some of its files remain:
    // delete {path}: ...") names what remains.
    base::Status remove(std::string_view id, std::string_view typed_name,
                        sync_client::TokenStore& tokens);
    base::Status set_last_used(std::string_view id);
    base::Status set_server_library(std::string_view id, std::string_view server_library_id);
    // The local library linked to `server`, created (and removed from `server_only`) when there is
    // none.
    base::Result<LibraryEntry> create_from_server(const ServerLibraryRef& server);

    // The entry named by `last_used`, else the first.
    const LibraryEntry& current() const;
    // The directory holding the registry file.
    std::filesystem::path directory() const;
    base::Result<std::filesystem::path> media_dir_for(const LibraryEntry& entry) const;

  private:
    // Set when the registry lists the libraries found in place of a damaged file it could not put
    // aside: that file stays as it is for the person to look at, so nothing is saved over it.
    bool stands_in_for_kept_file_ = false;
    // The refusal of every save while the registry stands in for that file.
    base::Status check_may_save() const;

    static base::Result<LibraryRegistry> load(const std::filesystem::path& base_database,
                                              bool at_start);
    // Puts the damaged registry `file` aside under a new name and lists the libraries found
    // beside it: the base library, then every further library file, in a registry of its own.
    // When the file cannot be put aside, the registry stands in for it and is never saved over it.
    static base::Result<LibraryRegistry> replace_damaged(const std::filesystem::path& file,
                                                         const std::filesystem::path& base_database,
                                                         const base::Error& damage);
    LibraryEntry* find(std::string_view id);
    // "a library named {} already exists on this device" when an entry other than `except_id`
    // has the name.
    base::Status check_unused_name(std::string_view name,
                                   std::optional<std::string_view> except_id) const;
    // Whether the entry's files are those of a further library made here: a canonical id and the
    // database at {dir}/libraries/{id}.sqlite. Only such files are ever deleted or moved.
    bool owns_files_of(const LibraryEntry& entry) const;
    base::Status delete_files_of(const LibraryEntry& entry, sync_client::TokenStore& tokens) const;
    void move_older_layout() const;
    // Points entries whose database lies in another data folder (moved away, or the folder this
    // one was copied from) at the same library under this registry's directory, where it is
    // there; whether any changed.
    bool find_moved_libraries();
    // `name`, or the first of "{name} 2", "{name} 3", ... that no library has.
    std::string unused_name(std::string_view name) const;
    // Numbers the later of libraries that share a name; whether any changed.
    bool make_names_unique();
    // Makes `last_used` name a library whose file exists, saying so when its own is gone.
    void avoid_missing_current();
};

// The name to store for `name`: trimmed of white space at both ends, 1 to 40 characters.
base::Result<std::string> validate_library_name(std::string_view name);

// Whether `id` is a UUID in lower-case hyphenated form, the only ids that name files.
bool is_canonical_library_id(std::string_view id);

// Whether a library id of the sync server can be linked to and kept: text (valid UTF-8) that is
// not empty and holds no control character.
bool is_usable_server_library_id(std::string_view id);

// A library of the sync account as the registry keeps it: the id as the server gave it, and the
// name without control characters and without white space at either end. None when the id is not
// usable or nothing is left of the name: such a library could be neither told apart nor shown.
std::optional<ServerLibraryRef> server_library_ref(std::string_view id, std::string_view name);

// Rewrites every stored file path under `old_dir` (followed by "/" or "\") to lie under
// `new_dir`: download files, partial-download side files and artwork cache files. Returns the
// number of rows changed. The statements run one after another; on failure the earlier ones stay.
base::Result<int64_t> rebase_library_paths(Store& store, const std::filesystem::path& old_dir,
                                           const std::filesystem::path& new_dir);

// Every stored artwork cache path.
base::Result<std::vector<std::string>> artwork_cache_paths(Store& store);

}  // namespace quillora::core
