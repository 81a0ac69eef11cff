#pragma once

// The episode record of every store listing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillora::core {

struct Episode {
    std::string id;
    std::string subscription_id;
    std::string show_title;
    std::string title;
    std::string enclosure_url;
    std::optional<std::int64_t> duration_ms;  // measured when known, else the feed's
    std::optional<std::string> published_at;  // RFC 3339 text from the feed
    std::string show_notes;                   // the feed's notes HTML
    std::int64_t position_ms = 0;             // of its listening checkpoint; 0 without one
    bool played = false;
    bool queued = false;
    bool saved = false;
    // The episode's cached artwork file when usable, else the show's.
    std::optional<std::filesystem::path> artwork_path;
    std::string summary;
    bool current = false;

    bool operator==(const Episode&) const = default;
};

}  // namespace quillora::core
