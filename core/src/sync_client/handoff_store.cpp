/*
 * Links the store to playback handoff. It builds a client from the saved sync settings and the
 * device token, and translates between local episode ids and the identities sent over the wire.
 * The two translations must agree on the separator and on the show coming first.
 */
#include "quillora/core/outbox/outbox.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

namespace handoff = sync_client::handoff;

namespace {

// Separates the show's sync id from the episode's publisher id in a wire identity.
constexpr char identity_separator = '\x1e';

}  // namespace

// The token is tested before the server address: without a token the result is empty rather than
// an error, even if no server is set. A token without an address is an error.
Result<std::optional<handoff::Client>> Store::handoff_client(
    const sync_client::TokenStore& tokens, const std::filesystem::path& database) {
    QUILLORA_TRY(const auto server_url, sync_meta_value(sync_meta::server_url));
    QUILLORA_TRY(auto library_id, sync_meta_value(sync_meta::library_id));
    QUILLORA_TRY(auto token, tokens.get(database));
    if (!token) return std::optional<handoff::Client>();
    if (!server_url) return Error("no sync server configured");
    QUILLORA_TRY(std::string base_url, sync_client::validate_server_url(*server_url));
    return std::optional<handoff::Client>(handoff::Client(
        sync_client::sync_http_client(base_url), std::move(*token), std::move(library_id)));
}

Result<std::optional<handoff::EpisodeRef>> Store::handoff_episode(std::string_view episode_id) {
    QUILLORA_TRY(const auto key, episode_sync_key(episode_id));
    if (!key) return std::optional<handoff::EpisodeRef>();
    return std::optional<handoff::EpisodeRef>(
        handoff::episode_ref(key->show + identity_separator + key->publisher_id));
}

// Splits at the first separator: "show\x1ea\x1eb" gives the show "show" and the publisher id
// "a\x1eb". An identity with no separator gives an empty result, not an error.
Result<std::optional<std::string>> Store::handoff_local_episode(std::string_view identity) {
    const std::size_t separator = identity.find(identity_separator);
    if (separator == std::string_view::npos) return std::optional<std::string>();
    // The publisher id keeps any further separator.
    return episode_for_sync_key(sync::EpisodeKey{std::string(identity.substr(0, separator)),
                                                 std::string(identity.substr(separator + 1))});
}

}  // namespace quillora::core
