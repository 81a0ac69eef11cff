// What loading the registry puts right: a registry file that is not one any more, a data folder
// that was moved with absolute paths in its registry, and a last library whose file is gone. A
// library is never started again silently where its file was: the person is told.

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

#include "path_parts.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/libraries/libraries.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// Whether the database file of a library is known to be gone. A "file:" address and a path that
// cannot be looked at are left to opening.
bool is_missing(const fs::path& database) {
    if (database.native().starts_with("file:")) return false;
    std::error_code error;
    const fs::file_status status = fs::status(database, error);
    return status.type() == fs::file_type::not_found;
}

// The first free name of "{file}.damaged", "{file}.damaged-2", ... that `file` takes. A link
// never replaces a file already there; a file system without links gets a rename into a name
// free a moment ago.
Result<fs::path> put_aside(const fs::path& file) {
    for (int number = 1; number <= 1000; ++number) {
        const fs::path aside(file.native() + (number == 1 ? std::string(".damaged")
                                                          : fmt::format(".damaged-{}", number)));
        if (::link(file.c_str(), aside.c_str()) == 0) {
            ::unlink(file.c_str());
            return aside;
        }
        if (errno == EEXIST) continue;
        // A directory cannot be linked: it is renamed into a name free a moment ago, a link
        // that points nowhere counting as taken.
        struct stat taken {};
        if (::lstat(aside.c_str(), &taken) == 0 || errno != ENOENT) continue;
        std::error_code error;
        fs::rename(file, aside, error);
        if (error)
            return Error(error.message()).context(fmt::format("put aside {}", file.string()));
        return aside;
    }
    return Error::format("put aside {}: no free name", file.string());
}

}  // namespace

Result<LibraryRegistry> LibraryRegistry::replace_damaged(const fs::path& file,
                                                         const fs::path& base_database,
                                                         const Error& damage) {
    const auto aside = put_aside(file);
    LibraryRegistry registry;
    registry.file_path = file;
    registry.base_database = base_database;
    LibraryEntry base;
    base.id = base::new_uuid_v4();
    base.name = "Personal";
    base.path = base_database;
    registry.last_used = base.id;
    registry.libraries.push_back(std::move(base));

    // Further libraries are the files {id}.sqlite in the "libraries" directory.
    std::vector<std::string> ids;
    std::error_code error;
    for (fs::directory_iterator it(registry.directory() / "libraries", error), end;
         !error && it != end; it.increment(error)) {
        const fs::path name = it->path().filename();
        if (name.extension() != ".sqlite" || !it->is_regular_file(error)) continue;
        std::string id = name.stem().native();
        if (is_canonical_library_id(id)) ids.push_back(std::move(id));
    }
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        LibraryEntry entry;
        entry.id = ids[i];
        entry.name = fmt::format("Found library {}", i + 1);
        entry.path = registry.directory() / "libraries" / (ids[i] + ".sqlite");
        registry.libraries.push_back(std::move(entry));
    }
    if (!aside) {
        // Nothing is written over a file that could not be kept: the libraries found are open
        // for this start, and the file stays for the person to look at.
        registry.notices.push_back(fmt::format(
            "The list of libraries could not be read ({}), nor kept aside ({}). The libraries "
            "found on this device are listed for now.",
            damage.to_string(), aside.error().to_string()));
        registry.stands_in_for_kept_file_ = true;
        return registry;
    }
    QUILLORA_CHECK(registry.save());
    registry.notices.push_back(fmt::format(
        "The list of libraries could not be read ({}). It was kept as {}, and the libraries "
        "found on this device are listed again: rename them in Settings.",
        damage.to_string(), aside->string()));
    return registry;
}

bool LibraryRegistry::find_moved_libraries() {
    const fs::path dir = directory();
    bool base_listed = std::any_of(
        libraries.begin(), libraries.end(),
        [&](const LibraryEntry& entry) { return same_path(entry.path, base_database); });
    bool changed = false;
    for (LibraryEntry& entry : libraries) {
        // The data folder the entry was made in, found from where its library lay in it, and
        // the same library's place in the data folder in use.
        fs::path candidate;
        fs::path old_dir;
        const fs::path parent = entry.path.parent_path();
        if (is_canonical_library_id(entry.id) &&
            entry.path.filename() == fs::path(entry.id + ".sqlite") &&
            parent.filename() == "libraries") {
            candidate = dir / "libraries" / entry.path.filename();
            old_dir = parent.parent_path();
        } else if (!base_listed && entry.path.filename() == base_database.filename()) {
            candidate = base_database;
            old_dir = parent;
        }
        if (candidate.empty() || same_path(candidate, entry.path) || is_missing(candidate)) {
            continue;
        }
        // A library that is gone from where the entry says was moved with its data folder; one
        // that is still there belongs to the data folder this one was copied from, which the
        // data folder in use must never write into. The same file reached by another path (a
        // linked directory) is left as it is.
        std::error_code error;
        const bool same_file = fs::equivalent(candidate, entry.path, error);
        if (same_file || (error && !is_missing(entry.path))) continue;
        if (same_path(candidate, base_database)) base_listed = true;
        entry.path = candidate;
        changed = true;
        // The library's downloads and artwork moved or were copied with the folder; a failure
        // leaves their stored paths as they were, and those files are fetched again when wanted.
        if (!old_dir.empty()) {
            if (auto store = Store::open_existing(candidate)) {
                (void)rebase_library_paths(*store, old_dir, dir);
            }
        }
    }
    return changed;
}

namespace {

// `name` with " {number}" after it, shortened so that the whole keeps to 40 characters.
std::string numbered_name(std::string_view name, int number) {
    constexpr std::size_t kMaxChars = 40;
    const std::string suffix = fmt::format(" {}", number);
    std::string kept;
    std::size_t chars = 0;
    for (std::size_t at = 0; at < name.size() && chars + suffix.size() < kMaxChars;) {
        const auto decoded = base::decode_utf8(name, at);
        kept.append(name.substr(at, decoded.length));
        at += decoded.length;
        ++chars;
    }
    return std::string(base::trim_white_space(kept)) + suffix;
}

// The newest copy of `database` kept aside as damaged ("{file}.damaged", then "-2", "-3", ...,
// each the first free name when it was made), when there is one.
std::optional<fs::path> newest_kept_aside(const fs::path& database) {
    std::optional<fs::path> newest;
    for (int number = 1; number <= 1000; ++number) {
        const fs::path aside(database.native() + (number == 1
                                                      ? std::string(".damaged")
                                                      : fmt::format(".damaged-{}", number)));
        struct stat taken {};
        if (::lstat(aside.c_str(), &taken) != 0) break;
        newest = aside;
    }
    return newest;
}

// What the notice of a library not found says of it: its path and, when its file was kept aside
// as damaged (a start refused it), where that copy is.
std::string not_found_text(const LibraryEntry& wanted) {
    std::string text =
        fmt::format("Library \"{}\" was not found at {}.", wanted.name, wanted.path.string());
    if (const auto aside = newest_kept_aside(wanted.path))
        text += fmt::format(" Its damaged file was kept as {}.", aside->string());
    return text;
}

}  // namespace

std::string LibraryRegistry::unused_name(std::string_view name) const {
    std::string candidate(name);
    for (int number = 2; !check_unused_name(candidate, std::nullopt); ++number)
        candidate = numbered_name(name, number);
    return candidate;
}

bool LibraryRegistry::make_names_unique() {
    bool changed = false;
    for (std::size_t i = 1; i < libraries.size(); ++i) {
        const std::string folded = base::to_lower(libraries[i].name);
        const bool taken = std::any_of(
            libraries.begin(), libraries.begin() + i,
            [&](const LibraryEntry& earlier) { return base::to_lower(earlier.name) == folded; });
        if (!taken) continue;
        // The first library of a name keeps it; later ones are numbered.
        const std::string name = libraries[i].name;
        libraries[i].name.clear();
        libraries[i].name = unused_name(name);
        changed = true;
    }
    return changed;
}

void LibraryRegistry::avoid_missing_current() {
    const LibraryEntry& wanted = current();
    if (!is_missing(wanted.path)) return;
    const auto base = std::find_if(libraries.begin(), libraries.end(), [&](const auto& entry) {
        return same_path(entry.path, base_database);
    });
    // The base library first, else the first library whose file is there.
    auto present = !is_missing(base->path) ? base : libraries.end();
    if (present == libraries.end()) {
        present = std::find_if(libraries.begin(), libraries.end(),
                               [](const auto& entry) { return !is_missing(entry.path); });
    }
    if (present != libraries.end()) {
        notices.push_back(
            fmt::format("{} \"{}\" is open instead.", not_found_text(wanted), present->name));
        last_used = present->id;
        return;
    }
    // Nothing left to open: the base library starts again, empty, and the person knows why.
    notices.push_back(fmt::format("{} A new, empty library \"{}\" is started at {}.",
                                  not_found_text(wanted), base->name, base->path.string()));
    last_used = base->id;
}

}  // namespace quillora::core
