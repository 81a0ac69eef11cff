#include "quillora/core/sync_client/token_store.hpp"

#include "path_parts.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::core::sync_client {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Ok;
using base::Result;
using base::Status;

constexpr unsigned kOwnerOnly = 0600;
// Far more than any token a server hands out.
constexpr std::size_t kMaxTokenFileBytes = 64 * 1024;

}  // namespace

bool TokenStore::has_token(const fs::path& database) const {
    const auto token = get(database);
    return token.has_value() && token->has_value();
}

fs::path token_path_beside(const fs::path& database) {
    const std::optional<std::string> name = last_name(database);
    if (!name) return with_last_name(database, "quillora.sync-token");
    return with_last_name(database, base::to_utf8_lossy(*name) + ".sync-token");
}

Result<std::optional<std::string>> FileTokenStore::get(const fs::path& database) const {
    const auto content = base::read_file(token_path_beside(database), kMaxTokenFileBytes);
    if (!content || !base::is_valid_utf8(*content)) return std::optional<std::string>();
    const std::string_view token = base::trim_white_space(*content);
    if (token.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::string(token));
}

Status FileTokenStore::set(const fs::path& database, std::string_view token) {
    const fs::path file = token_path_beside(database);
    const fs::path directory = file.parent_path();
    if (!directory.empty()) {
        std::error_code error;
        fs::create_directories(directory, error);
        if (error) return base::io_error(error, "create directory", directory);
    }
    // A temporary left behind by an interrupted write under the fixed name is removed (a link is
    // removed itself, never followed).
    fs::path stale = file;
    stale += ".tmp";
    std::error_code stale_error;
    fs::remove(stale, stale_error);
    // Created private under a fresh name: a file or link already lying beside the token file is
    // never written through, and the token is never readable by others, not even for a moment.
    return base::replace_file(file, token, kOwnerOnly).context("install device token file");
}

Status FileTokenStore::remove(const fs::path& database) {
    std::error_code error;
    const fs::path file = token_path_beside(database);
    fs::remove(file, error);
    if (error) return base::io_error(error, "delete", file).context("delete device token file");
    return Ok{};
}

}  // namespace quillora::core::sync_client
