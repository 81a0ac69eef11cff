#include "quillora/base/thread.hpp"

#include <algorithm>
#include <utility>

#include "quillora/base/uuid.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/fetch.hpp"
#include "quillora/feed/identity.hpp"
#include "quillora/player/handoff_thread.hpp"

namespace quillora::player::handoff {

namespace {

using base::Error;
using base::Result;

SyncError server_error(std::string message) {
    return SyncError{SyncErrorKind::Server, std::move(message), std::nullopt};
}

// A step's failure as the root view sees it: its text with the context phrases.
SyncError server_error(const Error& error) {
    return server_error(error.to_string());
}

Result<std::optional<core::Episode>> find_episode(core::Store& store,
                                                  const std::string& episode_id) {
    QUILLORA_TRY(auto episodes, store.episodes());
    for (core::Episode& episode : episodes) {
        if (episode.id == episode_id) return std::optional<core::Episode>(std::move(episode));
    }
    return std::optional<core::Episode>();
}

// The local episode and the start speed and requested position.
struct Resolved {
    std::string episode_id;
    double speed = 1.0;
    std::uint64_t position_ms = 0;
};

Result<Resolved, SyncError> resolve_takeover(core::Store& store,
                                             const HandoffRequest::Takeover& request) {
    auto found = find_episode(store, request.episode_id);
    if (!found) return server_error(found.error());
    if (!*found) return server_error("episode is no longer available");
    Resolved resolved{request.episode_id, request.speed, request.position_ms};
    if (!request.same_library) {
        auto settings = store.show_settings((*found)->subscription_id);
        if (!settings) return server_error(settings.error());
        if (settings->playback_speed) {
            resolved.speed = *settings->playback_speed;
        } else {
            auto fallback = store.default_speed();
            if (!fallback) return server_error(fallback.error());
            resolved.speed = *fallback;
        }
    }
    return resolved;
}

// The show part of an identity names the feed on another device's word: it passes the checks of
// an address the user typed before anything is fetched, and the show is imported under its
// normalised address, which is the identity every device gives it.
Result<std::optional<std::string>> import_missing_show(core::Store& store,
                                                       const std::string& identity) {
    const std::size_t separator = identity.find(feed::identity::separator);
    if (separator == std::string::npos) return Error("invalid episode identity");
    QUILLORA_TRY(const std::string feed_url,
                 feed::identity::normalize_feed_url(identity.substr(0, separator)));
    QUILLORA_TRY(const feed::FeedDocument document, feed::fetch(feed_url));
    QUILLORA_CHECK(store.import_feed(feed_url, document));
    return store.handoff_local_episode(identity);
}

// Where the offer's playback stands by the server now: the state the offer came from may be
// seconds old, while the other device went on playing and reported newer positions. The newest
// report of the same device and episode gives the position and speed; without one (or when the
// state cannot be read) the offer's own stay.
void take_newest_report(Client& client, const NowPlaying& offer, Resolved& resolved) {
    auto state = client.state();
    if (!state || !state->now_playing) return;
    const NowPlaying& now = *state->now_playing;
    if (now.device.id != offer.device.id || now.episode.id != offer.episode.id ||
        now.updated_at_ms < offer.updated_at_ms) {
        return;
    }
    resolved.position_ms = now.position_ms;
    resolved.speed = now.speed;
}

Result<Resolved, SyncError> resolve_continue(core::Store& store,
                                             const HandoffRequest::ContinueHere& request) {
    const std::string& identity = request.offer.episode.identity;
    auto local = store.handoff_local_episode(identity);
    if (!local) return server_error(local.error());
    if (!*local) {
        local = import_missing_show(store, identity);
        if (!local) return server_error(local.error());
        if (!*local) return server_error("episode is no longer in its feed");
    }
    return Resolved{std::move(**local), request.offer.speed, request.offer.position_ms};
}

// A post to the server under way, counted in the thread's posts until it ends.
class PostUnderWay {
  public:
    explicit PostUnderWay(PresencePosts& posts) : posts_(posts), began_(posts.begin()) {}
    ~PostUnderWay() {
        if (began_) posts_.end();
    }
    PostUnderWay(const PostUnderWay&) = delete;
    PostUnderWay& operator=(const PostUnderWay&) = delete;
    // False once the thread was stopped: nothing is to be posted.
    bool began() const { return began_; }

  private:
    PresencePosts& posts_;
    bool began_;
};

SyncError cancelled() {
    return SyncError{SyncErrorKind::Network, "handoff cancelled", std::nullopt};
}

// Resolution, the takeover claim and the start record of a Takeover or ContinueHere request.
SyncResult<HandoffStart> start_here(Client& client, const HandoffThreadStart& start,
                                    const HandoffRequest& request) {
    auto store = core::Store::open_existing(start.database);
    if (!store) return server_error(store.error());
    const auto* continued = std::get_if<HandoffRequest::ContinueHere>(&request.kind);
    Result<Resolved, SyncError> resolved =
        continued ? resolve_continue(*store, *continued)
                  : resolve_takeover(*store, std::get<HandoffRequest::Takeover>(request.kind));
    if (!resolved) return std::move(resolved).error();

    auto episode = find_episode(*store, resolved->episode_id);
    if (!episode) return server_error(episode.error());
    if (!*episode) return server_error("episode is unavailable");
    auto ref = store->handoff_episode(resolved->episode_id);
    if (!ref) return server_error(ref.error());
    if (!*ref) return server_error("episode is not synced");
    auto stored = store->resume_position(resolved->episode_id);
    if (!stored) return server_error(stored.error());
    if (start.cancel->load()) return server_error("handoff cancelled");
    if (continued) take_newest_report(client, continued->offer, *resolved);
    // A position that came from the server is held to what the player takes.
    std::uint64_t position = std::min(resolved->position_ms, kMaxPositionMs);
    if (*stored)
        position =
            std::max(position, static_cast<std::uint64_t>(std::max<std::int64_t>(**stored, 0)));

    std::string session = base::new_uuid_v4();

    Presence presence{(*ref)->id, std::move(session), static_cast<std::int64_t>(position),
                      resolved->speed, true};
    // The claim and its withdrawal are one post: a last report at shutdown goes after both.
    const PostUnderWay post(*start.posts);
    if (!post.began()) return server_error("handoff cancelled");
    auto claimed = client.publish_presence(presence, true);
    const auto withdraw = [&] {
        Presence stopped = presence;
        stopped.playing = false;
        (void)client.publish_presence(stopped, false);
    };
    if (!claimed) {
        // A transport failure may have reached the server: no device stays paused for a session
        // that never starts.
        if (claimed.error().kind == SyncErrorKind::Network) withdraw();
        return std::move(claimed).error();
    }
    if (start.cancel->load()) {
        withdraw();
        return cancelled();
    }
    return HandoffStart{std::move(resolved->episode_id), std::move(**episode), std::move(presence)};
}

// Handles one request; gives its event.
HandoffEvent handle(Client& client, const HandoffThreadStart& start, HandoffRequest request) {
    if (std::holds_alternative<HandoffRequest::State>(request.kind)) {
        return HandoffEvent{HandoffEvent::State{client.state()}};
    }
    if (auto* report = std::get_if<HandoffRequest::Report>(&request.kind)) {
        const PostUnderWay post(*start.posts);
        if (!post.began()) return HandoffEvent{HandoffEvent::Reported{cancelled()}};
        return HandoffEvent{
            HandoffEvent::Reported{client.publish_presence(report->presence, false)}};
    }
    const std::uint64_t number = std::holds_alternative<HandoffRequest::Takeover>(request.kind)
                                     ? std::get<HandoffRequest::Takeover>(request.kind).number
                                     : std::get<HandoffRequest::ContinueHere>(request.kind).number;
    return HandoffEvent{HandoffEvent::Started{number, start_here(client, start, request)}};
}

bool signed_out(const HandoffEvent& event) {
    return std::visit(
        [](const auto& answer) {
            return !answer.result && answer.result.error().kind == SyncErrorKind::SignedOut;
        },
        event.kind);
}

}  // namespace

void handoff_client_loop(HandoffThreadStart start) {
    Client client = start.client;
    while (auto request = start.requests.recv()) {
        if (start.cancel->load()) break;
        HandoffEvent event = handle(client, start, std::move(*request));
        const bool ends = signed_out(event);
        if (!start.events.send(std::move(event))) break;
        if (ends) return;
    }
    std::optional<Presence> final_presence;
    {
        std::lock_guard lock(start.final_presence->mutex);
        final_presence.swap(start.final_presence->presence);
    }
    if (final_presence) (void)client.publish_presence(*final_presence, false);
}

void handoff_thread_main(HandoffThreadStart start) {
    handoff_client_loop(std::move(start));
}

bool PresencePosts::begin() {
    const std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++under_way_;
    return true;
}

void PresencePosts::end() {
    {
        const std::lock_guard lock(mutex_);
        --under_way_;
    }
    none_.notify_all();
}

void PresencePosts::close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
}

void PresencePosts::wait_until_none() {
    std::unique_lock lock(mutex_);
    none_.wait(lock, [this] { return under_way_ == 0; });
}

bool HandoffThread::send(HandoffRequest request) {
    return requests.send(std::move(request));
}

std::thread HandoffThread::stop(std::optional<Presence> presence) {
    {
        std::lock_guard lock(final_presence->mutex);
        final_presence->presence = std::move(presence);
    }
    posts->close();
    cancel->store(true);
    (void)requests.send(HandoffRequest{HandoffRequest::State{}});
    return std::move(thread);
}

bool HandoffIdentity::same_as(const HandoffIdentity& other) const {
    std::error_code failed;
    const bool same_file = std::filesystem::equivalent(database, other.database, failed);
    if (failed && database.lexically_normal() != other.database.lexically_normal()) return false;
    if (!failed && !same_file) return false;
    return device_id == other.device_id && server_url == other.server_url &&
           library_id == other.library_id;
}

HandoffThread spawn_handoff_thread(Client client, HandoffIdentity identity) {
    auto [request_sender, request_receiver] = base::channel<HandoffRequest>();
    auto [event_sender, event_receiver] = base::channel<HandoffEvent>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto slot = std::make_shared<FinalPresenceSlot>();
    auto posts = std::make_shared<PresencePosts>();
    HandoffThreadStart start{client,
                             std::move(request_receiver),
                             std::move(event_sender),
                             cancel,
                             slot,
                             identity.database,
                             posts};
    std::thread thread = base::named_thread("handoff-client", [start = std::move(start)]() mutable {
        // What the handoff writes to the library (a show it imports, the place it brings) lets
        // a person's own writes go first.
        const core::BackgroundWork background;
        handoff_thread_main(std::move(start));
    });
    return HandoffThread{std::move(request_sender), std::move(event_receiver), std::move(cancel),
                         std::move(slot),           std::move(posts),          std::move(client),
                         std::move(identity),       std::move(thread)};
}

}  // namespace quillora::player::handoff
