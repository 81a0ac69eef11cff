#pragma once

// Playback handoff between the devices of one library, over the sync server: "/v1/state" tells
// what another device plays and whether some device asked this one to pause; "/v1/actions"
// carries this device's presence, as a report or as a claim to take playback over.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/sync_client/sync_client.hpp"

namespace quillora::core::sync_client::handoff {

// An episode as the wire names it.
struct EpisodeRef {
    std::string id;        // lowercase hexadecimal SHA-256 of identity
    std::string identity;  // the show's sync id, U+001E, the episode's publisher id
    std::string title;     // this device sends it empty

    bool operator==(const EpisodeRef&) const = default;
};

struct Device {
    std::string kind;  // "" when the server gives none
    std::string id;
    std::string name;      // made fit to show (server_text)
    bool current = false;  // the device named is the one that asks

    bool operator==(const Device&) const = default;
};

// What a device of the library plays or played last.
struct NowPlaying {
    EpisodeRef episode;
    Device device;
    std::string session_id;
    std::uint64_t position_ms = 0;
    double speed = 1.0;
    std::string status;  // "playing" and "recent" are acted on; other values are kept as they are
    std::uint64_t updated_at_ms = 0;

    bool operator==(const NowPlaying&) const = default;
};

// Another device's request that the device playing `session_id` pause.
struct PauseRequest {
    EpisodeRef episode;
    Device by_device;
    std::string session_id;
    std::uint64_t created_at_ms = 0;  // later requests for a session have larger values
    std::uint64_t expires_at_ms = 0;

    bool operator==(const PauseRequest&) const = default;
};

// The reply of "/v1/state".
struct State {
    std::optional<NowPlaying> now_playing;
    std::optional<PauseRequest> pause_request;

    bool operator==(const State&) const = default;
};

// This device's playback presence.
struct Presence {
    std::string episode_id;  // the EpisodeRef id
    std::string session_id;
    std::int64_t position_ms = 0;
    double speed = 1.0;
    bool playing = false;
};

// Reads a "/v1/state" reply strictly: unknown keys are skipped, but a key given twice, a missing
// required field, a value of the wrong type, a negative or fractional number where an unsigned
// integer belongs (even 1.0), or a reply that is neither an object nor an array is an error.
// Every record may also come as the array of its fields in declaration order. The device names
// and episode titles, which are shown, pass through server_text with `token`.
base::Result<State> read_state(std::string_view text, std::string_view token = {});

// The wire reference of an episode with this sync identity (its title empty).
EpisodeRef episode_ref(std::string_view identity);

// The handoff client of one library; each thread holds its own copy.
class Client {
  public:
    Client(SyncHttpClient http, std::string token, std::optional<std::string> library)
        : http_(std::move(http)), token_(std::move(token)), library_(std::move(library)) {}

    const std::optional<std::string>& library() const { return library_; }

    // GET "/v1/state", with "?library=" and the form-encoded library id when the client has one.
    // A reply that does not read as a State is "invalid playback handoff state".
    SyncResult<State> state();
    // POST "/v1/actions" with the presence as a report, or as a takeover (without "playing").
    // A presence without a session, with a speed outside 0.5 to 3 or not finite, or with a
    // negative position is "invalid playback presence", and nothing is sent.
    SyncResult<void> publish_presence(const Presence& presence, bool takeover);

  private:
    SyncHttpClient http_;
    std::string token_;
    std::optional<std::string> library_;
};

}  // namespace quillora::core::sync_client::handoff
