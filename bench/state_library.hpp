/*
 * Builds a throwaway library in a temporary folder of its own. The constructor does all the work:
 * it makes the folder, writes one feed document per hundred episodes, then the device id and the
 * sync state. Its store is local, so a benchmark opens the file itself through path() and must
 * finish with it before this object goes.
 */
#pragma once

// A library file for the store benchmarks that holds every show and episode of state_of(n),
// enrolled as kDevice with that merged state; removed with its folder.

#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "library_state.hpp"
#include "quillora/core/store/store.hpp"
#include "support.hpp"

namespace quillora::bench {

class StateLibrary {
  public:
    explicit StateLibrary(int episodes) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quillora-bench-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        core::Store store = checked(core::Store::open(path()));
        // Only whole shows are written: 250 episodes would give shows 0 and 1 with episodes 0 to
        // 199, so pass a multiple of 100.
        for (int s = 0; s < episodes / 100; ++s) {
            feed::FeedDocument document;
            document.title = fmt::format("Show {}", s);
            for (int e = s * 100; e < (s + 1) * 100; ++e) {
                feed::FeedEpisode& item = document.episodes.emplace_back();
                item.publisher_id = state_episode(e).publisher_id;
                item.title = fmt::format("Episode {}", e);
                item.enclosure_url = fmt::format("https://cdn.example.com/{}.mp3", e);
                // The remainders keep minute and second below 60: e = 6150 gives 150 / 100 = 1 and
                // 6150 % 60 = 30, so 00:01:30.
                item.published_at =
                    fmt::format("2024-01-01T00:{:02}:{:02}Z", e % 6000 / 100, e % 60);
            }
            checked(store.upsert_feed(state_episode(s * 100).show, document));
        }
        checked(store.set_sync_meta_value("device_id", kDevice));
        checked(store.save_sync_state(state_of(episodes)));
    }
    ~StateLibrary() { std::filesystem::remove_all(dir_); }
    StateLibrary(const StateLibrary&) = delete;
    StateLibrary& operator=(const StateLibrary&) = delete;

    std::filesystem::path path() const { return dir_ / "library.sqlite"; }

  private:
    std::filesystem::path dir_;
};

}  // namespace quillora::bench
