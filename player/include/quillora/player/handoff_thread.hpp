#pragma once

// The handoff client thread: all network traffic of playback handoff for one library runs on it,
// so that the root view never waits on the sync server. The root view sends requests over one
// channel and reads one event per request from another; it stops the thread by leaving a final
// presence in the slot, setting the cancel flag and sending a State request to wake it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "quillora/base/channel.hpp"
#include "quillora/core/sync_client/handoff.hpp"
#include "quillora/player/commands.hpp"

namespace quillora::player::handoff {

using core::sync_client::SyncError;
using core::sync_client::SyncErrorKind;
using core::sync_client::SyncResult;
using core::sync_client::handoff::Client;
using core::sync_client::handoff::NowPlaying;
using core::sync_client::handoff::Presence;

// The largest position the player takes: 63 bits.
inline constexpr std::uint64_t kMaxPositionMs = static_cast<std::uint64_t>(INT64_MAX);

// A request of the root view.
struct HandoffRequest {
    // GET "/v1/state".
    struct State {};
    // POST "/v1/actions" with "playback.report".
    struct Report {
        Presence presence;
    };
    // Play a local episode here after taking playback over.
    struct Takeover {
        std::uint64_t number = 0;  // the root view's request number, handed back
        std::string episode_id;
        std::uint64_t position_ms = 0;
        double speed = 1.0;         // the player's current speed
        bool same_library = false;  // the episode belongs to the library the player is bound to
    };
    // Play here the episode that another device plays.
    struct ContinueHere {
        std::uint64_t number = 0;
        NowPlaying offer;
    };

    std::variant<State, Report, Takeover, ContinueHere> kind;
};

// What the root view needs to start handed-over playback.
struct HandoffStart {
    std::string episode_id;  // local
    PlayRequest request;
    // Episode id on the wire, a new session, the start position and speed, playing.
    Presence presence;
};

// The answer to one request.
struct HandoffEvent {
    struct State {
        SyncResult<core::sync_client::handoff::State> result;
    };
    struct Reported {
        SyncResult<void> result;
    };
    struct Started {
        std::uint64_t number = 0;
        SyncResult<HandoffStart> result;
    };

    std::variant<State, Reported, Started> kind;
};

// The presence the thread publishes as it ends; filled by the root view before it cancels.
struct FinalPresenceSlot {
    std::mutex mutex;
    std::optional<Presence> presence;
};

// The presences the thread is posting to the server. A post still in flight when the thread is
// stopped could reach the server after this device's last report, sent from another thread at
// shutdown, and leave the device "playing" there: that report waits until none is under way.
// Once closed (the thread is stopped) no post begins.
class PresencePosts {
  public:
    // A post begins; false once closed.
    bool begin();
    // The post that began has its answer, or failed.
    void end();
    // No post begins from now on.
    void close();
    // Waits until no post is under way; each ends with its request, within the sync client's
    // own time limit.
    void wait_until_none();

  private:
    std::mutex mutex_;
    std::condition_variable none_;
    int under_way_ = 0;
    bool closed_ = false;
};

// Everything the thread owns, moved into it when it is spawned.
struct HandoffThreadStart {
    Client client;
    base::Receiver<HandoffRequest> requests;
    base::Sender<HandoffEvent> events;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<FinalPresenceSlot> final_presence;
    std::filesystem::path database;
    std::shared_ptr<PresencePosts> posts;
};

// Serves requests until the request channel closes, an event cannot be delivered, the cancel flag
// is seen at the start of a request, or a SignedOut failure has been reported. Except after
// SignedOut, the presence left in the final slot is then published as a report.
void handoff_client_loop(HandoffThreadStart start);

// The thread's body: the loop.
void handoff_thread_main(HandoffThreadStart start);

// Which library of which account a handoff thread serves, from the library's sync status.
struct HandoffIdentity {
    std::filesystem::path database{};
    std::optional<std::string> device_id{};
    std::string server_url{};
    std::optional<std::string> library_id{};

    // The paths name the same file and the rest is equal (two absent library ids are equal).
    bool same_as(const HandoffIdentity& other) const;
};

// The root view's side of a running thread.
struct HandoffThread {
    base::Sender<HandoffRequest> requests;
    base::Receiver<HandoffEvent> events;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<FinalPresenceSlot> final_presence;
    // What the thread is posting, which the report at quit waits for.
    std::shared_ptr<PresencePosts> posts;
    Client client;  // a copy, for the report at quit
    HandoffIdentity identity;
    std::thread thread;

    // Sends a request; false when the thread has ended (the request is dropped).
    bool send(HandoffRequest request);
    // Stops the thread: leaves `final_presence` (or nothing) in the slot, lets no new post
    // begin, sets the cancel flag and wakes the thread with a State request. Returns the thread
    // to detach or join.
    std::thread stop(std::optional<Presence> final_presence);
};

// Creates both channels, the cancel flag and the empty slot, and starts the thread
// ("handoff-client") for the library of `identity`.
HandoffThread spawn_handoff_thread(Client client, HandoffIdentity identity);

}  // namespace quillora::player::handoff
