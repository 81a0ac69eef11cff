#pragma once

// A library with one show whose episodes the download tests add, and the text of a result.

#include <string>

#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::core::testing {

template <typename R>
std::string error_text(const R& result) {
    return result ? std::string("(succeeded)") : result.error().to_string();
}

class DownloadLibrary : public ::testing::Test {
  protected:
    DownloadLibrary() {
        exec(db,
             "INSERT INTO subscriptions (id, feed_url, title) "
             "VALUES ('show', 'https://feeds.example/show', 'Show')");
    }

    void add_episode(const std::string& id, const std::string& enclosure_url) {
        must(db.execute(
            "INSERT INTO episodes (id, subscription_id, publisher_id, title, enclosure_url) "
            "VALUES (?1, 'show', ?1, ?1, ?2)",
            id, enclosure_url));
    }

    // The episode's row as text: status, local path, error.
    std::vector<std::string> row(const std::string& episode_id) {
        auto found = rows(db,
                          "SELECT status, coalesce(local_path, 'NULL'), coalesce(error, 'NULL') "
                          "FROM downloads WHERE episode_id = '" +
                              episode_id + "'");
        return found.empty() ? std::vector<std::string>{} : found[0];
    }

    TempDir dir;
    std::filesystem::path database = dir / "library.sqlite";
    std::filesystem::path media = dir / "media";
    Store store = must(Store::open(database));
    // The test's own connection on the library file.
    sqlite::Connection db = side_connection(database);
};

}  // namespace quillora::core::testing
