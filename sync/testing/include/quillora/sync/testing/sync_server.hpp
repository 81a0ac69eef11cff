#pragma once

// A sync server for tests on 127.0.0.1 (cpp-httplib, a free port) that speaks the whole sync
// protocol: device enrolment by sign-in code, the account's libraries, sibling codes, the operation
// log of each library with pulls and acknowledgements, snapshots merged with the real
// State::apply, and playback handoff (presence per device; a takeover asks the devices playing to
// pause). One account; every device token belongs to one library of it.
//
// It takes only what the client sends, so that a client that sends anything else fails against it:
// a request without the client's User-Agent ("Quillora/{version} ({platform})"), a sign-in with an
// Authorization header, a POST that is not "application/json", a GET that carries or announces a
// body, a query or body with other keys or keys in another order than the client sends, a body
// that is not compact JSON or repeats a key, a pushed operation not in its canonical text, a pull
// of another page size than the client's or with a percent-encoded value, an action whose request
// id is not a lower-case UUID version 4, a presence with an empty session, a speed outside 0.5 to
// 3 or an episode id that is not a wire id: each is refused with 400 "invalid_request", a push of
// more than 100 operations with 413 "payload_too_large". These checks come before any answer a
// test put in place. A resent operation (same device, sequence and content) is taken once;
// another operation under a used sequence number, also one under the same id whose content
// changed, is "sequence_reuse", one that skips numbers "sequence_gap". The handoff state names
// only other devices' presences; a presence that stopped playing stays "recent" for 30 s and then
// lapses.
//
// Errors are answered as {"error": {"code": ..., "message": ...}}. Knobs let a test replace any
// answer (status, HTML, oversized or redirecting bodies), ask for a snapshot, keep "more" true,
// delay answers, hold requests until released, move the server's clock on, and read the log of
// the requests received (each once carried out, in the order the server took them).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillora/base/json_reader.hpp"
#include "quillora/sync/op.hpp"
#include "quillora/sync/state_json.hpp"

namespace quillora::base::testing {
class HttpServer;
}  // namespace quillora::base::testing

namespace quillora::sync::testing {

class SyncServer {
  public:
    // One request as received.
    struct Request {
        std::string method;
        std::string path;   // without the query
        std::string query;  // without "?"; empty when none
        std::optional<std::string> authorization;
        std::string content_type;
        std::string body;
        int status = 0;  // what the server answered
    };

    // An answer that replaces the protocol's own.
    struct Canned {
        int status = 200;
        std::string body;
        std::string content_type = "application/json";
        std::vector<std::pair<std::string, std::string>> headers;
        int times = -1;  // how many requests it answers; -1: every one
        int passed = 0;  // how many requests go to the protocol before it answers

        // The same answer, given once `requests` requests have gone to the protocol.
        Canned after(int requests) && {
            passed = requests;
            return std::move(*this);
        }

        static Canned json(int status, std::string body, int times = -1) {
            return Canned{status, std::move(body), "application/json", {}, times};
        }
        static Canned html(int status, std::string body) {
            return Canned{status, std::move(body), "text/html", {}, -1};
        }
        static Canned redirect(int status, std::string location) {
            return Canned{status, "", "text/plain", {{"Location", std::move(location)}}, -1};
        }
    };

    // A status and a JSON body.
    struct Reply {
        int status = 200;
        std::string body;
    };

    struct Enrolment {
        std::string device_id;
        std::string token;
        std::string library_id;
    };

    // Starts with one library, the account's default, named `default_library_name`.
    explicit SyncServer(std::string default_library_name = "Library");
    ~SyncServer();
    SyncServer(const SyncServer&) = delete;
    SyncServer& operator=(const SyncServer&) = delete;

    // "http://127.0.0.1:{port}" followed by `path`.
    std::string url(std::string_view path = "") const;

    // --- The account ---

    std::string default_library_id() const;
    // Adds a library to the account and gives its id.
    std::string add_library(std::string name);
    // A single-use sign-in code for "/v1/devices" that joins the library (the default one when
    // none is named).
    std::string issue_code(std::optional<std::string> library_id = std::nullopt);
    // Enrols a device as "/v1/devices" would, without a request.
    Enrolment enroll(std::string device_name, std::optional<std::string> library_id = std::nullopt);
    // The token no longer signs anything in.
    void revoke(std::string_view device_id);
    // The title the handoff state gives an episode, by its sync identity.
    void set_episode_title(std::string identity, std::string title);

    // --- What the server holds ---

    // The library's operation log in order; the cursor of the n-th operation is n.
    std::vector<Op> operations(std::string_view library_id) const;
    // Appends as "/v1/ops" does for the operation's own device; false when refused.
    bool append(std::string_view library_id, const Op& op);
    // The last cursor the device acknowledged.
    std::optional<std::uint64_t> acknowledged(std::string_view device_id) const;
    // The snapshot that "/v1/snapshot" would give the library now.
    Snapshot snapshot(std::string_view library_id) const;

    // --- Knobs ---

    // Answers requests of `method` to `path` (no query) with `canned` instead, once a request has
    // passed the checks of its framing.
    void answer(std::string method, std::string path, Canned canned);
    // The next `times` pulls answer with the error code "snapshot_required".
    void require_snapshot(int times = 1);
    // Every pull says "more": true.
    void endless_more(bool on = true);
    // Waits before answering requests to `path` (every path when empty).
    void delay(std::chrono::milliseconds duration, std::string path = "");
    // The next `times` requests to `path` are carried out, but their answers are lost: a 502
    // with an HTML body comes back instead, as from a proxy whose server went away mid-answer.
    void lose_answers(std::string path, int times = 1);
    // The next `times` requests to `path` are received and then held, before they are carried
    // out, until `release`: requests still in flight while the client goes on.
    void hold(std::string path, int times = 1);
    // How many requests are being held now.
    std::size_t holding() const;
    // The held requests are carried out, and the holds not used yet are dropped.
    void release();
    // Moves the server's clock (presence times, pause requests) on by `duration`.
    void advance_clock(std::chrono::milliseconds duration);

    std::vector<Request> requests() const;
    void clear_requests();

    // Stops listening (requests then fail to connect) and listens again on the same port, as a
    // server restarted with what it holds.
    void stop();
    void restart();

  private:
    struct Library {
        std::string id;
        std::string name;
        bool is_default = false;
        std::vector<Op> log;
    };
    struct Device {
        std::string id;
        std::string name;
        std::string token;
        std::string library_id;
        bool revoked = false;
    };
    struct Presence {
        std::string episode_id;
        std::string session_id;
        std::uint64_t position_ms = 0;
        double speed = 1.0;
        bool playing = false;
        std::uint64_t updated_at_ms = 0;
    };
    struct PauseRequest {
        std::string target_device;
        std::string by_device;
        std::string episode_id;
        std::string session_id;
        std::uint64_t created_at_ms = 0;
        std::uint64_t expires_at_ms = 0;
    };

    void listen(int port);
    std::uint64_t now_ms() const;

    // The protocol, with mutex_ held.
    Reply handle(const std::string& method, const std::string& path, const std::string& query,
                 const std::optional<std::string>& authorization, const std::string& body);
    // The refusal of a request whose framing the client never sends; none when it is sound.
    static std::optional<Reply> misframed(const std::string& method, const std::string& path,
                                          const std::string& query, const std::string& user_agent,
                                          const std::optional<std::string>& authorization,
                                          const std::string& content_type, bool announces_body,
                                          const std::string& body);
    Library* library(std::string_view id);
    const Library* library(std::string_view id) const;
    Device* device_for(const std::optional<std::string>& authorization);
    Enrolment enroll_locked(std::string device_name, const std::string& library_id);
    // Checks `ops` against the log as "/v1/ops" does and appends them all, or none: the error
    // reply when refused. With `author`, every operation must be that device's.
    std::optional<Reply> append_locked(Library& library, const std::vector<Op>& ops,
                                       const std::optional<std::string>& author);
    Snapshot snapshot_of(const Library& library) const;
    base::json::Value json_device(const std::string& device_id, bool current) const;

    Reply devices(const std::string& body);
    Reply libraries() const;
    Reply sibling(const std::string& body);
    Reply push(const Device& device, const std::string& body);
    Reply pull(const Device& device, const std::string& query);
    Reply snapshot_reply(const Device& device) const;
    Reply ack(const Device& device, const std::string& body);
    Reply handoff_state(const Device& device, const std::string& query);
    Reply actions(const Device& device, const std::string& body);

    mutable std::mutex mutex_;
    std::map<std::string, Library, std::less<>> libraries_;
    std::vector<std::string> library_order_;
    std::map<std::string, Device, std::less<>> devices_;
    std::map<std::string, std::string, std::less<>> codes_;  // code -> library id
    std::map<std::string, std::uint64_t, std::less<>> acknowledged_;
    std::map<std::string, std::map<std::string, Presence, std::less<>>, std::less<>> presence_;
    std::vector<PauseRequest> pauses_;
    std::set<std::string, std::less<>> request_ids_;
    std::map<std::string, std::string, std::less<>> episode_titles_;
    std::map<std::pair<std::string, std::string>, Canned> canned_;
    std::map<std::string, std::chrono::milliseconds, std::less<>> delays_;
    std::map<std::string, int, std::less<>> lost_answers_;
    std::map<std::string, int, std::less<>> holds_;
    std::size_t holding_ = 0;
    std::uint64_t releases_ = 0;
    std::condition_variable hold_ended_;
    int snapshot_required_ = 0;
    bool endless_more_ = false;
    std::uint64_t last_pause_at_ms_ = 0;
    std::chrono::milliseconds clock_offset_{0};
    int next_id_ = 1;
    std::vector<Request> requests_;

    int port_ = 0;
    std::unique_ptr<base::testing::HttpServer> http_;  // last: stops before the state goes
};

}  // namespace quillora::sync::testing
