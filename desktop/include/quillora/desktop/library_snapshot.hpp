#pragma once

// What one reload of the library lists read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/downloads/records.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/desktop/listed_episodes.hpp"
#include "quillora/desktop/sync_failure.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::desktop {

// What one reload read, in the order of the reads; a read that failed or came after the
// failing one is absent, and `failure` tells why.
// What imports changed of one show since the reads of the lists began: a reload that reads only
// what changed reads the show's row, its refresh error and these episodes again.
struct ShowChanges {
    // Every episode of the show: a show just added, or one the lists did not have.
    bool all_episodes = false;
    // The episodes added or changed, when not all of them.
    std::set<std::string> episode_ids;
};

// What a reload that reads only what changed read of one show.
struct ChangedShowRead {
    bool all_episodes = false;
    // With some episodes read: the ids of all the show's episodes, in list order.
    std::vector<std::string> order;
    // The episodes read, in list order.
    std::vector<core::EpisodeListing> episodes;
    // The show's refresh error as the window words it; none when its last refresh went well.
    std::optional<std::string> refresh_error;
    // The reads give the show's episodes whole: they wait in the snapshot's arrivals, ready to
    // go into the list, and `order` and `episodes` are empty.
    bool in_arrivals = false;
};

struct LibrarySnapshot {
    std::uint64_t generation = 0;
    // The first lists of a library just opened, read before everything else: every list, but of
    // the shows' episodes only those of the continue list, the queue and the saved episodes. The
    // read of everything follows from the same worker.
    bool first_lists = false;
    std::filesystem::path database;
    std::optional<std::vector<core::SubscriptionSummary>> subscriptions;
    // Indexed on the worker that read it: the view only takes it in.
    std::optional<ListedEpisodes> episodes;
    std::optional<std::vector<std::string>> queue_ids;
    std::optional<std::vector<std::string>> saved_ids;
    std::optional<core::LibraryCounts> counts;
    std::optional<double> default_speed;
    std::optional<core::MediaKeyPolicy> media_key_policy;
    std::optional<core::NextEpisodeMode> next_episode_mode;
    std::optional<std::string> directory_country;
    std::optional<bool> live_search_enabled;
    std::optional<core::AudioProcessing> audio_defaults;
    std::optional<SyncStatus> sync_status;
    std::optional<std::map<std::string, core::DownloadRecord>> downloads;
    std::map<std::string, std::uint64_t> downloaded_files;
    std::optional<std::map<std::string, std::string>> refresh_errors;
    // The settings of the show that was selected when the reload started.
    std::optional<std::string> settings_show;
    std::optional<core::ShowSettings> show_settings;
    std::optional<std::vector<core::EpisodeListing>> continue_listening;
    // Present when the reload read only what imports changed: these shows, with the subscription
    // list, the counts, the queue, the saved episodes, the sync summary, the downloads and the
    // continue list.
    // It is put into the view whole or not at all.
    std::optional<std::map<std::string, ChangedShowRead>> changed_shows;
    // With `changed_shows`: the episodes of the shows whose reads are whole, with their index
    // entries and places in list order, made on the worker so that the view only links them in.
    ListedEpisodes::Arrivals arrivals;
    std::optional<base::Error> failure;
};

}  // namespace quillora::desktop
