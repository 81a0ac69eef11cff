#pragma once

// Bringing every library on this device onto the sync account that one of them is signed in to:
// each is linked to a server library (the original library to the account's default one, the
// others by name, or to a new server library of their name), those not signed in get a device
// identity of their own through a code minted with the signed-in library's token, and the
// account's libraries that no local library holds are remembered as server-only.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/channel.hpp"
#include "quillora/base/result.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/core/sync_client/token_store.hpp"

namespace quillora::core {

namespace sync_client {
// The server libraries that no local library is linked to, as the registry keeps them: at most
// this many, first in the server's order, and no more of them than their ids and names in this
// many bytes. Those past either bound are not kept, and pairing's report says so.
inline constexpr std::size_t kMaxServerOnlyLibraries = 1000;
inline constexpr std::size_t kMaxServerOnlyBytes = 512 * 1024;

// Links and signs in every library of `registry` and saves it; gives the server libraries that no
// local library is linked to, in the server's order (all of them; the registry keeps those within
// the bounds above). A server library whose id is not usable (is_usable_server_library_id) is
// passed over as if not listed, and one without a name to show (server_library_ref) is neither
// given nor kept. The first failure ends pairing; links saved and libraries signed in before it
// stay. Blocking.
base::Result<std::vector<ServerLibrary>> pair_libraries(LibraryRegistry& registry,
                                                        std::string_view server_url,
                                                        std::string_view device_name,
                                                        TokenStore& tokens);

// What to tell the person when the server listed `listed` libraries that no local library is
// linked to and the registry keeps `kept` of them; none when it keeps them all.
std::optional<std::string> server_only_notice(std::size_t listed, std::size_t kept);
}  // namespace sync_client

// What pairing has to tell the person once it is done.
struct PairingReport {
    // Set when the server lists more libraries than the registry keeps.
    std::optional<std::string> notice;
};

// The libraries worker's body: loads the registry beside `base_database`, pairs its libraries
// under this device's name with the token store `tokens`, and sends the report or the error.
void library_pairing_worker(std::filesystem::path base_database, std::string server_url,
                            base::Sender<base::Result<PairingReport>> result,
                            std::shared_ptr<sync_client::TokenStore> tokens);

}  // namespace quillora::core
