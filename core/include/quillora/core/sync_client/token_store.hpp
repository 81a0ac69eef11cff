#pragma once

// The device token of a library lives outside its database, in a small file beside it, behind
// TokenStore so that every part of the application asks for the token of the library at a given
// database path.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::sync_client {

// The device-token store, keyed by a library's database path.
class TokenStore {
  public:
    virtual ~TokenStore() = default;

    // The library's token, or none when it has none.
    virtual base::Result<std::optional<std::string>> get(
        const std::filesystem::path& database) const = 0;
    virtual base::Status set(const std::filesystem::path& database, std::string_view token) = 0;
    // Deletes the library's token; deleting a token that does not exist succeeds.
    virtual base::Status remove(const std::filesystem::path& database) = 0;

    // Whether get yields a token; a failing get counts as no token.
    bool has_token(const std::filesystem::path& database) const;
};

// The token file of the library whose database is `database`: in the same directory, named by
// the database's file name followed by ".sync-token" ("quillora.sync-token" when the path ends in
// no file name).
std::filesystem::path token_path_beside(const std::filesystem::path& database);

// The TokenStore of every library: the token file beside the database, readable and writable by
// its owner only, replaced by rename so that a reader never sees half a token. It holds no data
// of its own.
class FileTokenStore final : public TokenStore {
  public:
    // A missing, unreadable or blank file, or one that is not text, gives no token (never an
    // error). The file's text is trimmed of white space at both ends.
    base::Result<std::optional<std::string>> get(
        const std::filesystem::path& database) const override;
    // Writes the token exactly as given, with no line end.
    base::Status set(const std::filesystem::path& database, std::string_view token) override;
    base::Status remove(const std::filesystem::path& database) override;
};

}  // namespace quillora::core::sync_client
