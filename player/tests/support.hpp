#pragma once

// Shared by the player tests: a library of one show in a temporary directory, short audio files
// written by the tests themselves, and waiting on the published state.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/testing/helpers.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/player/testing/audio_files.hpp"

namespace quillora::player::testing {

using base::testing::must;
using base::testing::TempDir;

// One episode of the test show: its publisher id, enclosure address and feed duration.
struct EpisodeSpec {
    std::string publisher;
    std::string enclosure_url;
    std::optional<std::int64_t> duration_ms = 60000;
};

inline constexpr const char* kFeed = "https://example.com/feed.xml";

// A library with one show whose episodes are published a day apart, in the order given.
class Library {
  public:
    explicit Library(const std::vector<EpisodeSpec>& episodes)
        : store_(must(core::Store::open(path()))) {
        feed::FeedDocument document;
        document.title = "Show";
        int day = 10;
        for (const EpisodeSpec& spec : episodes) {
            feed::FeedEpisode item;
            item.publisher_id = spec.publisher;
            item.title = "Episode " + spec.publisher;
            item.enclosure_url = spec.enclosure_url;
            item.duration_ms = spec.duration_ms;
            item.published_at = "2024-01-" + std::to_string(day++) + "T00:00:00Z";
            document.episodes.push_back(std::move(item));
        }
        show_ = must(store_.import_feed(kFeed, document));
    }

    core::Store& store() { return store_; }
    std::filesystem::path path() const { return dir_ / "library.sqlite"; }
    const TempDir& dir() const { return dir_; }
    const std::string& show() const { return show_; }

    core::Episode episode(const std::string& publisher) {
        for (core::Episode& episode : must(store_.show_episodes_in_scope(show_, false))) {
            if (episode.title == "Episode " + publisher) return episode;
        }
        ADD_FAILURE() << "no episode " << publisher;
        return {};
    }
    // Makes the episode play from `file` instead of its address.
    void downloaded(const std::string& publisher, const std::filesystem::path& file) {
        must(store_.mark_download_ready(episode(publisher).id, file));
    }

  private:
    TempDir dir_;
    core::Store store_;
    std::string show_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether a libmpv shared object is mapped into this process.
inline bool libmpv_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/libmpv.so") != std::string::npos) return true;
    }
    return false;
}

// Polls `condition` until it holds or `limit` passes; gives whether it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace quillora::player::testing
