#pragma once

// Chapter lists: the chapter record and its stored JSON form, the Podcasting 2.0 JSON chapters
// file, the chapter around a playback position, and chapters detected from timestamped lines of
// show notes. Pure functions: no network, no database.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::core::chapters {

// Where a chapter list came from; stored as "feed", "file" or "notes".
enum class ChapterSource { Feed, File, Notes };

std::string_view source_text(ChapterSource source);

struct Chapter {
    std::int64_t start_ms = 0;             // never negative in a returned list
    std::string title;                     // trimmed; may be empty
    std::optional<std::string> url;        // http or https when present
    std::optional<std::string> image_url;  // http or https when present
    ChapterSource source = ChapterSource::Feed;

    bool operator==(const Chapter&) const = default;
};

// A returned list holds at most this many chapters, sorted by start.
inline constexpr std::size_t kMaxChapters = 2000;

// The chapter that contains a position, and its neighbours' starts.
struct ChapterPosition {
    std::optional<std::size_t> current;
    std::optional<std::int64_t> previous_start;
    std::optional<std::int64_t> next_start;

    bool operator==(const ChapterPosition&) const = default;
};

// The chapters of a JSON chapters file read from `file_url` (the base of relative links), with
// source Feed. Fails with "chapters file is not valid JSON" (over the parser's error) or
// "chapters file has no chapters list"; unusable elements are skipped.
base::Result<std::vector<Chapter>> parse_chapters_json(std::string_view text,
                                                       std::string_view file_url);

// `chapters` must be sorted by start.
ChapterPosition chapter_position(const std::vector<Chapter>& chapters, std::int64_t position_ms);

// The stored form: a compact JSON array of {"start_ms","title","url","image_url","source"}.
std::string chapters_to_json(const std::vector<Chapter>& chapters);
// Reads the stored form back; a missing required key, a repeated key or an unknown source fails.
base::Result<std::vector<Chapter>> chapters_from_json(std::string_view text);

// Show notes (HTML or plain text) as trimmed, non-empty plain-text lines joined by line feeds;
// line feeds outside tags and line-break tags end lines.
std::string notes_lines(std::string_view notes);

// A timestamped line of show notes: where it starts and its title.
struct NotesCandidate {
    std::int64_t start_ms = 0;
    std::string title;

    bool operator==(const NotesCandidate&) const = default;
};

// The candidate of one line ("12:34 Title", "- (1:02:03) Title", "[05:10] - Title"), if it is
// one.
std::optional<NotesCandidate> notes_timestamp(std::string_view line);
// The candidates of every line of `lines`, in order.
std::vector<NotesCandidate> notes_timestamps(std::string_view lines);

// The chapters the timestamped lines describe, with source Notes, when they look like a table of
// contents: at least two, strictly increasing, the first within five minutes, all before a known
// (positive) duration. Otherwise the empty list.
std::vector<Chapter> chapters_from_notes(std::string_view lines,
                                         std::optional<std::int64_t> duration_ms);

}  // namespace quillora::core::chapters
