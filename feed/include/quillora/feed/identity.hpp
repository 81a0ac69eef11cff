#pragma once

// The identities by which every device of a library recognises a show and its episodes.

#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::feed::identity {

// Joins a show identity and a publisher id in an episode identity; it never occurs in a
// normalised address, so the pair splits again at its first occurrence.
inline constexpr char separator = '\x1e';

// The show identity (`ShowKey`): the feed address as `http_url` returns it, with trailing "/"
// removed from its path ("/" stays when nothing else is left). Fails exactly as `http_url` does.
base::Result<std::string> normalize_feed_url(std::string_view feed_url);

// The episode identity: show identity, U+001E, publisher id, joined as they are.
std::string episode_sync_id(std::string_view show_sync_id, std::string_view publisher_id);

// The episode identity of playback handoff: the lower-case hex SHA-256 of the episode identity.
std::string handoff_episode_id(std::string_view episode_sync_id);

}  // namespace quillora::feed::identity
