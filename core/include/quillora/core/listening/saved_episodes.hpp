#pragma once

// One episode of the saved list.

#include <string>

#include "quillora/core/episodes/episode.hpp"

namespace quillora::core {

struct SavedEpisode {
    std::string saved_at;  // UTC timestamp text of the save
    Episode episode;

    bool operator==(const SavedEpisode&) const = default;
};

}  // namespace quillora::core
