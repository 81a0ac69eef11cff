#include "quillora/core/libraries/pairing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "path_parts.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/device_name.hpp"
#include "quillora/core/libraries/open_library.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::core {

namespace fs = std::filesystem;

namespace sync_client {
namespace {

base::Result<SyncStatus> status_of(const fs::path& database, const TokenStore& tokens) {
    QUILLORA_TRY(Store store, Store::open_existing(database));
    return store.sync_status(tokens, database);
}

// The first server library, in the server's order, named `name` ignoring case and not linked
// yet.
const ServerLibrary* unlinked_named(const std::vector<ServerLibrary>& server,
                                    const std::set<std::string>& linked, std::string_view name) {
    const std::string wanted = base::to_lower(name);
    for (const ServerLibrary& library : server) {
        if (!linked.contains(library.id) && base::to_lower(library.name) == wanted) return &library;
    }
    return nullptr;
}

}  // namespace

base::Result<std::vector<ServerLibrary>> pair_libraries(LibraryRegistry& registry,
                                                        std::string_view server_url,
                                                        std::string_view device_name,
                                                        TokenStore& tokens) {
    QUILLORA_TRY(const std::string address, validate_server_url(server_url));

    std::optional<std::string> account_token;
    for (const LibraryEntry& entry : registry.libraries) {
        // A library whose file is gone is neither made again nor paired.
        if (is_missing_library_file(entry.path)) continue;
        QUILLORA_TRY(const SyncStatus status, status_of(entry.path, tokens));
        if (!status.signed_in) continue;
        QUILLORA_TRY(auto token, tokens.get(entry.path));
        if (token) {
            account_token = std::move(token);
            break;
        }
    }
    if (!account_token) {
        return base::Error("no library on this device is signed in; sign in once first");
    }

    auto listed = fetch_server_libraries(address, *account_token);
    if (!listed) return base::Error(listed.error().to_string());
    // A library whose id is no text (empty, or holding control characters) can be neither linked
    // nor kept: it is passed over as if the server did not list it.
    std::vector<ServerLibrary> server;
    for (ServerLibrary& library : *listed) {
        if (is_usable_server_library_id(library.id)) server.push_back(std::move(library));
    }
    const auto default_library = std::find_if(server.begin(), server.end(),
                                              [](const ServerLibrary& l) { return l.is_default; });
    if (default_library == server.end()) {
        return base::Error("server account has no default library");
    }
    const auto on_server = [&](const std::string& id) {
        return std::any_of(server.begin(), server.end(),
                           [&](const ServerLibrary& l) { return l.id == id; });
    };

    std::set<std::string> linked;
    for (const LibraryEntry& entry : registry.libraries) {
        if (entry.server_library_id) linked.insert(*entry.server_library_id);
    }

    // The entries are copied: linking saves the registry, which may not move them, but the copy
    // keeps this loop independent of that.
    const std::vector<LibraryEntry> entries = registry.libraries;
    for (const LibraryEntry& entry : entries) {
        if (is_missing_library_file(entry.path)) continue;
        const bool original = same_path(entry.path, registry.base_database);
        QUILLORA_TRY(const SyncStatus status, status_of(entry.path, tokens));
        const auto link = [&](const std::string& id) -> base::Status {
            linked.insert(id);
            return registry.set_server_library(entry.id, id);
        };

        if (status.signed_in) {
            if (status.library_id) {
                QUILLORA_CHECK(link(*status.library_id));
                continue;
            }
            const ServerLibrary* target =
                original ? &*default_library : unlinked_named(server, linked, entry.name);
            if (target) QUILLORA_CHECK(link(target->id));
            continue;
        }

        std::optional<std::string> target_id;
        std::optional<std::string> target_name;
        if (status.library_id && on_server(*status.library_id)) {
            target_id = status.library_id;
        } else if (original) {
            target_id = default_library->id;
        } else if (const ServerLibrary* named = unlinked_named(server, linked, entry.name)) {
            target_id = named->id;
        } else {
            target_name = entry.name;
        }
        QUILLORA_TRY(const SiblingCode code,
                     mint_sibling_code(address, *account_token, target_id, target_name));
        {
            QUILLORA_TRY(Store store, Store::open_existing(entry.path));
            QUILLORA_CHECK(store.sync_sign_in(address, code.code, tokens, entry.path, device_name));
        }
        QUILLORA_TRY(const SyncStatus signed_in, status_of(entry.path, tokens));
        if (signed_in.library_id) QUILLORA_CHECK(link(*signed_in.library_id));
    }

    // The unlinked libraries that can be shown and made into a library here: one without a name
    // (none given, or one of control characters only) is not offered.
    std::vector<ServerLibrary> unlinked;
    std::vector<ServerLibraryRef> offered;
    for (const ServerLibrary& library : server) {
        if (linked.contains(library.id)) continue;
        auto ref = server_library_ref(library.id, library.name);
        if (!ref) continue;
        unlinked.push_back(library);
        offered.push_back(std::move(*ref));
    }
    // What a server lists is kept within bounds, so that the registry stays a file that a start
    // reads: the first libraries in the server's order, up to a count and a size.
    registry.server_only.clear();
    std::size_t kept_bytes = 0;
    for (ServerLibraryRef& library : offered) {
        const std::size_t bytes = library.id.size() + library.name.size();
        if (registry.server_only.size() == kMaxServerOnlyLibraries ||
            kept_bytes + bytes > kMaxServerOnlyBytes) {
            break;
        }
        kept_bytes += bytes;
        registry.server_only.push_back(std::move(library));
    }
    QUILLORA_CHECK(registry.save());
    return unlinked;
}

std::optional<std::string> server_only_notice(std::size_t listed, std::size_t kept) {
    if (kept >= listed) return std::nullopt;
    return fmt::format(
        "The sync server lists {} libraries that no library here is linked to; only the first {} "
        "are kept.",
        listed, kept);
}

}  // namespace sync_client

void library_pairing_worker(fs::path base_database, std::string server_url,
                            base::Sender<base::Result<PairingReport>> result,
                            std::shared_ptr<sync_client::TokenStore> tokens) {
    base::Result<PairingReport> outcome = [&]() -> base::Result<PairingReport> {
        QUILLORA_TRY(LibraryRegistry registry, LibraryRegistry::load_or_create(base_database));
        QUILLORA_TRY(
            const std::vector<sync_client::ServerLibrary> unlinked,
            sync_client::pair_libraries(registry, server_url, default_device_name(), *tokens));
        return PairingReport{
            sync_client::server_only_notice(unlinked.size(), registry.server_only.size())};
    }();
    (void)result.send(std::move(outcome));
}

}  // namespace quillora::core
