#include "quillora/core/store/library_check.hpp"

#include <sqlite3.h>

#include "quillora/base/thread.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "sqlite/commit_gate.hpp"

namespace quillora::core {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// What a commit into a damaged file is refused with: one line in plain words, where SQLite's own
// finding (in the verdict) names pages and error codes over several lines.
constexpr const char* kRefusal = "the library file is damaged: changes to it are not saved";

// What the check of `connection` found: success, the damage, or why it could not run; with
// whether it is damage.
std::pair<base::Status, bool> quick_check(sqlite::Connection& connection) {
    const auto damaged = [](std::string finding) {
        return std::pair<base::Status, bool>(
            base::Error(std::move(finding)).context("the library file is damaged"), true);
    };
    const auto failed = [&]() {
        // SQLite's own word that pages are garbled or that the file is no database at all.
        const int code = sqlite3_extended_errcode(connection.handle()) & 0xff;
        base::Error error = connection.last_error();
        if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB) return damaged(error.message());
        return std::pair<base::Status, bool>(std::move(error).context("check the library file"),
                                             false);
    };
    auto statement = connection.prepare("PRAGMA quick_check(1)");
    if (!statement) return failed();
    const auto row = statement->step();
    if (!row) return failed();
    if (!*row) return {base::Ok{}, false};
    const auto verdict = statement->get<std::string_view>(0);
    if (!verdict) return {verdict.error(), false};
    if (*verdict == "ok") return {base::Ok{}, false};
    return damaged(std::string(*verdict));
}

}  // namespace

std::shared_ptr<LibraryCheck> LibraryCheck::start(const std::filesystem::path& path) {
    auto check = std::make_shared<LibraryCheck>();
    // Read only, and no "file:" name read as a URI: the check never writes nor creates a file.
    auto connection = sqlite::Connection::open(path.native(), SQLITE_OPEN_READONLY);
    if (!connection) {
        check->answer(std::move(connection).error().context("check the library file"), false);
        return check;
    }
    const std::string file = connection->filename();
    sqlite::hold_commits(file);
    base::named_thread("library-check", [check, file,
                                         connection = std::move(*connection)]() mutable {
        (void)connection.set_busy_timeout(kBusyTimeoutMs);
        auto [verdict, damaged] = quick_check(connection);
        sqlite::answer_commits(file, damaged ? std::optional<std::string>(kRefusal) : std::nullopt);
        check->answer(std::move(verdict), damaged);
    }).detach();
    return check;
}

void LibraryCheck::answer(base::Status verdict, bool damaged) {
    {
        const std::lock_guard lock(mutex_);
        verdict_ = std::move(verdict);
        damaged_ = damaged;
    }
    answered_.notify_all();
}

std::optional<base::Status> LibraryCheck::verdict() const {
    const std::lock_guard lock(mutex_);
    return verdict_;
}

base::Status LibraryCheck::wait() const {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return verdict_.has_value(); });
    return *verdict_;
}

bool LibraryCheck::found_damage() const {
    const std::lock_guard lock(mutex_);
    return damaged_;
}

}  // namespace quillora::core
