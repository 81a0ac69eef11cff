#pragma once

// Every exchange with the sync server: the check of a server address, the HTTP client bound to
// one server, and one request function that frames a JSON request with the device token and turns
// a failed reply into a SyncError of a fixed kind. Also the two account-level requests that belong
// to no sync pass: the list of the account's libraries and the minting of a sibling sign-in code.
//
// The device token travels only to the validated server address: requests follow no redirects
// (a redirect is a server failure), TLS servers are always verified, and no error text carries
// the token.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/http.hpp"
#include "quillora/base/json_reader.hpp"
#include "quillora/base/result.hpp"

namespace quillora::core::sync_client {

// The kind of a sync failure. The order is fixed; callers decide on retries by kind.
enum class SyncErrorKind : std::uint8_t {
    NotEnrolled,      // the library has no device identity
    SignedOut,        // status 401, code "unauthorized", or no device token
    UpdateRequired,   // code "unsupported_schema"
    SequenceReuse,    // code "sequence_reuse"
    WrongDevice,      // code "wrong_device"
    PayloadTooLarge,  // status 413 without one of the codes above
    Network,          // no HTTP response at all
    Server,           // every other failure, malformed replies included
};

// "NotEnrolled", "SignedOut", ...: the text of a kind inside messages.
std::string_view sync_error_kind_name(SyncErrorKind kind);

// The kind of a failed reply: the first of these that matches, codes compared exactly: status
// 401, code "unauthorized", "unsupported_schema", "sequence_reuse", "wrong_device", status 413;
// else Server.
SyncErrorKind sync_error_kind_for(int status, std::string_view code);

// What a failed reply's error code asks of a sync pass beyond its kind, told where the reply is
// read, so that the pass decides by it and never by the words of a message.
enum class SyncServerCode : std::uint8_t {
    Other,             // no code the pass acts on, or no reply at all
    SnapshotRequired,  // "snapshot_required": the log since the cursor is gone, fetch a snapshot
    SequenceGap,       // "sequence_gap": the server lacks earlier operations of this device
};

// The code of a failed reply, compared exactly: "snapshot_required", "sequence_gap"; else Other.
// Whatever the status.
SyncServerCode sync_server_code_for(std::string_view code);

struct SyncError {
    SyncErrorKind kind = SyncErrorKind::Server;
    std::string message;
    // Whole seconds before the next automatic attempt; set only where a sync pass records the
    // failure.
    std::optional<std::uint64_t> retry_after_seconds;
    // The server's error code as far as a pass acts on it; Other for failures of the client's own.
    SyncServerCode code = SyncServerCode::Other;

    // The text as messages and logs show it.
    const std::string& to_string() const { return message; }

    bool operator==(const SyncError&) const = default;
};

template <typename T>
using SyncResult = base::Result<T, SyncError>;

// The largest reply body read, in bytes (4 MiB), for every reply but the snapshot's.
inline constexpr std::uint64_t max_reply_bytes = 4 * 1024 * 1024;
// The largest "/v1/snapshot" reply body read, in bytes (64 MiB). A snapshot carries the whole
// merged state of the library: at 60,000 episodes, each with its current flag and a third of them
// played, that state is about 18 MiB (some 310 bytes an episode), so the cap holds libraries more
// than three times as large, or with longer keys, while a hostile server still cannot make the
// client hold unbounded memory.
inline constexpr std::uint64_t max_snapshot_reply_bytes = 64 * 1024 * 1024;
// The limit of one whole request, from resolving the server's name to the end of the reply.
inline constexpr std::chrono::seconds request_timeout{30};

// The time limits of a sync server's requests.
struct SyncTimeouts {
    // One whole request, from resolving the server's name to the end of the reply; for a
    // download (sync_download), up to its reply's head.
    std::chrono::milliseconds request = request_timeout;
    // A download's body has no limit as a whole, which a large reply over a slow link would
    // overrun: it fails when it stops, when less than a byte a second arrives over this long.
    std::chrono::milliseconds stalled = request_timeout;

    bool operator==(const SyncTimeouts&) const = default;
};

// The client of one sync server. A copy has HTTP agents of its own, for another thread.
class SyncHttpClient {
  public:
    // `base_url` should come from validate_server_url; each request checks it again.
    explicit SyncHttpClient(std::string base_url, SyncTimeouts timeouts = {});
    SyncHttpClient(const SyncHttpClient& other)
        : SyncHttpClient(other.base_url_, other.timeouts_) {}
    SyncHttpClient& operator=(const SyncHttpClient& other);
    SyncHttpClient(SyncHttpClient&&) noexcept = default;
    SyncHttpClient& operator=(SyncHttpClient&&) noexcept = default;

    const std::string& base_url() const { return base_url_; }
    const SyncTimeouts& timeouts() const { return timeouts_; }
    // The agent of requests bounded as a whole.
    base::http::Client& agent() { return agent_; }
    // The agent of downloads, which fail only when their reply stops coming; made at its first
    // use.
    base::http::Client& download_agent();

  private:
    std::string base_url_;
    SyncTimeouts timeouts_;
    base::http::Client agent_;
    std::optional<base::http::Client> download_agent_;
};

SyncHttpClient sync_http_client(std::string_view base_url, SyncTimeouts timeouts = {});

// One JSON request. `method` "POST" posts `body` (written compactly; "{}" when absent) as
// application/json; any other method text sends a GET without a body. `path` begins with "/" and
// is appended to the base address. With a token the request carries "Authorization: Bearer ...".
//
// A status from 200 to 299 gives the reply's JSON value (null for an empty body). A 2xx reply
// that is larger than `max_bytes` or is not JSON is a Server failure. Any other status is a
// failure whose message is "{message} ({code}, HTTP {status})" from the reply's "/error/message"
// ("sync server error" when absent) and "/error/code"; redirects included. No response at all is
// a Network failure "cannot reach the sync server: {}".
SyncResult<base::json::Value> sync_request(SyncHttpClient& client, std::string_view method,
                                           std::string_view path,
                                           const std::optional<std::string>& token,
                                           std::optional<base::json::Value> body,
                                           std::uint64_t max_bytes = max_reply_bytes);
// The same request without a body.
SyncResult<base::json::Value> sync_request(SyncHttpClient& client, std::string_view method,
                                           std::string_view path,
                                           const std::optional<std::string>& token);

// A GET of a reply too large to fit the limit of a whole request over a slow link (the
// snapshot): framed, capped and read as sync_request does, but bounded by the client's download
// limits, so that it fails only when the reply head is late or the body stops coming. A body
// that stops is a Network failure "cannot reach the sync server: the reply stopped coming (less
// than a byte a second for {} s)".
SyncResult<base::json::Value> sync_download(SyncHttpClient& client, std::string_view path,
                                            const std::optional<std::string>& token,
                                            std::uint64_t max_bytes);

// Checks a server address typed by the user or stored with a library and gives its normalised
// form without trailing "/". Only https, or http on the loopback names "localhost", "127.0.0.1"
// and "[::1]"; no user name, password, query or fragment.
base::Result<std::string> validate_server_url(std::string_view text);

// A text that came from the server (a message, a reader's error about a reply, a device or
// library name) made fit to show and store: the escapes of JSON strings read (a reader's error
// quotes a value so), control characters removed, every occurrence of
// `token` (none when empty) replaced by "[device token]", then cut to at most 200 characters
// (the last an ellipsis when cut). Every such text passes through here before it is stored or
// shown. Linear in the length of `text`.
std::string server_text(std::string_view text, std::string_view token = {});

// One library of the signed-in account.
struct ServerLibrary {
    std::string id;
    std::string name;  // empty when the server gives none
    bool is_default = false;

    bool operator==(const ServerLibrary&) const = default;
};

// A sign-in code for one further library of the account.
struct SiblingCode {
    std::string code;
    std::string library_id;
    std::string library_name;  // empty when the server gives none

    bool operator==(const SiblingCode&) const = default;
};

// The account's libraries in the server's order. Blocking. A failure says what went wrong in its
// kind (Network: no answer came; Server: the address was refused or the answer not understood)
// and in its message.
SyncResult<std::vector<ServerLibrary>> fetch_server_libraries(std::string_view server_url,
                                                              std::string_view token);

// Mints a sign-in code for the server library `library_id`, or, without one, for a new server
// library named `library_name`. Blocking.
base::Result<SiblingCode> mint_sibling_code(std::string_view server_url, std::string_view token,
                                            const std::optional<std::string>& library_id,
                                            const std::optional<std::string>& library_name);

}  // namespace quillora::core::sync_client
