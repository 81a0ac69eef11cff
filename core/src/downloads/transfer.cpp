#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "downloads/abandoned_claims.hpp"
#include "downloads/episode_lock.hpp"
#include "downloads/not_audio.hpp"
#include "downloads/resume/numbers.hpp"
#include "quillora/base/files.hpp"
#include "quillora/base/http.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/redirects.hpp"
#include "quillora/feed/user_agent.hpp"
#include "store/access.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
namespace http = base::http;
using downloads::resume::Metadata;
using downloads::resume::PartialPaths;
using downloads::resume::ProgressCallback;

constexpr std::string_view kRequestContext = "request episode audio";

// Redirects are followed by hand, so that every target passes the address check.
const base::NeverDestroyed<feed::RedirectPolicy> kRedirects(
    10u, std::string(kRequestContext), "audio redirects more than ten times",
    "audio redirect target is not a usable http/https address");

http::Options client_options(const StallLimit& stall) {
    http::Options options;
    options.timeouts.connect = std::chrono::seconds(20);
    options.timeouts.head = std::chrono::seconds(30);
    options.timeouts.body = std::chrono::seconds(7200);
    options.timeouts.body_rate = http::MinimumRate{stall.bytes_per_second, stall.window};
    return options;
}

// Where the next request starts: the bytes of the part file it continues, and the metadata that
// describes them (empty, with no address, when starting from zero).
struct ResumePoint {
    std::uint64_t offset = 0;
    Metadata stored;
};

// The part file's length, 0 when there is none; none when something other than a regular file
// lies at its place (a link there is never followed).
std::optional<std::uint64_t> part_length(const fs::path& part_path) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(part_path, error);
    if (!fs::exists(status)) return 0;
    if (!fs::is_regular_file(status)) return std::nullopt;
    const auto size = fs::file_size(part_path, error);
    return error ? 0 : size;
}

// Continues the part file when its metadata names this address with a validator and its length
// fits what the metadata says; otherwise removes the partial data and starts from zero.
base::Result<ResumePoint> resume_point(const PartialPaths& paths, const std::string& url) {
    auto stored = downloads::resume::read_metadata(paths.metadata_path);
    if (stored && stored->url == url && stored->validator()) {
        const auto length = part_length(paths.part_path);
        if (length && *length <= downloads::resume::kMaxMediaBytes &&
            (!stored->total || *length <= *stored->total)) {
            return ResumePoint{*length, std::move(*stored)};
        }
    }
    QUILLORA_CHECK(downloads::resume::clear_partial(paths));
    return ResumePoint{};
}

base::Result<http::Headers> request_headers(const ResumePoint& point) {
    http::Headers headers{{"User-Agent", feed::user_agent::app()}, {"Accept-Encoding", "identity"}};
    if (point.offset > 0) {
        auto validator = point.stored.validator();
        if (!validator) return base::Error("resume validator missing");
        headers.push_back({"Range", fmt::format("bytes={}-", point.offset)});
        headers.push_back({"If-Range", std::move(*validator)});
    }
    return headers;
}

// Sends the request, following redirects; every failure to get an answer reads as a failure to
// request the audio.
base::Result<http::Response> send_request(http::Client& client, const std::string& url,
                                          const http::Headers& headers) {
    auto followed = feed::get_following_redirects(client, url, headers, *kRedirects);
    if (followed) return std::move(followed->response);
    base::Error error = std::move(followed).error();
    if (error.contexts().empty() || error.contexts().back() != kRequestContext) {
        error.context(std::string(kRequestContext));
    }
    return error;
}

// A header value; one with bytes other than visible ASCII and tab counts as absent.
std::optional<std::string> header(const http::Response& response, std::string_view name) {
    const auto value = response.header(name);
    if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
    return std::string(*value);
}

// What the response says about the file: its validators and, when given, its length. A response
// that declares itself a web page or a feed is refused.
base::Result<Metadata> response_metadata(const http::Response& response, const std::string& url) {
    // Named in bytes that are no header text, an encoding is still one: the answer is refused
    // the same, in words that hold none of the server's bytes.
    if (const auto encoding = response.header("content-encoding");
        encoding && *encoding != "identity") {
        // A decoded body has other bytes than the range it continues; nothing is ever decoded.
        return base::Error("encoded audio responses cannot be safely resumed");
    }
    if (const auto type = response.header("content-type")) {
        if (const auto kind = downloads::declared_not_audio(*type)) {
            return downloads::not_audio_error(*kind);
        }
    }
    Metadata received{url, header(response, "etag"), header(response, "last-modified"),
                      std::nullopt};
    if (const auto length = header(response, "content-length")) {
        QUILLORA_TRY(received.total, downloads::parse_decimal_u64(*length));
    }
    return received;
}

base::Status create_empty_part(const fs::path& part_path) {
    const int fd =
        ::open(part_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return base::last_io_error().context("create " + part_path.string());
    if (::close(fd) != 0) return base::last_io_error().context("close " + part_path.string());
    return {};
}

// A body cut short of its Content-Length simply ends: the length check of the copy reports it as
// truncated audio, with the bytes kept for a resume.
base::Status unless_cut_short(const http::HttpError& error) {
    if (error.kind == http::ErrorKind::UnexpectedEnd) return {};
    return error.to_error();
}

// The beginning of a body from its start, read before anything is written so that a web page or
// a feed is refused with the part file untouched. A failure of the transfer is kept for the copy
// to report after the bytes that came before it.
struct BodyStart {
    std::string bytes;
    base::Status outcome;
};

BodyStart read_body_start(http::Response& response) {
    BodyStart start{std::string(downloads::kSniffBytes, '\0'), {}};
    std::size_t held = 0;
    while (held < start.bytes.size()) {
        auto read = response.read(start.bytes.data() + held, start.bytes.size() - held);
        if (!read) start.outcome = unless_cut_short(read.error());
        if (!read || *read == 0) break;
        held += *read;
    }
    start.bytes.resize(held);
    return start;
}

// Fetches the enclosure into the part file, continuing it where the server confirms the range,
// and moves the complete file into place. At most one restart from zero, and only when a resumed
// request was refused (416) or answered with a range that does not continue the part file.
base::Result<fs::path> transfer(const fs::path& media_dir, std::string_view episode_id,
                                std::string_view enclosure_url, const ProgressCallback& progress,
                                const StallLimit& stall) {
    QUILLORA_TRY(const std::string url, feed::http_url(enclosure_url));
    if (base::trim_white_space(episode_id).empty()) {
        return base::Error("episode ID must not be empty");
    }
    QUILLORA_TRY(const PartialPaths paths, downloads::resume::paths(media_dir, episode_id, url));
    QUILLORA_TRY(const auto lock, downloads::EpisodeLock::acquire(paths.lock_path));
    http::Client client(client_options(stall));
    QUILLORA_TRY(ResumePoint point, resume_point(paths, url));

    for (bool first_attempt = true;; first_attempt = false) {
        QUILLORA_TRY(const auto headers, request_headers(point));
        QUILLORA_TRY(http::Response response, send_request(client, url, headers));
        const bool may_restart = first_attempt && point.offset > 0;
        const int status = response.status();
        if (status == 416 && may_restart) {
            QUILLORA_CHECK(downloads::resume::clear_partial(paths));
            point = {};
            continue;
        }
        if (status != 200 && status != 206) {
            return base::Error::format("audio server returned HTTP {}", status);
        }
        QUILLORA_TRY(Metadata received, response_metadata(response, url));

        if (status == 206) {
            if (point.offset == 0) {
                return base::Error("unexpected partial response without a range request");
            }
            const auto content_range = header(response, "content-range");
            auto size = content_range ? downloads::resume::validate_range(
                                            point.offset, point.stored, *content_range,
                                            received.total, received)
                                      : base::Result<std::uint64_t>(
                                            base::Error("partial response has no Content-Range"));
            if (!size && first_attempt) {
                QUILLORA_CHECK(downloads::resume::clear_partial(paths));
                point = {};
                continue;
            }
            if (!size) return std::move(size).error();
            received.total = *size;
            if (!received.etag) received.etag = point.stored.etag;
            if (!received.last_modified) received.last_modified = point.stored.last_modified;
        } else {
            // The whole file follows, whatever range was asked for.
            point.offset = 0;
        }

        if (received.total &&
            (*received.total == 0 || *received.total > downloads::resume::kMaxMediaBytes)) {
            return base::Error("empty audio or enclosure exceeds 2 GiB limit");
        }
        // A body from its start must not be markup; a resumed one continues bytes checked before.
        BodyStart start;
        if (point.offset == 0) {
            start = read_body_start(response);
            if (const auto kind = downloads::sniffed_not_audio(start.bytes)) {
                return downloads::not_audio_error(*kind);
            }
            QUILLORA_CHECK(create_empty_part(paths.part_path));
        }
        QUILLORA_CHECK(downloads::resume::save_metadata(paths.metadata_path, received));
        std::size_t start_read = 0;
        const downloads::resume::BodyReader body =
            [&](char* buffer, std::size_t size) -> base::Result<std::size_t> {
            if (start_read < start.bytes.size()) {
                const std::size_t n = std::min(size, start.bytes.size() - start_read);
                std::memcpy(buffer, start.bytes.data() + start_read, n);
                start_read += n;
                return n;
            }
            if (!start.outcome) return start.outcome.error();
            auto read = response.read(buffer, size);
            if (!read) {
                QUILLORA_CHECK(unless_cut_short(read.error()));
                return std::size_t{0};
            }
            return *read;
        };
        return downloads::resume::append_body(body, paths, point.offset, received.total, progress);
    }
}

// Computes and records the side files, then transfers.
base::Result<fs::path> claimed_download(Store& store, const fs::path& media_dir,
                                        std::string_view episode_id,
                                        const std::string& enclosure_url,
                                        const ProgressCallback& progress, const StallLimit& stall) {
    QUILLORA_TRY(const PartialPaths paths,
                 downloads::resume::paths(media_dir, episode_id, enclosure_url));
    QUILLORA_CHECK(store.upsert_download_partial(episode_id, paths.part_path, paths.metadata_path,
                                                 paths.lock_path));
    return transfer(media_dir, episode_id, enclosure_url, progress, stall);
}

// `failure` with a failure of what was done about it appended, so that neither is lost. It keeps
// the condition of the system that caused either (a full disk, most often both), the first's
// before the second's.
base::Error also_failed(base::Error failure, const base::Error& further) {
    const std::error_code cause = failure.os_error() ? failure.os_error() : further.os_error();
    return base::Error::format("{}; also {}", failure.to_string(), further.to_string())
        .with_os_error(cause);
}

// Records the failure in the episode's row and returns it. When the row cannot be written (a full
// disk) it still says "downloading" with no transfer behind it: the claim is remembered as
// abandoned, so that the next attempt may take it over, and the error says so too.
base::Error record_failure(Store& store, std::string_view episode_id, base::Error failure) {
    // Which file met the full disk tells a person nothing: the row says what happened.
    const std::string text =
        base::is_disk_full(failure) ? std::string("the disk is full") : failure.to_string();
    if (auto recorded = store.mark_download_failed(episode_id, text); !recorded) {
        downloads::abandon_claim(store_connection(store).filename(), episode_id);
        return also_failed(std::move(failure), recorded.error());
    }
    return failure;
}

}  // namespace

base::Result<fs::path> run_download(Store& store, const fs::path& media_dir,
                                    std::string_view episode_id, const ProgressCallback& progress,
                                    const StallLimit& stall) {
    QUILLORA_TRY(const auto ready, store.ready_download_path(episode_id));
    if (ready) return *ready;
    QUILLORA_TRY(const std::string enclosure_url, store.mark_downloading(episode_id));

    auto media_path =
        claimed_download(store, media_dir, episode_id, enclosure_url, progress, stall);
    if (!media_path) return record_failure(store, episode_id, std::move(media_path).error());
    if (auto recorded = store.mark_download_ready(episode_id, *media_path); !recorded) {
        base::Error failure = std::move(recorded).error();
        std::error_code error;
        fs::remove(*media_path, error);
        if (error) {
            failure = also_failed(std::move(failure),
                                  base::io_error(error, "delete downloaded file", *media_path));
        }
        return record_failure(store, episode_id, std::move(failure));
    }
    return media_path;
}

}  // namespace quillora::core
