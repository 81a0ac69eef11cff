// The duration the audio engine measured from the file it plays.

#include "quillora/core/store/store.hpp"

namespace quillora::core {

Status Store::save_measured_duration(std::string_view episode_id, std::string_view enclosure_url,
                                     std::int64_t duration_ms) {
    if (duration_ms < 1) return Error("measured duration must be positive");
    // The enclosure check keeps a duration measured from an address that a feed refresh has
    // since replaced from landing on the new file.
    return connection_.execute(
        "UPDATE episodes SET measured_duration_ms = ?3 WHERE id = ?1 AND enclosure_url = ?2 "
        "AND measured_duration_ms IS NOT ?3",
        episode_id, enclosure_url, duration_ms);
}

}  // namespace quillora::core
