// An episode download and its resume against a loopback server whose answers are the input: the
// bytes up to the first "\r\n=====\r\n" answer the first request, the rest every later one. When
// the first download fails with part of the file kept, a second one resumes it. A download that
// succeeds gives a file that is there and not empty; one that fails records a text with no
// control character in it (it is stored and shown).

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using fuzz::require;

constexpr std::string_view kSeparator = "\r\n=====\r\n";

const fs::path& folder() {
    return fuzz::process_folder("download");
}

struct Answers {
    std::mutex mutex;
    std::string first, later;
    int served = 0;
};

Answers& answers() {
    static Answers current;
    return current;
}

base::testing::ScriptedServer& server() {
    static base::testing::ScriptedServer loopback(
        [](const base::testing::RawRequest&, base::testing::Connection& c) {
            std::string bytes;
            {
                Answers& a = answers();
                std::lock_guard lock(a.mutex);
                bytes = a.served++ == 0 ? a.first : a.later;
            }
            c.send(bytes);
        });
    return loopback;
}

// A connection of the target's own to the library, opened once: opening one reads the whole
// schema, which would cost more than most inputs.
sqlite3* side_connection() {
    static sqlite3* const db = [] {
        sqlite3* opened = nullptr;
        const std::string path = (folder() / "library.sqlite").string();
        require(sqlite3_open(path.c_str(), &opened) == SQLITE_OK, "the library opens");
        sqlite3_busy_timeout(opened, 5000);
        return opened;
    }();
    return db;
}

// Runs `sql` on the target's own connection; the first column of the first row, if any.
std::string run_sql(const char* sql) {
    sqlite3* db = side_connection();
    sqlite3_stmt* statement = nullptr;
    require(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK, "SQL prepares", sql);
    std::string first;
    if (sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
        first = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return first;
}

struct Library {
    Store store;
    std::string episode_id;
};

Library& library() {
    static Library made = [] {
        auto opened = Store::open(folder() / "library.sqlite");
        require(opened.has_value(), "the library opens");
        feed::FeedDocument document;
        document.title = "Show";
        feed::FeedEpisode& episode = document.episodes.emplace_back();
        episode.publisher_id = "episode-1";
        episode.title = "Episode";
        episode.enclosure_url = server().url("/episode.mp3");
        require(opened->upsert_feed("https://feeds.example.com/show", document).has_value(),
                "the show is imported");
        Library library{std::move(opened).value(), ""};
        library.episode_id = run_sql("SELECT id FROM episodes");
        require(!library.episode_id.empty(), "the episode is there");
        return library;
    }();
    return made;
}

void check_failure(const base::Error& error) {
    const std::string text = error.to_string();
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte != 0x7F, "a failure text holds no control character", text);
    }
    const std::string stored = run_sql("SELECT error FROM downloads");
    for (const char c : stored) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte != 0x7F, "a stored failure holds no control character",
                stored);
    }
}

void download(std::string_view input) {
    Library& lib = library();
    // The server's record of requests would grow with every input, and memory that grows across
    // inputs makes libFuzzer look for a leak after each one, a scan of the whole heap.
    server().clear_requests();
    const std::size_t split = input.find(kSeparator);
    {
        Answers& a = answers();
        std::lock_guard lock(a.mutex);
        a.first.assign(input.substr(0, split));
        a.later.assign(split == std::string_view::npos ? std::string_view()
                                                       : input.substr(split + kSeparator.size()));
        a.served = 0;
    }
    const fs::path media = folder() / "media";
    std::error_code ignored;
    fs::remove_all(media, ignored);
    (void)run_sql("DELETE FROM downloads");
    const StallLimit quick{1, std::chrono::milliseconds(500)};
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto file = run_download(lib.store, media, lib.episode_id, {}, quick);
        if (file) {
            require(fs::is_regular_file(*file) && fs::file_size(*file) > 0,
                    "a finished download is a file with bytes", file->string());
            return;
        }
        check_failure(file.error());
    }
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::download(quillora::fuzz::text_of(data, size));
    return 0;
}
