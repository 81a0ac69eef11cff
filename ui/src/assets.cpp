/*
 * Serves assets from a table of path and bytes pairs by linear search; if a path is entered twice,
 * loading gives the first and listing gives both.
 */
#include "quillora/ui/assets.hpp"

namespace quillora::ui {

std::optional<std::string_view> StaticAssets::load(std::string_view path) const {
    for (const auto& [entry_path, bytes] : entries_) {
        if (entry_path == path) return bytes;
    }
    return std::nullopt;
}

std::vector<std::string> StaticAssets::list(std::string_view prefix) const {
    std::vector<std::string> paths;
    for (const auto& [entry_path, bytes] : entries_) {
        if (entry_path.starts_with(prefix)) paths.emplace_back(entry_path);
    }
    return paths;
}

}  // namespace quillora::ui
