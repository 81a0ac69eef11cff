/*
 * Splits paths as plain text and builds comparison and renaming on the resulting components,
 * without asking the file system.
 */
#include "path_parts.hpp"

namespace quillora::core {

// The views point into the caller's text, which must outlive them. "/a//b/./c/" gives "/", "a",
// "b", "c", and "./a/." gives ".", "a".
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') components.push_back("/");
    while (i < path.size()) {
        // With no separator left, find gives npos and min turns it into the size; i then passes
        // the end and the loop stops.
        const std::size_t end = std::min(path.find('/', i), path.size());
        const std::string_view part = path.substr(i, end - i);
        const bool leading_dot = part == "." && i == 0;
        if (!part.empty() && (part != "." || leading_dot)) components.push_back(part);
        i = end + 1;
    }
    return components;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return path_components(a.native()) == path_components(b.native());
}

std::optional<std::string> last_name(const std::filesystem::path& path) {
    const auto components = path_components(path.native());
    if (components.empty()) return std::nullopt;
    const std::string_view last = components.back();
    if (last == "/" || last == "." || last == "..") return std::nullopt;
    return std::string(last);
}

std::filesystem::path with_last_name(const std::filesystem::path& path, std::string_view name) {
    // "/a/b/" with "c" becomes "/a/c", while "a/.." has no name to replace and becomes "a/../c".
    if (!last_name(path)) return path / name;
    auto components = path_components(path.native());
    components.pop_back();
    std::filesystem::path result;
    for (const std::string_view component : components)
        result /= component;
    return result / name;
}

}  // namespace quillora::core
