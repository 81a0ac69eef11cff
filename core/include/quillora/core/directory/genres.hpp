#pragma once

// The podcast directory's genre tree, built in: the browse view shows its names as category chips
// and charts are asked for by its ids.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace quillora::core::directory {

struct Genre {
    std::string_view name;            // the directory's category name, shown to the user
    std::span<const Genre> children;  // sub-genres; none has children of its own
    std::uint32_t id;                 // the directory's genre id
};

// The 19 top-level genres, in the order the browse view shows them (110 nodes in all).
extern const std::array<Genre, 19> GENRES;

// The node with `id` anywhere in the trees of `genres` (depth first, in order), or null.
const Genre* find_genre(std::span<const Genre> genres, std::uint32_t id);

}  // namespace quillora::core::directory
