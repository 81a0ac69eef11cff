/*
 * Works out where the database, media, artwork and cache belong, from environment variables alone;
 * no directory is created or checked. The variables are first copied into a PathEnvironment, and
 * the overloads that take one depend on nothing else, so each platform's rules can be run on any
 * build. Database and media share one route: an override if set, otherwise the application
 * directory under the platform's base. Artwork is placed relative to a given media directory, and
 * the cache follows rules of its own.
 */
#include "quillora/core/paths.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace quillora::core::paths {

using base::Error;
using base::Result;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDatabaseFile = "quillora.sqlite";
constexpr std::string_view kMediaDir = "media";
constexpr std::string_view kArtworkDir = "artwork";

// The macOS directory is capitalized. Changing either spelling would make existing libraries be
// looked for elsewhere.
std::string_view app_dir_name(Platform platform) {
    return platform == Platform::MacOs ? "Quillora" : "quillora";
}

// Joins names onto `base` with the separator of `platform`, so that the Windows layout can be
// computed (and tested) on any build.
fs::path join(Platform platform, const std::string& base,
              std::initializer_list<std::string_view> names) {
    if (platform != Platform::Windows) {
        fs::path path(base);
        for (std::string_view name : names)
            path /= name;
        return path;
    }
    // Built as text because fs::path would insert "/" on other builds. "C:\Users\a" with "AppData"
    // and "Local" gives "C:\Users\a\AppData\Local"; a base already ending in either separator gets
    // no second one.
    std::string path = base;
    for (std::string_view name : names) {
        if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
        path += name;
    }
    return fs::path(path);
}

bool set_and_not_empty(const std::optional<std::string>& value) {
    return value.has_value() && !value->empty();
}

bool is_posix_absolute(const std::optional<std::string>& value) {
    return value.has_value() && value->starts_with('/');
}

// Accepts UNC-style prefixes and a drive letter followed by a separator. "C:\x" passes; "C:x",
// which depends on the drive's current directory, and "\x", which names no drive, do not.
bool is_windows_absolute(const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string& v = *value;
    if (v.starts_with("//") || v.starts_with("\\\\")) return true;
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return v.size() >= 3 && is_letter(v[0]) && v[1] == ':' && (v[2] == '/' || v[2] == '\\');
}

bool is_absolute_for(Platform platform, const std::optional<std::string>& value) {
    return platform == Platform::Windows ? is_windows_absolute(value) : is_posix_absolute(value);
}

// Keeps unset (none) apart from set but empty (an empty string), since callers treat the two
// differently. The value is copied because a later change to the environment may invalidate
// getenv's pointer.
std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The file in the application directory under the platform's data base directory, unless the
// override variable is set.
Result<fs::path> library_location(const PathEnvironment& env,
                                  const std::optional<std::string>& override_value, bool roaming,
                                  std::string_view last_name, const char* missing_message) {
    // The override names the final file or directory itself: neither the application directory nor
    // last_name is added, and a relative path is accepted.
    if (override_value) return fs::path(*override_value);
    const auto base = platform_base_dirs(env, roaming);
    if (!base) return Error(missing_message);
    // On Linux with HOME=/home/a and no XDG_DATA_HOME, the database comes out as
    // /home/a/.local/share/quillora/quillora.sqlite.
    return join(env.platform, base->native(), {app_dir_name(env.platform), last_name});
}

}  // namespace

Platform build_platform() {
#if defined(_WIN32)
    return Platform::Windows;
#elif defined(__APPLE__)
    return Platform::MacOs;
#else
    return Platform::Linux;
#endif
}

PathEnvironment read_path_environment() {
    PathEnvironment env;
    env.quillora_db = environment_value("QUILLORA_DB");
    env.quillora_media_dir = environment_value("QUILLORA_MEDIA_DIR");
    env.xdg_data_home = environment_value("XDG_DATA_HOME");
    env.xdg_cache_home = environment_value("XDG_CACHE_HOME");
    env.home = environment_value("HOME");
    env.appdata = environment_value("APPDATA");
    env.localappdata = environment_value("LOCALAPPDATA");
    env.platform = build_platform();
    return env;
}

// Gives the directory that holds the application's own one, or none when the needed variables are
// missing. `roaming` matters only on Windows, where it chooses between APPDATA and LOCALAPPDATA.
std::optional<fs::path> platform_base_dirs(const PathEnvironment& env, bool roaming) {
    switch (env.platform) {
        case Platform::MacOs:
            if (!set_and_not_empty(env.home)) return std::nullopt;
            return join(env.platform, *env.home, {"Library", "Application Support"});
        case Platform::Linux:
            // A relative XDG_DATA_HOME is ignored, as the XDG specification asks, and HOME is used
            // instead.
            if (is_posix_absolute(env.xdg_data_home)) return fs::path(*env.xdg_data_home);
            if (!env.home) return std::nullopt;
            return join(env.platform, *env.home, {".local/share"});
        case Platform::Windows: {
            const auto& direct = roaming ? env.appdata : env.localappdata;
            if (set_and_not_empty(direct)) return fs::path(*direct);
            if (!set_and_not_empty(env.home)) return std::nullopt;
            return join(env.platform, *env.home, {"AppData", roaming ? "Roaming" : "Local"});
        }
    }
    return std::nullopt;
}

// The database is roaming and the media directory is not, so on Windows they land under different
// bases; on macOS and Linux they share one application directory.
Result<fs::path> database_path(const PathEnvironment& env) {
    return library_location(env, env.quillora_db, true, kDatabaseFile,
                            "set QUILLORA_DB, or the platform's user data directory");
}

Result<fs::path> database_path() {
    return database_path(read_path_environment());
}

Result<fs::path> media_dir(const PathEnvironment& env) {
    return library_location(env, env.quillora_media_dir, false, kMediaDir,
                            "set QUILLORA_MEDIA_DIR, or the platform's user data directory");
}

Result<fs::path> media_dir() {
    return media_dir(read_path_environment());
}

// Gives the sibling of the media directory named "artwork": "/data/media/" leads to
// "/data/artwork", and a bare "media" to "artwork".
Result<fs::path> artwork_dir(const fs::path& media_dir) {
    // Ignore trailing separators and "." components, then look at the last name.
    std::string path = media_dir.native();
    // "/srv/media/./" shrinks to "/srv/media/." and then to "/srv/media". The size check keeps a
    // lone "/" from being emptied.
    while (path.size() > 1 && (path.ends_with('/') || path.ends_with("/."))) {
        path.resize(path.ends_with('/') ? path.size() - 1 : path.size() - 2);
    }
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(path)
                                      : std::string_view(path).substr(slash + 1);
    // The root and an empty path have no sibling, and what ".." really names cannot be told from
    // the text, so it could not be compared with the artwork name below.
    if (name.empty() || name == "." || name == "..") {
        return Error("media directory must have a directory name");
    }
    // The sibling differs from the media directory exactly when the media directory has another
    // last name.
    if (name == kArtworkDir) return Error("media and artwork cache directories must differ");
    // The slash stays in the parent, so "/media" yields "/artwork" and not a relative path.
    const std::string parent =
        slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    return fs::path(parent + std::string(kArtworkDir));
}

std::optional<fs::path> cache_dir(const PathEnvironment& env) {
    // An absolute XDG_CACHE_HOME wins on every platform, macOS and Windows included, unlike
    // XDG_DATA_HOME, which counts only on Linux. The directory under it is lowercase everywhere.
    if (is_absolute_for(env.platform, env.xdg_cache_home)) {
        return join(env.platform, *env.xdg_cache_home, {"quillora"});
    }
    switch (env.platform) {
        case Platform::MacOs:
            if (!set_and_not_empty(env.home)) return std::nullopt;
            return join(env.platform, *env.home, {"Library", "Caches", "Quillora"});
        case Platform::Linux:
            if (!env.home) return std::nullopt;
            return join(env.platform, *env.home, {".cache", "quillora"});
        case Platform::Windows: {
            // Local data and cache share this base on Windows, so the cache gets its own "cache"
            // directory inside the application's, beside the default media directory.
            const auto base = platform_base_dirs(env, false);
            if (!base) return std::nullopt;
            return join(env.platform, base->native(), {"quillora", "cache"});
        }
    }
    return std::nullopt;
}

std::optional<fs::path> cache_dir() {
    return cache_dir(read_path_environment());
}

}  // namespace quillora::core::paths
