#pragma once

// Feed documents and libraries for the store tests: a store in a temporary directory, feed
// items built field by field, and files of given sizes.

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quillora/core/store/store.hpp"
#include "quillora/feed/document.hpp"
#include "support.hpp"

namespace quillora::core::testing {

inline feed::FeedEpisode item(std::string publisher_id,
                              std::optional<std::string> published_at = std::nullopt) {
    feed::FeedEpisode episode;
    episode.title = "Episode " + publisher_id;
    episode.enclosure_url = "https://cdn.example.com/" + publisher_id + ".mp3";
    episode.publisher_id = std::move(publisher_id);
    episode.published_at = std::move(published_at);
    episode.duration_ms = 60000;
    episode.show_notes = "<p>Notes of " + episode.title + "</p>";
    return episode;
}

inline feed::FeedDocument document(std::string title, std::vector<feed::FeedEpisode> episodes) {
    feed::FeedDocument doc;
    doc.title = std::move(title);
    doc.description = "About the show";
    doc.author = "The Host";
    doc.episodes = std::move(episodes);
    return doc;
}

// A library in its own temporary directory.
class Library {
  public:
    Library() : store_(must(Store::open(dir_ / "library.sqlite"))), db_(side_connection(path())) {}

    Store& store() { return store_; }
    // Closes the store's connection and opens the library again, as a new start of the
    // application does.
    void reopen() { store_ = must(Store::open_existing(path())); }
    // The test's own connection on the library file.
    sqlite::Connection& db() { return db_; }
    const TempDir& dir() const { return dir_; }
    std::filesystem::path path() const { return dir_ / "library.sqlite"; }

    // Enrolls a sync device, which turns recording of operations on.
    void enroll(const std::string& device = "device-a") {
        must(db().execute("INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('device_id', ?1)",
                          device));
    }

    // Writes the stored sync state row as some other program would, with a new generation so
    // that the store's connections read it again.
    void overwrite_sync_state(const std::string& text) {
        must(db().execute("INSERT OR REPLACE INTO sync_meta (key, value) VALUES ('state', ?1)",
                          text));
        must(
            db().execute("INSERT OR REPLACE INTO sync_meta (key, value) "
                         "VALUES ('state_generation', hex(randomblob(16)))"));
    }

    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        return testing::rows(db(), sql);
    }
    std::optional<std::string> value(const std::string& sql) { return testing::value(db(), sql); }
    int count(const std::string& table) {
        return std::stoi(*value("SELECT count(*) FROM " + table));
    }

  private:
    TempDir dir_;
    Store store_;
    sqlite::Connection db_;
};

inline void write_file(const std::filesystem::path& path, std::size_t size) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << std::string(size, 'x');
}

}  // namespace quillora::core::testing
