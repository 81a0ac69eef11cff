#include "quillora/core/artwork/pass.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "quillora/base/files.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/paths.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/address.hpp"
#include "store/access.hpp"
#include "store/query.hpp"

namespace quillora::core::artwork {
namespace {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Status;

constexpr std::string_view kListShowArtwork =
    "SELECT DISTINCT artwork_url FROM subscriptions WHERE artwork_url IS NOT NULL "
    "AND (?1 IS NULL OR artwork_url > ?1) ORDER BY artwork_url LIMIT ?2";
constexpr std::string_view kListEpisodeArtwork =
    "SELECT DISTINCT e.artwork_url FROM json_each(?3) requested "
    "JOIN episodes e ON e.id = requested.value WHERE e.artwork_url IS NOT NULL "
    "AND (?1 IS NULL OR e.artwork_url > ?1) ORDER BY e.artwork_url LIMIT ?2";
constexpr std::string_view kShowNamesUrl =
    "SELECT EXISTS(SELECT 1 FROM subscriptions WHERE artwork_url = ?1)";
constexpr std::string_view kEpisodeNamesUrl =
    "SELECT EXISTS(SELECT 1 FROM episodes e JOIN json_each(?2) requested "
    "ON e.id = requested.value WHERE e.artwork_url = ?1)";
constexpr std::string_view kShowsNamingUrls =
    "SELECT id FROM subscriptions WHERE artwork_url IN (SELECT value FROM json_each(?1)) "
    "UNION SELECT subscription_id FROM episodes "
    "WHERE artwork_url IN (SELECT value FROM json_each(?1)) ORDER BY 1";
constexpr std::string_view kQueueReplacedFile =
    "INSERT OR IGNORE INTO pending_file_deletions (path) "
    "SELECT path FROM artwork_cache WHERE url = ?1";
constexpr std::string_view kUpsertCacheRow =
    "INSERT INTO artwork_cache (url, path) VALUES (?1, ?2) "
    "ON CONFLICT(url) DO UPDATE SET path = excluded.path";

// Whether the back-off of the address's last failure still runs.
constexpr std::string_view kBackingOff =
    "SELECT EXISTS(SELECT 1 FROM artwork_failures "
    "WHERE url = ?1 AND retry_at > strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))";
// Records a failed download: ?1 the address, ?2 the error, ?3 the first back-off and ?4 the
// longest, in seconds. Each failure in a row doubles the back-off of the one before.
constexpr std::string_view kRecordFailure = R"sql(
INSERT INTO artwork_failures (url, failures, retry_at, error)
VALUES (?1, 1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '+' || ?3 || ' seconds'), ?2)
ON CONFLICT(url) DO UPDATE SET
    failures = failures + 1,
    retry_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now',
                        '+' || min(?4, ?3 << min(failures, 20)) || ' seconds'),
    error = excluded.error
)sql";
constexpr std::string_view kForgetFailure = "DELETE FROM artwork_failures WHERE url = ?1";

// The ids as a JSON array of strings, the form the queries read them in.
Result<std::string> ids_json(const std::vector<std::string>& ids) {
    try {
        return nlohmann::json(ids).dump();
    } catch (const nlohmann::json::exception&) {
        return Error("episode IDs must be UTF-8 text");
    }
}

Result<std::vector<std::string>> list_urls(sqlite::Connection& connection,
                                           const std::optional<std::string>& scope_json,
                                           const std::optional<std::string>& after,
                                           std::size_t limit) {
    QUILLORA_TRY(auto query,
                 connection.prepare(scope_json ? kListEpisodeArtwork : kListShowArtwork));
    QUILLORA_CHECK(query.bind(1, after));
    QUILLORA_CHECK(query.bind(2, static_cast<int64_t>(limit + 1)));
    if (scope_json) QUILLORA_CHECK(query.bind(3, *scope_json));
    std::vector<std::string> urls;
    while (true) {
        QUILLORA_TRY(bool row, query.step());
        if (!row) return urls;
        QUILLORA_TRY(auto url, query.get<std::string>(0));
        urls.push_back(std::move(url));
    }
}

Result<bool> url_in_scope(const std::optional<std::string>& scope_json,
                          sqlite::Connection& connection, std::string_view url) {
    QUILLORA_TRY(auto query, connection.prepare(scope_json ? kEpisodeNamesUrl : kShowNamesUrl));
    QUILLORA_CHECK(query.bind(1, url));
    if (scope_json) QUILLORA_CHECK(query.bind(2, *scope_json));
    QUILLORA_TRY(bool row, query.step());
    if (!row) return false;
    return query.get<bool>(0);
}

// The shows that name one of `urls` as their artwork or an episode's.
Result<std::vector<std::string>> shows_naming(sqlite::Connection& connection,
                                              const std::vector<std::string>& urls) {
    QUILLORA_TRY(const std::string urls_json, ids_json(urls));
    std::vector<std::string> ids;
    QUILLORA_CHECK(for_each_row(
        connection, kShowsNamingUrls,
        [&](const sqlite::Statement& row) -> Status {
            QUILLORA_TRY(auto id, row.get<std::string>(0));
            ids.push_back(std::move(id));
            return base::Ok{};
        },
        urls_json));
    return ids;
}

// How the download of one address ended, when it did not fail.
struct Installed {
    enum class Kind { Committed, Skipped, FoundValid } kind;
    std::string existing;  // for FoundValid: the file another worker cached meanwhile
};

// One call's shared state.
struct Pass {
    Store& store;
    std::optional<std::string> scope_json;
    fs::path directory;  // canonical artwork directory
    ArtworkPage page;
    std::vector<std::string> installed;  // the addresses whose new file was committed
    // The addresses whose download failed in this page, and the error of each.
    std::vector<std::pair<std::string, std::string>> failed_downloads;

    sqlite::Connection& db() { return store_connection(store); }

    void fail(const std::string& url, const Error& error) {
        page.failures.push_back({url, error.to_string()});
    }

    // A valid cached file: its variants are made, and it counts as kept.
    void keep(const std::string& url, const fs::path& path) {
        auto created = ensure_variants(path);
        if (!created) return fail(url, created.error());
        ++page.kept;
        page.variants_created += *created;
    }

    // The body of `fetch_url` and its extension, once it proved to be an image. A failure is
    // noted for record_failed_downloads, which stores it with its back-off (under `url`, as
    // listed), so that the address is not asked for again until the back-off has run out.
    Result<std::pair<ArtworkDownload, std::string>> fetch_image(const std::string& url,
                                                                const std::string& fetch_url) {
        auto fetched = [&]() -> Result<std::pair<ArtworkDownload, std::string>> {
            QUILLORA_TRY(ArtworkDownload download, download_artwork(fetch_url));
            QUILLORA_TRY(std::string extension,
                         validate_artwork(download.body, download.content_type));
            return std::pair(std::move(download), std::move(extension));
        }();
        if (!fetched) failed_downloads.emplace_back(url, fetched.error().to_string());
        return fetched;
    }

    // Stores the failed downloads of the page with their back-offs, in one transaction: a
    // commit of its own for each would cost a sync of the log each, and a page of addresses
    // that all fail (a host that lost its images) is common. When they cannot be stored, each
    // one's failure says so in place of the download's error.
    void record_failed_downloads() {
        if (failed_downloads.empty()) return;
        const Status recorded = [&]() -> Status {
            QUILLORA_TRY(auto transaction,
                         sqlite::Transaction::begin(db(), sqlite::TransactionMode::Immediate));
            for (const auto& [url, error] : failed_downloads) {
                QUILLORA_CHECK(db().execute(kRecordFailure, url, error, kArtworkRetryAfterSeconds,
                                            kArtworkRetryAfterMostSeconds));
            }
            return transaction.commit();
        }();
        if (!recorded) {
            const std::string error =
                Error(recorded.error()).context("record artwork failure").to_string();
            for (auto& failure : page.failures) {
                const bool noted =
                    std::any_of(failed_downloads.begin(), failed_downloads.end(),
                                [&](const auto& failed) { return failed.first == failure.url; });
                if (noted) failure.error = error;
            }
        }
        failed_downloads.clear();
    }

    // Downloads `fetch_url`, writes it beside its final place and, inside one immediate
    // transaction, points the row of `url` at it. Every failure removes the files it made.
    Result<Installed> install(const std::string& url, const std::string& fetch_url) {
        QUILLORA_TRY(auto fetched, fetch_image(url, fetch_url));
        const auto& [download, extension] = fetched;
        const fs::path final_path = directory / (base::new_uuid_v4() + "." + extension);
        if (!base::is_valid_utf8(final_path.native())) {
            return Error("artwork path must be UTF-8");
        }
        QUILLORA_TRY(base::PendingFile temp, base::PendingFile::create(final_path));
        QUILLORA_CHECK(temp.write(download.body));
        QUILLORA_CHECK(temp.finish());

        QUILLORA_TRY(auto transaction,
                     sqlite::Transaction::begin(db(), sqlite::TransactionMode::Immediate));
        QUILLORA_TRY(const bool named, url_in_scope(scope_json, db(), url));
        if (!named) return Installed{Installed::Kind::Skipped, {}};
        QUILLORA_TRY(const auto cached, cached_artwork_path(db(), url));
        if (cached && is_valid_cached_artwork(*cached)) {
            return Installed{Installed::Kind::FoundValid, *cached};
        }
        QUILLORA_CHECK(db().execute(kQueueReplacedFile, url));
        QUILLORA_CHECK(db().execute(kUpsertCacheRow, url, final_path.native()));
        QUILLORA_CHECK(db().execute(kForgetFailure, url));
        const Status renamed = temp.commit();
        // Held before the rename's outcome is known: a rename that placed the file but failed
        // to sync its directory still leaves nothing behind.
        InstalledFile installed(final_path);
        if (!renamed) return Error(renamed.error()).context("publish artwork cache file");
        QUILLORA_CHECK(transaction.commit());
        installed.publish();
        return Installed{Installed::Kind::Committed, {}};
    }

    // Keeps a valid cached file of `url` or installs a new one; true when a new file was
    // committed, every other outcome is already counted.
    bool download_if_needed(const std::string& url) {
        auto checked = feed::http_url(url);
        if (!checked) {
            fail(url, checked.error());
            return false;
        }
        auto cached = cached_artwork_path(db(), url);
        if (!cached) {
            fail(url, cached.error());
            return false;
        }
        if (*cached && is_valid_cached_artwork(**cached)) {
            keep(url, **cached);
            return false;
        }
        auto backing_off = query_flag(db(), kBackingOff, url);
        if (!backing_off) {
            fail(url, backing_off.error());
            return false;
        }
        if (*backing_off) {
            ++page.waiting;
            return false;
        }
        auto installed = install(url, *checked);
        if (!installed) {
            fail(url, installed.error());
            return false;
        }
        switch (installed->kind) {
            case Installed::Kind::Skipped:
                ++page.skipped;
                return false;
            case Installed::Kind::FoundValid:
                keep(url, installed->existing);
                return false;
            case Installed::Kind::Committed:
                break;
        }
        return true;
    }

    // One listed address; only a failure to read the committed row back ends the call.
    Status handle(const std::string& url) {
        if (!download_if_needed(url)) return base::Ok{};
        ++page.downloaded;
        installed.push_back(url);
        QUILLORA_TRY(const auto committed, cached_artwork_path(db(), url));
        if (!committed) return base::Ok{};
        auto created = ensure_variants(*committed);
        if (!created) {
            page.failures.push_back(
                {url, fmt::format("artwork variants: {}", created.error().to_string())});
        } else {
            page.variants_created += *created;
        }
        return base::Ok{};
    }
};

Result<fs::path> prepare_directory(const fs::path& media_dir) {
    QUILLORA_TRY(const fs::path directory, paths::artwork_dir(media_dir));
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) {
        return base::io_error(error, "create directory", directory)
            .context("create artwork cache directory");
    }
    fs::path canonical = fs::canonical(directory, error);
    if (error) return base::io_error(error, "resolve directory", directory);
    return canonical;
}

}  // namespace

Result<std::optional<std::string>> cached_artwork_path(sqlite::Connection& connection,
                                                       std::string_view url) {
    QUILLORA_TRY(auto query, connection.prepare("SELECT path FROM artwork_cache WHERE url = ?1"));
    QUILLORA_CHECK(query.bind(1, url));
    QUILLORA_TRY(bool row, query.step());
    if (!row) return std::optional<std::string>();
    QUILLORA_TRY(auto path, query.get<std::string>(0));
    return std::optional<std::string>(std::move(path));
}

Result<bool> artwork_url_in_scope(const ArtworkScope& scope, sqlite::Connection& connection,
                                  std::string_view url) {
    std::optional<std::string> scope_json;
    if (scope) {
        QUILLORA_TRY(scope_json, ids_json(*scope));
    }
    return url_in_scope(scope_json, connection, url);
}

Result<ArtworkPage> artwork_pass(Store& store, const fs::path& media_dir, const ArtworkScope& scope,
                                 const ArtworkPassRequest& request) {
    if (request.limit == 0 || request.limit > kMaxArtworkBatch) {
        return Error::format("artwork batch limit must be between 1 and {}", kMaxArtworkBatch);
    }
    ArtworkCursor cursor = request.cursor.value_or(ArtworkCursor{scope, {}, {}, false});
    if (cursor.episode_ids != scope) {
        return Error("artwork cursor belongs to a different scope or episode-ID set");
    }
    QUILLORA_TRY(fs::path directory, prepare_directory(media_dir));
    Pass pass{store, std::nullopt, std::move(directory), {}, {}, {}};
    if (scope) {
        QUILLORA_TRY(pass.scope_json, ids_json(*scope));
    }

    std::vector<std::string> urls;
    if (!cursor.urls_done) {
        QUILLORA_TRY(urls, list_urls(store_connection(store), pass.scope_json, cursor.after_url,
                                     request.limit));
        cursor.urls_done = urls.size() <= request.limit;
        if (!cursor.urls_done) urls.resize(request.limit);
    }
    for (const std::string& url : urls) {
        cursor.after_url = url;  // a failing address is not tried again in this pass
        const Status handled = pass.handle(url);
        if (!handled) {
            pass.record_failed_downloads();
            return handled.error();
        }
    }
    pass.record_failed_downloads();

    ArtworkPage page = std::move(pass.page);
    if (!pass.installed.empty()) {
        auto shows = shows_naming(store_connection(store), pass.installed);
        page.changed_show_ids =
            shows ? std::optional(std::move(*shows)) : std::optional<std::vector<std::string>>();
    }
    if (cursor.urls_done) {
        QUILLORA_TRY(CleanupPage cleanup,
                     store.retry_file_cleanup_page(request.limit, cursor.cleanup_after));
        page.cleanup_failures = std::move(cleanup.failures);
        cursor.cleanup_after = std::move(cleanup.next_cursor);
        page.more = cleanup.more;
    } else {
        page.more = true;
    }
    if (page.more) page.next = std::move(cursor);
    return page;
}

void artwork_worker(fs::path database, fs::path media_dir, base::Receiver<ArtworkPageRequest> pages,
                    base::Sender<ArtworkPassResult> results, std::chrono::milliseconds idle) {
    std::optional<Store> store;
    while (true) {
        std::optional<ArtworkPageRequest> page = store ? pages.recv_for(idle) : pages.recv();
        if (!page) {
            if (pages.finished()) return;
            // Idle: the store is closed, and opened again for the next page.
            store.reset();
            continue;
        }
        auto outcome = [&]() -> Result<ArtworkPage> {
            if (!store) {
                QUILLORA_TRY(Store opened, Store::open_existing(database));
                store.emplace(std::move(opened));
            }
            if (page->episode_ids)
                return store->fetch_episode_artwork(media_dir, *page->episode_ids, page->request);
            return artwork_pass(*store, media_dir, std::nullopt, page->request);
        }();
        if (!results.send(ArtworkPassResult{std::move(page->episode_ids), std::move(outcome)}))
            return;
    }
}

}  // namespace quillora::core::artwork

namespace quillora::core {

Result<artwork::ArtworkPage> Store::fetch_episode_artwork(
    const std::filesystem::path& media_dir, const std::vector<std::string>& episode_ids,
    const artwork::ArtworkPassRequest& request) {
    if (episode_ids.size() > artwork::kMaxArtworkEpisodeIds) {
        return Error::format("at most {} episode IDs per artwork pass",
                             artwork::kMaxArtworkEpisodeIds);
    }
    std::vector<std::string> ids = episode_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return artwork::artwork_pass(*this, media_dir, ids, request);
}

}  // namespace quillora::core
