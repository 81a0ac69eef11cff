#pragma once

// Turning sync on from the window: the browser sign-in (a one-shot HTTP listener on the loopback
// address that receives the device credentials the account site sends the browser back with),
// the adoption of device credentials, and the addresses of the account site and sync server.
//
// The listener takes outside input from whatever connects to its port, so every request is
// bounded (request line, headers, an overall deadline per connection), must come from the
// loopback address, must be a GET of "/callback" with exactly the expected keys and the state
// value of this sign-in, and succeeds once. A refused request never ends the wait. Neither the
// token nor the callback's query is ever written anywhere but into the library's token store.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/sync_client/token_store.hpp"

namespace quillora::desktop {

// The one message of every sign-in thread: the new device id, or why signing in failed.
using SignInResult = base::Result<std::string>;

namespace connect {

// The built-in address of the account site and of the sync server (one address serves both).
inline constexpr std::string_view kDefaultServiceUrl = "https://sync.quillora.app";

// The account site's base address: QUILLORA_ACCOUNT_URL trimmed and without trailing "/", or the
// built-in default when the variable is unset, not UTF-8 or empty.
std::string account_url();
// The sync server's base address, from QUILLORA_SYNC_SERVER in the same way.
std::string sync_server_url();

// The one check of an account site address, used for every page this application opens there:
// no query, fragment or control character; a complete http or https address without a user name
// or password; plain http only on the loopback address. Returns the normalised address without a
// trailing "/".
base::Result<std::string> check_account_url(std::string_view text);

// Percent-encodes every byte but ASCII letters, digits and "-", ".", "_", "~".
std::string percent_encode(std::string_view text);

// The decoded value of the first pair with `key` in a query ("+" is a space, "%XX" a byte); a
// pair without "=", a bad "%" sequence or a value that is not UTF-8 is passed over.
std::optional<std::string> query_value(std::string_view query, std::string_view key);

// The value when it is 1 to `max_bytes` long with no white space and no control character.
std::optional<std::string> clean_credential(const std::optional<std::string>& value,
                                            std::size_t max_bytes);

// Compares two state values without stopping at the first difference, so that the time taken
// does not tell how much of a guess was right.
bool states_equal(std::string_view received, std::string_view expected);

// A fresh state value: 64 lower-case hexadecimal digits from two random UUIDs.
std::string new_state_value();

// Why a callback request is refused, as the account site's reason code.
enum class CallbackFailure : std::uint8_t { InvalidRequest, StateMismatch, AlreadyUsed };
std::string_view reason_code(CallbackFailure failure);

struct CallbackCredentials {
    std::string device_id;
    std::string token;
};

// What every answer to the browser needs.
struct ResponseContext {
    std::string device_name;
    // The checked account address, without a trailing "/".
    std::string account_base;
};

// The bounds on one callback connection.
struct CallbackLimits {
    std::size_t request_line_bytes = 32 * 1024;
    std::size_t header_bytes = 16 * 1024;
    // The whole request must arrive and the answer go out within this time.
    std::chrono::milliseconds connection_deadline{5000};
};

// A TCP listener on 127.0.0.1 at a port the system picks. Owns its socket.
class CallbackListener {
  public:
    static base::Result<CallbackListener> bind_loopback();
    CallbackListener(CallbackListener&& other) noexcept;
    CallbackListener& operator=(CallbackListener&& other) noexcept;
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;
    ~CallbackListener();

    std::uint16_t port() const { return port_; }
    int fd() const { return fd_; }

  private:
    CallbackListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Serves one request on the connected socket `fd` and always answers it (a redirect to the
// account site's connected or failed page); returns the credentials only for the valid callback.
// Does not close `fd`.
std::optional<CallbackCredentials> handle_callback(int fd, std::string_view expected_state,
                                                   const ResponseContext& context,
                                                   bool already_used,
                                                   const CallbackLimits& limits = {});

// Why waiting for the browser ended without credentials.
enum class ConnectErrorKind : std::uint8_t { TimedOut, Cancelled, ListenFailed };
struct ConnectError {
    ConnectErrorKind kind;
    std::string system_text;
    std::string text() const;
};

// Everything the waiting thread owns.
struct BrowserWait {
    BrowserWait(CallbackListener listener, std::string state, ResponseContext context,
                std::filesystem::path database, std::shared_ptr<std::atomic<bool>> cancel,
                base::Sender<SignInResult> result)
        : listener(std::move(listener)),
          state(std::move(state)),
          context(std::move(context)),
          database(std::move(database)),
          cancel(std::move(cancel)),
          result(std::move(result)) {}

    CallbackListener listener;
    std::string state;
    ResponseContext context;
    std::filesystem::path database;
    std::shared_ptr<std::atomic<bool>> cancel;
    base::Sender<SignInResult> result;
    // Where the adopted device token is kept.
    std::shared_ptr<core::sync_client::TokenStore> tokens =
        std::make_shared<core::sync_client::FileTokenStore>();
    std::chrono::milliseconds timeout{600'000};
    // How long the port keeps answering "already_used" after the valid callback.
    std::chrono::milliseconds late_window{30'000};
    CallbackLimits limits;
};

// Accepts connections until the valid callback, the cancel flag or the timeout. A refused request
// is answered and waiting goes on. On success the listener moves to a detached thread that
// answers late requests for `late_window`.
std::variant<CallbackCredentials, ConnectError> wait_for_callback(BrowserWait& wait);

// The waiting thread's body: waits, adopts the credentials on the sync server and sends one
// result; a wait the user cancelled ends without one.
void wait_for_browser(BrowserWait wait);

// Answers every request on `listener` with "already_used" until `window` has passed.
void answer_late_callbacks(CallbackListener listener, ResponseContext context,
                           std::chrono::milliseconds window, CallbackLimits limits);

// Stores device credentials as the sync credentials of the library at `database`, linked to the
// account's default server library. Refused when the library already holds a device token, so
// that a new device identity never drops what another identity has not sent yet.
base::Result<std::string> adopt_credentials(std::string_view server_url,
                                            const CallbackCredentials& credentials,
                                            const std::filesystem::path& database,
                                            std::string_view device_name,
                                            core::sync_client::TokenStore& tokens);

// The pasted-credentials thread's body: adopts them on the sync server of sync_server_url().
void adopt_pasted_credentials(CallbackCredentials credentials, std::filesystem::path database,
                              std::string device_name, base::Sender<SignInResult> result,
                              std::shared_ptr<core::sync_client::TokenStore> tokens);

// The sign-in code thread's body: refuses a library that already holds a token, else signs in.
void sign_in_with_code_worker(std::filesystem::path database, std::string server_url,
                              std::string code, std::string device_name,
                              base::Sender<SignInResult> result,
                              std::shared_ptr<core::sync_client::TokenStore> tokens);

// The error text of signing in a library that already holds a device token.
inline constexpr std::string_view kAlreadySignedIn =
    "This library is already signed in to sync. Turn off sync on this device first.";

}  // namespace connect
}  // namespace quillora::desktop
