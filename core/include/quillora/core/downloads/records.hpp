#pragma once

// The `downloads` row of an episode: where its download stands, where the finished file lies, and
// the failure text to show.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core {

// Stored as "pending", "downloading", "ready" and "failed".
enum class DownloadStatus {
    Pending,      // asked for, not started (or reset for a new attempt)
    Downloading,  // a worker holds the download
    Ready,        // the media file is complete at the row's local path
    Failed,       // the last attempt failed; the row's error says why
};

std::string_view download_status_text(DownloadStatus status);
// The status of a stored text, compared exactly; any other text is
// "unknown download status: {text}".
base::Result<DownloadStatus> parse_download_status(std::string_view text);

struct DownloadRecord {
    std::string episode_id;
    DownloadStatus status = DownloadStatus::Pending;
    std::optional<std::filesystem::path> local_path;
    std::optional<std::string> error;

    bool operator==(const DownloadRecord&) const = default;
};

// Texts stored in a row's `error` for the user.
inline constexpr std::string_view kDownloadFailedText = "Download failed";
inline constexpr std::string_view kMediaMissingText =
    "Downloaded media file missing on disk; retry download";
inline constexpr std::string_view kPathMissingText = "Download path missing; retry download";
inline constexpr std::string_view kInterruptedText =
    "Download interrupted before completion; retry to resume";

// The message to store for a failure: trimmed of white space, or "Download failed" when nothing
// remains.
std::string download_failure_text(std::string_view message);

}  // namespace quillora::core
