/*
 * Downloads one file over HTTP within a size limit, and converts such a body to UTF-8. The request
 * follows redirects under a policy; the final response then has to pass the status check and the
 * check of its announced size before its body is read. The error texts made here carry the
 * caller's label, which says what was being fetched.
 */
#include <charconv>

#include "quillora/base/http.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/sidecar/sidecar.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/redirects.hpp"
#include "quillora/feed/text_files.hpp"
#include "quillora/feed/user_agent.hpp"

namespace quillora::core::sidecar {
namespace {

namespace http = base::http;

std::string cap_text(std::uint64_t limit) {
    // Whole division rounds down: 1572864 bytes gives "1 MiB". The text is for messages only; the
    // checks use the exact byte count.
    return fmt::format("{} MiB", limit / (1024 * 1024));
}

// The announced length, when the first Content-Length header is a plain decimal number.
std::optional<std::uint64_t> announced_length(const http::Response& response) {
    const auto value = response.header("content-length");
    if (!value || value->empty() || !http::is_visible_ascii(*value)) return std::nullopt;
    std::uint64_t length = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    // from_chars stops at the first character that is no digit, so "10, 10" leaves text over and
    // counts as no length, as does a number too large for 64 bits.
    if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
    return length;
}

// The first Content-Type header, when it is visible ASCII.
std::optional<std::string_view> content_type_header(const http::Response& response) {
    const auto value = response.header("content-type");
    if (!value || !http::is_visible_ascii(*value)) return std::nullopt;
    return value;
}

}  // namespace

base::Result<SidecarResponse> fetch_sidecar(std::string_view url, std::uint64_t limit,
                                            std::string_view label) {
    QUILLORA_TRY(std::string start, feed::http_url(url));
    http::Options options;
    options.timeouts.total = kSidecarRequestTimeout;
    http::Client client(options);
    const feed::RedirectPolicy policy{
        kSidecarMaxRedirects,
        fmt::format("download {}", label),
        fmt::format("{} redirects more than {} times", label, kSidecarMaxRedirects),
        fmt::format("{} redirect target is not http/https", label),
    };
    QUILLORA_TRY(feed::FollowedResponse followed,
                 feed::get_following_redirects(client, std::move(start),
                                               {{"User-Agent", feed::user_agent::app()}}, policy));
    http::Response& response = followed.response;
    const int status = response.status();
    if (status < 200 || status > 299) {
        return base::Error::format("{} request failed with HTTP status {}", label, status);
    }
    // Refuses a body announced as too long before reading it; a length equal to the limit passes.
    if (const auto length = announced_length(response); length && *length > limit) {
        return base::Error::format("{} exceeds {}", label, cap_text(limit));
    }
    SidecarResponse result;
    // Without a usable header both fields keep their initial values.
    if (const auto header = content_type_header(response)) {
        result.content_type = feed::bare_mime(*header);
        result.charset = feed::content_charset(*header);
    }
    // The limit is given again here, since a length that is missing or unreadable was not checked
    // above.
    auto body = response.read_body(limit);
    if (!body) {
        return body.error().to_error().context(
            fmt::format("read {} ({} maximum)", label, cap_text(limit)));
    }
    result.body = std::move(body).value();
    result.final_url = std::move(followed.final_url);
    return result;
}

std::string sidecar_text(std::string_view body, std::optional<std::string_view> charset) {
    // fetch_sidecar keeps the body as received, so the conversion is a step of its own.
    return feed::text_file_to_utf8(body, charset);
}

}  // namespace quillora::core::sidecar
