#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "path_parts.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/lock.hpp"
#include "quillora/core/paths.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Ok;
using base::Result;
using base::Status;

constexpr std::string_view kFirstLibraryName = "Personal";

LibraryEntry new_entry(std::string_view name, fs::path database) {
    LibraryEntry entry;
    entry.id = base::new_uuid_v4();
    entry.name = std::string(name);
    entry.path = std::move(database);
    return entry;
}

Error unknown_library(std::string_view id) {
    return Error::format("unknown library {}", id);
}

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
    return fs::path(path.native() + std::string(suffix));
}

// Room for thousands of libraries.
constexpr std::size_t kMaxRegistryBytes = 4 * 1024 * 1024;
constexpr std::string_view kMaxRegistrySize = "4 MiB";

// The text of the registry file, or none when there is no file. Each failure says "read {file}"
// once: opening it adds that to what the open says, and the reads and the size cap say it
// themselves.
Result<std::optional<std::string>> registry_text(const fs::path& file) {
    std::error_code status_error;
    if (fs::symlink_status(file, status_error).type() == fs::file_type::not_found) {
        return std::optional<std::string>();
    }
    const std::string context = fmt::format("read {}", file.string());
    auto opened = base::ReadableFile::open(file);
    if (!opened) return std::move(opened).error().context(context);
    const auto too_large = [&] {
        return Error::format("larger than {}", kMaxRegistrySize).context(context);
    };
    if (opened->size() > kMaxRegistryBytes) return too_large();
    // One byte more than allowed tells a file that grew past the cap from one that fits.
    QUILLORA_TRY(std::string text, opened->read_up_to(kMaxRegistryBytes + 1));
    if (text.size() > kMaxRegistryBytes) return too_large();
    return std::optional<std::string>(std::move(text));
}

// The registry read from `file`, or none when there is no file. A file that cannot be read (a
// directory, a link, one without read permission or over the size cap) fails with "read {}";
// one that is not a registry gives none with `damage` set to why.
Result<std::optional<LibraryRegistry>> read_registry_file(const fs::path& file,
                                                          std::optional<Error>& damage) {
    const std::string place = file.string();
    QUILLORA_TRY(const std::optional<std::string> text, registry_text(file));
    if (!text) return std::optional<LibraryRegistry>();
    if (!base::is_valid_utf8(*text)) {
        damage = Error("stream did not contain valid UTF-8").context(fmt::format("read {}", place));
        return std::optional<LibraryRegistry>();
    }
    auto registry = LibraryRegistry::from_json(*text);
    if (!registry) {
        damage = std::move(registry).error().context(fmt::format("parse {}", place));
        return std::optional<LibraryRegistry>();
    }
    return std::optional(std::move(*registry));
}

}  // namespace

Result<LibraryRegistry> LibraryRegistry::load_or_create(const fs::path& base_database) {
    return load(base_database, false);
}

Result<LibraryRegistry> LibraryRegistry::load_at_start(const fs::path& base_database) {
    return load(base_database, true);
}

Result<LibraryRegistry> LibraryRegistry::load(const fs::path& base_database, bool at_start) {
    fs::path dir = base_database.parent_path();
    if (dir.empty()) dir = ".";
    const fs::path file = dir / "libraries.json";

    std::optional<Error> damage;
    auto loaded = read_registry_file(file, damage);
    if (!loaded && !at_start) return std::move(loaded).error();
    // At start-up a file that cannot be read is put aside like a damaged one: the libraries it
    // listed are still there to be found, and the person hears of it.
    if (!loaded) damage = std::move(loaded).error();
    std::optional<LibraryRegistry> read = loaded ? std::move(*loaded) : std::nullopt;
    if (damage && !at_start) {
        // Only start-up puts it aside, so that the person hears of it.
        return std::move(*damage);
    }
    if (damage) {
        QUILLORA_TRY(LibraryRegistry found, replace_damaged(file, base_database, *damage));
        read = std::move(found);
    }
    const bool exists = read.has_value();
    LibraryRegistry registry = exists ? std::move(*read) : LibraryRegistry();
    registry.file_path = file;
    registry.base_database = base_database;
    const bool may_save = !registry.stands_in_for_kept_file_;
    if (!exists) {
        LibraryEntry first = new_entry(kFirstLibraryName, base_database);
        registry.last_used = first.id;
        registry.libraries.push_back(std::move(first));
        QUILLORA_CHECK(registry.save());
    } else {
        // Both run: each says whether it changed the registry.
        const bool moved = registry.find_moved_libraries();
        const bool renamed = registry.make_names_unique();
        if ((moved || renamed) && may_save) QUILLORA_CHECK(registry.save());
    }

    const bool has_base = std::any_of(
        registry.libraries.begin(), registry.libraries.end(),
        [&](const LibraryEntry& entry) { return same_path(entry.path, base_database); });
    if (!has_base) {
        registry.libraries.insert(
            registry.libraries.begin(),
            new_entry(registry.unused_name(kFirstLibraryName), base_database));
        if (may_save) QUILLORA_CHECK(registry.save());
    }
    // Repaired in memory only; the next save writes it.
    if (registry.find(registry.last_used) == nullptr) {
        registry.last_used = registry.libraries.front().id;
    }
    // A registry made just now names a base library that its first opening creates.
    if (at_start && exists) registry.avoid_missing_current();
    registry.move_older_layout();
    return registry;
}

Status LibraryRegistry::check_may_save() const {
    if (!stands_in_for_kept_file_) return {};
    return Error::format(
        "the list of libraries is not saved while {} could not be read nor kept aside; it stays "
        "as it is for you to look at",
        file_path.string());
}

Status LibraryRegistry::save() const {
    if (file_path.empty()) return Error("the library registry has no file");
    QUILLORA_CHECK(check_may_save());
    const fs::path dir = file_path.parent_path();
    if (!dir.empty()) {
        std::error_code error;
        fs::create_directories(dir, error);
        if (error) return base::io_error(error, "create directory", dir);
    }
    QUILLORA_TRY(const std::string text, to_json());
    // A file larger than a start reads would fail every start after it: the file in place stays.
    if (text.size() > kMaxRegistryBytes) {
        return Error::format(
            "the library registry would take {} bytes, more than the {} a start reads; it was not "
            "saved",
            text.size(), kMaxRegistryBytes);
    }
    return base::replace_file(file_path, text);
}

Result<LibraryEntry> LibraryRegistry::create(std::string_view name) {
    // Refused before its file is made, so that no library is left that the list cannot name.
    QUILLORA_CHECK(check_may_save());
    QUILLORA_TRY(const std::string trimmed, validate_library_name(name));
    QUILLORA_CHECK(check_unused_name(trimmed, std::nullopt));
    const fs::path libraries_dir = directory() / "libraries";
    LibraryEntry entry = new_entry(trimmed, {});
    entry.path = libraries_dir / (entry.id + ".sqlite");

    std::error_code error;
    fs::create_directories(libraries_dir, error);
    if (error) return base::io_error(error, "create directory", libraries_dir);
    // Creates and migrates the database; the connection closes at once.
    QUILLORA_CHECK(Store::open(entry.path).context("create library file"));

    libraries.push_back(entry);
    QUILLORA_CHECK(save());
    return entry;
}

Status LibraryRegistry::rename(std::string_view id, std::string_view name) {
    QUILLORA_CHECK(check_may_save());
    QUILLORA_TRY(std::string trimmed, validate_library_name(name));
    QUILLORA_CHECK(check_unused_name(trimmed, id));
    LibraryEntry* entry = find(id);
    if (entry == nullptr) return unknown_library(id);
    entry->name = std::move(trimmed);
    return save();
}

Status LibraryRegistry::remove(std::string_view id, std::string_view typed_name,
                               sync_client::TokenStore& tokens) {
    const LibraryEntry* entry = find(id);
    if (entry == nullptr) return unknown_library(id);
    const auto folded = [](std::string_view text) {
        return base::to_lower(base::trim_white_space(text));
    };
    if (folded(typed_name) != folded(entry->name)) {
        return Error("type the library name to confirm removal");
    }
    if (libraries.size() == 1) return Error("the last library cannot be removed");
    if (same_path(entry->path, base_database)) {
        return Error("the original library cannot be removed from this device; rename it instead");
    }
    // Files are deleted only under the library's lock, so that no process, this one included,
    // has the library open while it goes. An entry whose files lie elsewhere loses only its entry.
    Status deleted = Ok{};
    if (owns_files_of(*entry)) {
        auto lock = LibraryLock::acquire(entry->path, LibraryLock::kDesktopOwner);
        if (!lock) return lock.error().to_error();
        deleted = delete_files_of(*entry, tokens);
    }

    // Files that could not be deleted do not keep the entry: the library goes either way, and
    // the result names what is left on disk.
    const std::string removed = entry->id;
    libraries.erase(libraries.begin() + (entry - libraries.data()));
    std::erase_if(server_only,
                  [&](const ServerLibraryRef& server) { return server.id == removed; });
    if (last_used == removed) last_used = libraries.front().id;
    QUILLORA_CHECK(save());
    if (!deleted) {
        return std::move(deleted).error().context("library removed, but some of its files remain");
    }
    return Ok{};
}

Status LibraryRegistry::set_last_used(std::string_view id) {
    if (find(id) == nullptr) return unknown_library(id);
    last_used = std::string(id);
    return save();
}

Status LibraryRegistry::set_server_library(std::string_view id,
                                           std::string_view server_library_id) {
    LibraryEntry* entry = find(id);
    if (entry == nullptr) return unknown_library(id);
    entry->server_library_id = std::string(server_library_id);
    return save();
}

Result<LibraryEntry> LibraryRegistry::create_from_server(const ServerLibraryRef& server) {
    for (const LibraryEntry& entry : libraries) {
        if (entry.server_library_id == server.id) return entry;
    }
    QUILLORA_TRY(const LibraryEntry created, create(server.name));
    LibraryEntry* entry = find(created.id);
    entry->server_library_id = server.id;
    std::erase_if(server_only,
                  [&](const ServerLibraryRef& listed) { return listed.id == server.id; });
    QUILLORA_CHECK(save());
    return *entry;
}

const LibraryEntry& LibraryRegistry::current() const {
    const auto found =
        std::find_if(libraries.begin(), libraries.end(),
                     [&](const LibraryEntry& entry) { return entry.id == last_used; });
    return found != libraries.end() ? *found : libraries.front();
}

fs::path LibraryRegistry::directory() const {
    fs::path dir = file_path.parent_path();
    if (dir.empty()) dir = ".";
    return dir;
}

Result<fs::path> LibraryRegistry::media_dir_for(const LibraryEntry& entry) const {
    if (same_path(entry.path, base_database)) return paths::media_dir();
    if (!is_canonical_library_id(entry.id)) {
        return Error::format("library id {:?} cannot name a directory", entry.id);
    }
    return directory() / "libraries" / entry.id / "media";
}

LibraryEntry* LibraryRegistry::find(std::string_view id) {
    const auto found = std::find_if(libraries.begin(), libraries.end(),
                                    [&](const LibraryEntry& entry) { return entry.id == id; });
    return found != libraries.end() ? &*found : nullptr;
}

Status LibraryRegistry::check_unused_name(std::string_view name,
                                          std::optional<std::string_view> except_id) const {
    const std::string folded = base::to_lower(name);
    for (const LibraryEntry& entry : libraries) {
        if (entry.id == except_id) continue;
        if (base::to_lower(entry.name) == folded) {
            return Error::format("a library named {} already exists on this device", name);
        }
    }
    return Ok{};
}

bool LibraryRegistry::owns_files_of(const LibraryEntry& entry) const {
    return is_canonical_library_id(entry.id) &&
           same_path(entry.path, directory() / "libraries" / (entry.id + ".sqlite"));
}

// Deletes as much as it can: a file already gone is no failure, and a failure does not stop the
// rest. The failures, each naming its path, make the error.
Status LibraryRegistry::delete_files_of(const LibraryEntry& entry,
                                        sync_client::TokenStore& tokens) const {
    std::vector<std::string> failures;
    const auto remove_file = [&](const fs::path& path) {
        std::error_code error;
        fs::remove(path, error);
        if (error) failures.push_back(base::io_error(error, "delete", path).to_string());
    };
    remove_file(entry.path);
    remove_file(with_suffix(entry.path, "-wal"));
    remove_file(with_suffix(entry.path, "-shm"));
    if (auto removed = tokens.remove(entry.path); !removed) {
        failures.push_back(removed.error().to_string());
    }
    if (auto media = media_dir_for(entry); !media) {
        failures.push_back(media.error().to_string());
    } else {
        for (const fs::path& directory : {*media, media->parent_path() / "artwork"}) {
            std::error_code error;
            fs::remove_all(directory, error);
            if (error) {
                failures.push_back(
                    base::io_error(error, "delete directory", directory).to_string());
            }
        }
        // Only an empty directory is removed: anything else there is not the library's.
        std::error_code error;
        fs::remove(media->parent_path(), error);
        if (error && error != std::errc::directory_not_empty && error != std::errc::file_exists) {
            failures.push_back(
                base::io_error(error, "delete directory", media->parent_path()).to_string());
        }
    }
    if (failures.empty()) return Ok{};
    return Error(fmt::format("{}", fmt::join(failures, "; ")));
}

}  // namespace quillora::core
