#pragma once

// Where the base library keeps its data: its database file, its media directory, the artwork
// cache beside a media directory, and the application's cache directory. Three platform layouts
// are known; a build uses its own, and the resolvers that take a PathEnvironment compute any of
// them. Nothing here keeps state or creates a directory: every call reads the environment afresh.

#include <filesystem>
#include <optional>
#include <string>

#include "quillora/base/result.hpp"

namespace quillora::core::paths {

enum class Platform { Linux, Windows, MacOs };

// The layout of the platform this build runs on.
Platform build_platform();

// The variables one resolution reads, byte for byte (a value need not be UTF-8). Unset is
// nullopt; set to the empty string is an empty value.
struct PathEnvironment {
    std::optional<std::string> quillora_db;
    std::optional<std::string> quillora_media_dir;
    std::optional<std::string> xdg_data_home;
    std::optional<std::string> xdg_cache_home;
    std::optional<std::string> home;
    std::optional<std::string> appdata;
    std::optional<std::string> localappdata;
    Platform platform = build_platform();
};

// Reads the variables from the process environment, with the build's platform.
PathEnvironment read_path_environment();

// The platform's data base directory; `roaming` chooses between the roaming and the local
// application data on Windows and is ignored elsewhere.
std::optional<std::filesystem::path> platform_base_dirs(const PathEnvironment& env, bool roaming);

// The database file of the base library: QUILLORA_DB unchanged when set, else the platform's.
base::Result<std::filesystem::path> database_path(const PathEnvironment& env);
base::Result<std::filesystem::path> database_path();

// The media directory of the base library: QUILLORA_MEDIA_DIR unchanged when set, else the
// platform's.
base::Result<std::filesystem::path> media_dir(const PathEnvironment& env);
base::Result<std::filesystem::path> media_dir();

// The artwork cache directory that belongs to a media directory: its sibling named "artwork".
base::Result<std::filesystem::path> artwork_dir(const std::filesystem::path& media_dir);

// The application's cache directory; none means working without a cache.
std::optional<std::filesystem::path> cache_dir(const PathEnvironment& env);
std::optional<std::filesystem::path> cache_dir();

}  // namespace quillora::core::paths
