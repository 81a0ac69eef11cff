#pragma once

// What one reload of the library lists read.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/downloads/records.hpp"
#include "quillora/core/episodes/episode.hpp"
#include "quillora/core/settings/settings.hpp"
#include "quillora/core/store/subscriptions.hpp"
#include "quillora/desktop/sync_failure.hpp"
#include "quillora/sync/op.hpp"

namespace quillora::desktop {

// What one reload read, in the order of the reads; a read that failed or came after the
// failing one is absent, and `failure` tells why.
struct LibrarySnapshot {
    std::uint64_t generation = 0;
    std::filesystem::path database;
    std::optional<std::vector<core::SubscriptionSummary>> subscriptions;
    std::optional<std::vector<core::EpisodeListing>> episodes;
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
    std::optional<base::Error> failure;
};

}  // namespace quillora::desktop
