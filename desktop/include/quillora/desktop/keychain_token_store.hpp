#pragma once

// The device tokens of a desktop session: kept in the Secret Service (through QtKeychain) when one
// answers on the session bus, in the owner-only file beside each database otherwise.
//
// Nothing asks the keyring, nor the bus whether a keyring runs, while sync is off: a library
// whose database holds no device identity has its token (if any) in the file beside it. The
// keyring is first asked when sync is turned on (a token is stored) or when the token of a
// library with a device identity is read.
//
// QtKeychain answers asynchronously on the event loop of the thread that started the job. Every
// job of the process runs on one thread of its own ("quillora-keychain"), which waits for nobody:
// a worker thread that asks for a token waits for that thread's answer (with a deadline), and the
// window's thread never waits at all. It reads what the store already knows; a token it does not
// know yet is read in the background and reported to the listener once it is known, and a change
// it makes is applied to what the store knows at once and written in the background.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"
#include "quillora/core/sync_client/token_store.hpp"

namespace quillora::desktop {

class KeychainTokenStore final : public core::sync_client::TokenStore {
  public:
    // The keychain service under which every library's entry is kept.
    static constexpr std::string_view kService = "Quillora";
    // How long a worker thread waits for the keyring (which may be asking the user to unlock it).
    static constexpr std::chrono::seconds kAnswerWait{120};

    // Called on the window's thread when a token read in the background has become known, or
    // when a change made from the window's thread failed (then `failure` says why, and the store
    // reads the entry afresh the next time it is asked).
    using Listener = std::function<void(const std::filesystem::path& database,
                                        const std::optional<base::Error>& failure)>;

    KeychainTokenStore();
    ~KeychainTokenStore() override;
    KeychainTokenStore(const KeychainTokenStore&) = delete;
    KeychainTokenStore& operator=(const KeychainTokenStore&) = delete;

    // The keyring's entry, else a token left in the file beside the database (which then moves
    // into the keyring: the file is removed once the keyring holds it).
    base::Result<std::optional<std::string>> get(
        const std::filesystem::path& database) const override;
    // Stores the token in the keyring and removes any token file beside the database.
    base::Status set(const std::filesystem::path& database, std::string_view token) override;
    // Removes the keyring's entry and any token file beside the database.
    base::Status remove(const std::filesystem::path& database) override;

    void set_listener(Listener listener);

    // The key of a library's entry: its database path, made absolute and normal, so that every
    // spelling of one path finds one entry.
    static std::string entry_key(const std::filesystem::path& database);

    struct State;

  private:
    // Whether the entry of `database` is asked of the keyring: sync is on for it (or that cannot
    // be told), and a Secret Service answers.
    bool uses_keyring_for(const std::string& key, const std::filesystem::path& database) const;

    std::shared_ptr<State> state_;
};

// Whether a Secret Service answers on the session bus: its name has an owner, or the bus can
// start it. Asks the bus daemon only, never the service itself.
bool secret_service_available();

// The application's token store: the keyring when a Secret Service answers on the session bus,
// the token file beside each database otherwise (decided when the keyring is first needed).
std::shared_ptr<core::sync_client::TokenStore> open_token_store();

}  // namespace quillora::desktop
