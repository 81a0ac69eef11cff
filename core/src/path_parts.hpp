#pragma once

// Paths taken apart into components, so that paths are compared and named the same way however
// they are spelled: repeated separators, a trailing separator and "." inside a path are ignored;
// ".." is kept as written (no file system is consulted).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::core {

// The components of `path`: "/" for the root, "." only at the start of a relative path, then the
// names and "..".
std::vector<std::string_view> path_components(std::string_view path);

// Whether two paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The last component when it is a name; none for an empty path, the root, "." and "..".
std::optional<std::string> last_name(const std::filesystem::path& path);

// `path` with its last name replaced by `name`; appended when the path ends in no name.
std::filesystem::path with_last_name(const std::filesystem::path& path, std::string_view name);

}  // namespace quillora::core
