/*
 * Exchanges playback handoff data with the sync server: which device plays what, and whether a
 * pause is requested. Client::state fetches the reply as raw text, and read_state turns it into a
 * State through the read_json overloads, which nest as the structs do. Client::publish_presence
 * goes the other way, checking a local presence and posting it as an action. Both requests carry
 * the client's token and, when it has one, its library.
 */
#include "quillora/core/sync_client/handoff.hpp"

#include <cmath>

#include "quillora/base/hash.hpp"
#include "quillora/base/json_reader.hpp"
#include "quillora/base/json_value.hpp"
#include "quillora/base/percent_encoding.hpp"
#include "quillora/base/uuid.hpp"
#include "sync_client/exchange.hpp"

namespace quillora::core::sync_client::handoff {

namespace json = base::json;
using base::Status;

namespace {

// The index given to the callback is a position in `fields`, so the switch must follow the order
// of that array, with the last field under default. Here all three members are strings: reordering
// one list without the other would still compile and swap their values. The other overloads work
// the same way.
template <typename R>
Status read_json(R& reader, EpisodeRef& episode) {
    static constexpr std::string_view fields[] = {"id", "identity", "title"};
    static constexpr base::json::RecordInfo info{"struct EpisodeRef",
                                                 "struct EpisodeRef with 3 elements", fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        switch (i) {
            case 0:
                return base::json::read_string(r, episode.id);
            case 1:
                return base::json::read_string(r, episode.identity);
            default:
                return base::json::read_string(r, episode.title);
        }
    });
}

template <typename R>
Status read_json(R& reader, Device& device) {
    static constexpr std::string_view fields[] = {"kind", "id", "name", "current"};
    static constexpr base::json::RecordInfo info{"struct Device", "struct Device with 4 elements",
                                                 fields, 0b0001};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        switch (i) {
            case 0:
                return base::json::read_string(r, device.kind);
            case 1:
                return base::json::read_string(r, device.id);
            case 2:
                return base::json::read_string(r, device.name);
            default:
                return base::json::read_bool(r, device.current);
        }
    });
}

// The overloads for EpisodeRef and Device must stay above this one. They sit in an unnamed
// namespace, where argument-dependent lookup does not find them, so a nested call sees only what
// is declared before it.
template <typename R>
Status read_json(R& reader, NowPlaying& now) {
    static constexpr std::string_view fields[] = {
        "episode", "device", "session_id", "position_ms", "speed", "status", "updated_at_ms"};
    static constexpr base::json::RecordInfo info{"struct NowPlaying",
                                                 "struct NowPlaying with 7 elements", fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        switch (i) {
            case 0:
                // The nested overload continues on the same reader and consumes just the episode's
                // object, after which the outer record goes on with its next field.
                return read_json(r, now.episode);
            case 1:
                return read_json(r, now.device);
            case 2:
                return base::json::read_string(r, now.session_id);
            case 3:
                return base::json::read_u64(r, now.position_ms);
            case 4:
                return base::json::read_f64(r, now.speed);
            case 5:
                return base::json::read_string(r, now.status);
            default:
                return base::json::read_u64(r, now.updated_at_ms);
        }
    });
}

template <typename R>
Status read_json(R& reader, PauseRequest& pause) {
    static constexpr std::string_view fields[] = {"episode", "by_device", "session_id",
                                                  "created_at_ms", "expires_at_ms"};
    static constexpr base::json::RecordInfo info{"struct PauseRequest",
                                                 "struct PauseRequest with 5 elements", fields};
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) -> Status {
        switch (i) {
            case 0:
                return read_json(r, pause.episode);
            case 1:
                return read_json(r, pause.by_device);
            case 2:
                return base::json::read_string(r, pause.session_id);
            case 3:
                return base::json::read_u64(r, pause.created_at_ms);
            default:
                return base::json::read_u64(r, pause.expires_at_ms);
        }
    });
}

template <typename R>
Status read_json(R& reader, State& state) {
    static constexpr std::string_view fields[] = {"now_playing", "pause_request"};
    static constexpr base::json::RecordInfo info{"struct State", "struct State with 2 elements",
                                                 fields, 0b11};
    // An overloaded template cannot be passed by name as an argument. The generic lambda defers
    // the choice, so one object serves both NowPlaying and PauseRequest.
    const auto read_value = [](R& r, auto& value) { return read_json(r, value); };
    return base::json::read_record(reader, info, [&](std::size_t i, R& r) {
        if (i == 0) return base::json::read_optional(r, state.now_playing, read_value);
        return base::json::read_optional(r, state.pause_request, read_value);
    });
}

// A malformed reply and a presence refused before sending both get the Server kind, so a caller
// can tell them apart only by the message.
SyncError failure(std::string message) {
    return SyncError{SyncErrorKind::Server, std::move(message), std::nullopt};
}

}  // namespace

// Parsing comes first and the display strings are treated afterwards, so a reply that does not
// parse returns its error before server_text is called. The token plays no part in the parsing.
base::Result<State> read_state(std::string_view text, std::string_view token) {
    QUILLORA_TRY(State state, base::json::read_whole_text<State>(
                                  text, [](base::json::TextReader& reader, State& state) {
                                      return read_json(reader, state);
                                  }));
    // The names and titles are shown ("Paused: now playing on {}").
    const auto shown = [&](EpisodeRef& episode, Device& device) {
        // Only the two display strings are replaced. Ids, identities, session ids and the status
        // keep the text the server sent, since a changed identity would no longer match a local
        // episode.
        episode.title = server_text(episode.title, token);
        device.name = server_text(device.name, token);
    };
    if (state.now_playing) shown(state.now_playing->episode, state.now_playing->device);
    if (state.pause_request) shown(state.pause_request->episode, state.pause_request->by_device);
    return state;
}

// The id is the SHA-256 of the identity in hex, so any device that knows the identity computes the
// same 64 characters without asking the server. The title cannot be derived from it and stays
// empty.
EpisodeRef episode_ref(std::string_view identity) {
    return EpisodeRef{base::sha256_hex(identity), std::string(identity), ""};
}

SyncResult<State> Client::state() {
    std::string path = "/v1/state";
    // Encoding keeps the id a single parameter: a library "a&b" is sent as "?library=a%26b".
    // Without a library the parameter is left out altogether.
    if (library_) path += "?library=" + base::form_urlencode_component(*library_);
    QUILLORA_TRY(const std::string reply, sync_exchange(http_, "GET", path, token_, std::nullopt));
    // The reader's own error is dropped for a fixed message, while errors of the exchange itself
    // have already been returned unchanged above.
    auto state = read_state(reply, token_);
    if (!state) return failure("invalid playback handoff state");
    return std::move(state).value();
}

SyncResult<void> Client::publish_presence(const Presence& presence, bool takeover) {
    // Both speed limits are inclusive: 0.5 and 3.0 pass, 0.49 and 3.01 do not. A refused presence
    // sends no request.
    const bool valid = !presence.session_id.empty() && std::isfinite(presence.speed) &&
                       presence.speed >= 0.5 && presence.speed <= 3.0 && presence.position_ms >= 0;
    if (!valid) return failure("invalid playback presence");

    base::json::Value action = base::json::Value::object();
    action["episode_id"] = presence.episode_id;
    action["session_id"] = presence.session_id;
    // The check above makes this cast sound: a position of -1 would otherwise become
    // 18446744073709551615.
    action["position_ms"] = static_cast<std::uint64_t>(presence.position_ms);
    action["speed"] = presence.speed;
    // A report says whether playback is running, so a paused player sends false. A takeover leaves
    // the member out, and presence.playing is then ignored.
    if (!takeover) action["playing"] = presence.playing;
    action["type"] = takeover ? "playback.takeover" : "playback.report";
    base::json::Value body = base::json::Value::object();
    // Each call makes a new id, so publishing the same presence twice gives two distinct requests.
    body["request_id"] = base::new_uuid_v4();
    // The member is present even without a library, then as JSON null, unlike the query parameter
    // in state().
    body["library"] = library_ ? base::json::Value(*library_) : base::json::Value();
    body["action"] = std::move(action);
    // The reply says nothing this device needs: it is not read.
    QUILLORA_CHECK(sync_exchange(http_, "POST", "/v1/actions", token_, std::move(body)));
    return {};
}

}  // namespace quillora::core::sync_client::handoff
