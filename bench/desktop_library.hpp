#pragma once

// The libraries of the window's benchmarks: a fresh library directory with the environment of a
// window on it, which every desktop benchmark starts from; the library of the start-up and idle
// benchmarks, 50,000 episodes (500 shows of 100, about 1 KB of notes each), 30 of them
// part-listened (so the window opens on Continue), a queue of 50 and 20 saved episodes; and the
// resident memory of the process, whole and in parts.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quillora/core/artwork/artwork.hpp"
#include "quillora/core/sqlite/sqlite.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::bench {

// A fresh directory of this process for the benchmark `name` (emptied when it was left behind),
// and the environment of a window on the library in it: the offscreen platform (unless
// `keep_platform` and another one is named), the null audio output, the directory as home and
// its quillora.sqlite as the library. The database is made by the caller.
inline std::filesystem::path fresh_library_dir(std::string_view name, bool keep_platform = false) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        ("quillora-bench-" + std::string(name) + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("QT_QPA_PLATFORM", "offscreen", keep_platform ? 0 : 1);
    ::setenv("QUILLORA_AUDIO_OUTPUT", "null", 1);
    ::setenv("HOME", dir.c_str(), 1);
    ::setenv("QUILLORA_DB", (dir / "quillora.sqlite").c_str(), 1);
    return dir;
}

inline constexpr int kStartShows = 500;
inline constexpr int kStartEpisodesPerShow = 100;

// The library of the whole-process start-up benchmark: 60,000 episodes (300 shows of 200) whose
// notes are about as long as real feeds' (1,360 bytes).
inline constexpr int kLargeShows = 300;
inline constexpr int kLargeEpisodesPerShow = 200;
inline constexpr std::size_t kLargeNotesBytes = 1360;

// Caches a cover for the show `show_id`: its address, the cache's row for it and the files.
inline void add_cached_cover(core::sqlite::Connection& db, const std::filesystem::path& folder,
                             const std::string& show_id, int number) {
    char name[80];
    std::snprintf(name, sizeof name, "%064x.jpg", static_cast<unsigned>(number) * 2654435761u);
    const std::filesystem::path file = folder / name;
    std::filesystem::create_directories(folder);
    for (const std::filesystem::path& made :
         {file, core::artwork::variant_path(file, 128), core::artwork::variant_path(file, 256),
          core::artwork::variant_path(file, 512)}) {
        std::FILE* out = std::fopen(made.c_str(), "wb");
        if (!out) throw std::runtime_error("cannot write " + made.string());
        std::fputs("cover", out);
        std::fclose(out);
    }
    const std::string url = "https://images.example.com/" + show_id + ".jpg";
    auto cached = checked(db.prepare("INSERT INTO artwork_cache (url, path) VALUES (?1, ?2)"));
    checked(cached.bind_all(url, file.string()));
    checked(cached.run());
    auto named = checked(db.prepare("UPDATE subscriptions SET artwork_url = ?1 WHERE id = ?2"));
    checked(named.bind_all(url, show_id));
    checked(named.run());
}

// `shows` shows of `per_show` episodes with `notes_bytes` of notes each. With `covers`, every
// show has its cover cached, as after the artwork pass: a file in the folder `covers`, named as
// the cache names its files, with each size variant beside it.
inline void fill_start_library(const std::filesystem::path& path, int shows = kStartShows,
                               int per_show = kStartEpisodesPerShow, std::size_t notes_bytes = 1024,
                               const std::optional<std::filesystem::path>& covers = std::nullopt) {
    checked(core::Store::open(path));
    auto db = checked(core::sqlite::Connection::open(path.native(), SQLITE_OPEN_READWRITE));
    auto transaction =
        checked(core::sqlite::Transaction::begin(db, core::sqlite::TransactionMode::Immediate));
    auto show = checked(db.prepare(
        "INSERT INTO subscriptions (id, feed_url, title, created_at, description, author) "
        "VALUES (?1, ?2, ?3, '2026-01-01T00:00:00Z', 'About the show', 'Someone')"));
    auto episode = checked(
        db.prepare("INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url, "
                   "published_at, show_notes, summary, notes_text) VALUES (?1, ?2, ?1, ?3, ?4, ?5, "
                   "?6, ?7, ?8)"));
    const std::string notes(notes_bytes, 'n');
    for (int s = 0; s < shows; ++s) {
        const std::string show_id = "show-" + std::to_string(s);
        checked(show.bind_all(show_id, "https://feeds.example.com/" + show_id,
                              "Show number " + std::to_string(s)));
        checked(show.run());
        if (covers) add_cached_cover(db, *covers, show_id, s);
        for (int e = 0; e < per_show; ++e) {
            const std::string id = "episode-" + std::to_string(s * per_show + e);
            char published[32];
            std::snprintf(published, sizeof published, "20%02d-%02d-%02dT06:00:00Z", 10 + e / 12,
                          1 + e % 12, 1 + s % 28);
            checked(episode.bind_all(
                id, show_id, "Episode title " + id, "https://media.example.com/" + id + ".mp3",
                std::string(published), "<p>" + notes + "</p>", notes.substr(0, 240), notes));
            checked(episode.run());
        }
    }
    checked(db.execute_batch(
        "INSERT INTO playback_checkpoints (episode_id, session_id, position_ms) "
        "SELECT id, 'bench', 60000 FROM episodes WHERE rowid % 1667 = 0;"
        "INSERT INTO queue_entries (id, episode_id, position) "
        "SELECT 'q-' || rowid, id, rowid FROM episodes WHERE rowid % 1000 = 1;"
        "INSERT INTO saved_episodes (episode_id) SELECT id FROM episodes WHERE rowid % 2500 = 2;"));
    checked(transaction.commit());
}

inline double resident_megabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

// Starts a new measure of the peak resident size (resident_part_megabytes("VmHWM")): the
// largest resident size from now on.
inline void restart_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// One "Rss..." line of /proc/self/status in megabytes: "RssAnon" (the heap and stacks) or "RssFile"
// (mapped files: libraries and the database pages SQLite reads through its memory map).
inline double resident_part_megabytes(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kilobytes = 0;
    while (status >> key) {
        if (key == name + ":") {
            status >> kilobytes;
            return kilobytes / 1024.0;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

}  // namespace quillora::bench
