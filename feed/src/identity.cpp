/*
 * Trims trailing slashes from the path of a parsed feed address, joins two ids around a separator,
 * and hashes an id with SHA-256 into hex.
 */
#include "quillora/feed/identity.hpp"

#include "quillora/base/hash.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::feed::identity {

base::Result<std::string> normalize_feed_url(std::string_view feed_url) {
    QUILLORA_TRY(base::Url url, parse_http_url(feed_url));
    std::string_view path = url.path();
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    // A path of slashes alone becomes "/", so "/feed//" gives "/feed" and "//" gives "/".
    if (path.size() != url.path().size()) url.set_path(path.empty() ? "/" : path);
    return url.href();
}

std::string episode_sync_id(std::string_view show_sync_id, std::string_view publisher_id) {
    std::string id;
    id.reserve(show_sync_id.size() + 1 + publisher_id.size());
    id += show_sync_id;
    id += separator;
    id += publisher_id;
    return id;
}

std::string handoff_episode_id(std::string_view episode_sync_id) {
    return base::sha256_hex(episode_sync_id);
}

}  // namespace quillora::feed::identity
