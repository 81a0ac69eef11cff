#include "quillora/core/store/store.hpp"

#include <sqlite3.h>

#include <utility>

#include "library_search/search_index.hpp"
#include "quillora/base/memory.hpp"
#include "quillora/core/store/schema.hpp"
#include "sqlite/commit_gate.hpp"
#include "sqlite/wal_checkpoints.hpp"
#include "store/log_recovery.hpp"
#include "store/migrations.hpp"

namespace quillora::core {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// The page cache every connection opens with.
constexpr std::string_view kUsualPageCache = "PRAGMA cache_size = -16384";
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

Result<sqlite::Connection> open_connection(const std::filesystem::path& path, bool create) {
    const std::string& name = path.native();
    // SQLite reads an empty name as a private temporary database, deleted when it closes.
    if (name.empty()) return Error("database path is empty");
    QUILLORA_TRY(auto connection,
                 sqlite::Connection::open(name, kOpenFlags | (create ? SQLITE_OPEN_CREATE : 0)));
    // The same goes for in-memory databases and "file:" URIs without a file name.
    if (connection.filename().empty()) {
        return Error::format("database path {:?} names no file, so the library would be lost",
                             name);
    }
    return connection;
}

// Whether the file at `path` is known to be gone; a "file:" address is left to SQLite.
bool is_missing(const std::filesystem::path& path) {
    if (path.native().starts_with("file:")) return false;
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() ==
           std::filesystem::file_type::not_found;
}

thread_local int background_work = 0;

}  // namespace

BackgroundWork::BackgroundWork() {
    ++background_work;
}

BackgroundWork::~BackgroundWork() {
    --background_work;
}

bool BackgroundWork::on_this_thread() {
    return background_work > 0;
}

Store::Store(Store&& other) noexcept
    : connection_(std::move(other.connection_)),
      clock_(std::move(other.clock_)),
      search_index_left_(std::exchange(other.search_index_left_, false)),
      sync_state_cache_(std::move(other.sync_state_cache_)),
      checkpoint_index_(std::move(other.checkpoint_index_)) {}

Store& Store::operator=(Store&& other) noexcept {
    if (this != &other) {
        write_left_search_index();
        connection_ = std::move(other.connection_);
        clock_ = std::move(other.clock_);
        search_index_left_ = std::exchange(other.search_index_left_, false);
        sync_state_cache_ = std::move(other.sync_state_cache_);
        checkpoint_index_ = std::move(other.checkpoint_index_);
    }
    return *this;
}

Store::~Store() {
    write_left_search_index();
}

void Store::write_left_search_index() noexcept {
    if (!search_index_left_ || connection_.handle() == nullptr) return;
    try {
        // A failure leaves the rows for the next write of the index; search finds them meanwhile.
        static_cast<void>(write_search_index());
    } catch (...) {
    }
    search_index_left_ = false;
}

Result<Store> Store::open(const std::filesystem::path& path) {
    return open_with(path, true);
}

Result<Store> Store::open_existing(const std::filesystem::path& path) {
    return open_with(path, false);
}

Result<Store> Store::open_with(const std::filesystem::path& path, bool create) {
    QUILLORA_CHECK(recover_log_of_empty_file(path).context("open podcast database"));
    // Checked after the log's recovery, which may move the file aside; SQLite is not asked to
    // create it either, should it go meanwhile.
    if (!create && is_missing(path)) {
        return Error::format("library file {} is missing", path.string())
            .with_os_error(std::make_error_code(std::errc::no_such_file_or_directory))
            .context("open podcast database");
    }
    QUILLORA_TRY(auto connection, open_connection(path, create).context("open podcast database"));
    QUILLORA_CHECK(connection.set_busy_timeout(kBusyTimeoutMs));
    // A person's write goes before the program's own when both wait for the write lock.
    connection.take_write_turns(BackgroundWork::on_this_thread() ? sqlite::Writer::Background
                                                                 : sqlite::Writer::Person);
    // Commits, the migrations' included, wait while a check of the file runs (LibraryCheck), and
    // are refused once one found it damaged.
    sqlite::gate_commits(connection);
    QUILLORA_CHECK(register_search_functions(connection));
    QUILLORA_CHECK(
        connection.execute_batch("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL;"));
    // Speed settings only. A page cache of 16 MiB (filled only as used) holds a whole feed
    // import, whose thousands of changed pages would otherwise spill to the log and be read back.
    // Statement journals stay in memory: the search index's triggers give every episode write
    // one, which written to a temporary file would slow each of them. No memory map: each of the
    // several connections a refresh holds at once would map the file again, and the pages they
    // read would count as the window's own memory many times over.
    QUILLORA_CHECK(
        connection.execute_batch(std::string(kUsualPageCache) + "; PRAGMA temp_store = MEMORY;"));
    QUILLORA_TRY(int64_t version, read_user_version(connection));
    if (version > schema::kCurrentVersion) return newer_version_error(version);
    if (version < schema::kCurrentVersion) QUILLORA_CHECK(migrate(connection, version));
    QUILLORA_CHECK(library_search::ensure_search_index(connection));
    // The log is checkpointed on a thread of its own rather than inside whichever commit takes
    // it past its limit, the window's own included.
    QUILLORA_CHECK(sqlite::checkpoint_in_background(connection));
    return Store(std::move(connection));
}

Status Store::check_integrity() {
    QUILLORA_TRY(auto statement, connection_.prepare("PRAGMA quick_check(1)"));
    QUILLORA_TRY(const bool row, statement.step());
    if (!row) return Ok{};
    auto verdict = statement.get<std::string_view>(0);
    if (!verdict) return std::move(verdict).error();
    if (*verdict == "ok") return Ok{};
    return Error(std::string(*verdict)).context("the library file is damaged");
}

bool Store::found_damaged() {
    return sqlite::commit_refusal(connection_.handle()).has_value();
}

void Store::use_larger_page_cache(bool larger) {
    // Only speed depends on it: a failure leaves the cache as it was.
    (void)connection_.execute_batch(larger ? "PRAGMA cache_size = -32768"
                                           : std::string(kUsualPageCache));
    if (!larger) base::release_free_memory();
}

void Store::release_cache_memory() {
    // Only memory depends on it: a failure keeps the pages, which later reads use again.
    (void)sqlite3_db_release_memory(connection_.handle());
}

Result<sqlite::Transaction> Store::transaction(sqlite::TransactionMode mode,
                                               sqlite::Nesting nesting) {
    return sqlite::Transaction::begin(connection_, mode, nesting);
}

}  // namespace quillora::core
