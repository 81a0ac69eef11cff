#pragma once

// The bounded download of an episode's companion files (transcripts, chapters): one GET with the
// application's user agent, redirects followed by hand up to 10 hops, 30 seconds per request,
// only 2xx answers, and the caller's size cap checked against the announced length and while
// reading. Blocking; for worker threads.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillora/base/result.hpp"

namespace quillora::core::sidecar {

struct SidecarResponse {
    std::string body;                         // at most the caller's cap
    std::string final_url;                    // the address that answered 2xx
    std::optional<std::string> content_type;  // bare MIME type; absent without a usable header
    std::optional<std::string> charset;       // the Content-Type's charset parameter, if any

    bool operator==(const SidecarResponse&) const = default;
};

inline constexpr std::uint64_t kTranscriptSidecarLimit = 10 * 1024 * 1024;
inline constexpr std::uint64_t kChaptersSidecarLimit = 1024 * 1024;
inline constexpr unsigned kSidecarMaxRedirects = 10;
inline constexpr std::chrono::seconds kSidecarRequestTimeout{30};

// Downloads `url` under `limit` bytes. `label` ("transcript", "chapters") names the file in
// every message: "{label} request failed with HTTP status {}", "{label} exceeds {n} MiB",
// "read {label} ({n} MiB maximum)" over the client's failure, and so on.
base::Result<SidecarResponse> fetch_sidecar(std::string_view url, std::uint64_t limit,
                                            std::string_view label);

// The body as UTF-8 text, read as the feed reader names encodings (feed::text_file_to_utf8): a
// byte-order mark of UTF-8, UTF-16 or UTF-32 decides and goes; else `charset`, the answer's; else
// UTF-8 when the bytes are; else windows-1252. Sequences invalid in the encoding read become
// U+FFFD.
std::string sidecar_text(std::string_view body,
                         std::optional<std::string_view> charset = std::nullopt);

}  // namespace quillora::core::sidecar
