/*
 * Downloads artwork and checks that bytes are an image of an accepted format. download_artwork
 * passes the address through feed::http_url, follows redirects and reads a bounded body, handing
 * back the declared content type without judging it. validate_artwork takes such a body and type,
 * compares the type with the signature, decodes the pixels and yields the file extension.
 */
#include <chrono>

#include "image.hpp"
#include "quillora/base/ascii.hpp"
#include "quillora/base/http.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/redirects.hpp"
#include "quillora/feed/user_agent.hpp"

namespace quillora::core::artwork {
namespace {

namespace http = base::http;

constexpr std::chrono::seconds kRequestTimeout{20};
constexpr std::string_view kTooLarge = "artwork exceeds 5 MiB";

// A "Content-Length" of visible ASCII that is an unsigned 64-bit decimal number, with an
// optional leading "+"; anything else is no length.
std::optional<std::uint64_t> announced_length(const http::Response& response) {
    const auto header = response.header("content-length");
    if (!header || !http::is_visible_ascii(*header)) return std::nullopt;
    std::string_view digits = *header;
    // Only one sign is dropped: "+" alone leaves nothing and "++5" fails the digit test, so both
    // give no length.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (!base::is_ascii_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that value cannot wrap: 18446744073709551615 still
        // passes, while a last digit of 6 gives no length.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The content type the server declared; a value of other bytes than visible ASCII is none.
std::optional<std::string> declared_type(const http::Response& response) {
    const auto header = response.header("content-type");
    if (!header || !http::is_visible_ascii(*header)) return std::nullopt;
    return std::string(*header);
}

base::Result<feed::FollowedResponse> request(const std::string& url) {
    http::Options options;
    options.timeouts.total = kRequestTimeout;
    http::Client client(options);
    static const base::NeverDestroyed<feed::RedirectPolicy> kPolicy(
        5u, "request failed", "more than 5 redirects", "redirect target refused");
    const http::Headers headers{{"User-Agent", feed::user_agent::app()},
                                {"Accept", "image/png, image/jpeg, image/webp"}};
    QUILLORA_TRY(auto followed, feed::get_following_redirects(client, url, headers, *kPolicy));
    // This is the status of the response left after redirects; anything outside 200 to 299 is an
    // error, so its body is never taken for artwork.
    const int status = followed.response.status();
    if (status < 200 || status > 299) return base::Error::format("HTTP status {}", status);
    return followed;
}

// The format that a normalised content type names; none for every other text.
std::optional<ImageFormat> named_format(std::string_view type) {
    // The comparison is exact, so the caller must strip parameters and normalise the type first.
    // Both JPEG spellings map to the same format.
    if (type == "image/png") return ImageFormat::Png;
    if (type == "image/jpeg" || type == "image/jpg") return ImageFormat::Jpeg;
    if (type == "image/webp") return ImageFormat::Webp;
    return std::nullopt;
}

}  // namespace

base::Result<ArtworkDownload> download_artwork(std::string_view url) {
    QUILLORA_TRY(const std::string checked, feed::http_url(url));
    auto followed = request(checked);
    if (!followed) return std::move(followed).error().context("download artwork");
    http::Response& response = followed->response;

    const auto length = announced_length(response);
    // Refuses early, before any body is read. The header may be absent or wrong, so read_body gets
    // the same limit and is what really bounds the size.
    if (length && *length > kMaxArtworkBytes) return base::Error(std::string(kTooLarge));
    ArtworkDownload download;
    download.content_type = declared_type(response);
    auto body = response.read_body(kMaxArtworkBytes);
    if (!body) return body.error().to_error().context("read artwork (5 MiB maximum)");
    download.body = std::move(body).value();
    return download;
}

// The signature decides the format; the declared type can only veto it. With no type, or with
// application/octet-stream, the signature stands alone, while PNG bytes declared as image/webp are
// refused.
base::Result<std::string> validate_artwork(std::string_view body,
                                           const std::optional<std::string>& content_type) {
    if (body.empty() || body.size() > kMaxArtworkBytes) {
        return base::Error("artwork must contain 1 byte to 5 MiB");
    }
    QUILLORA_TRY(const ImageFormat format, artwork_format(body));
    if (content_type) {
        const std::string type = feed::bare_mime(*content_type);
        if (type != "application/octet-stream") {
            const auto named = named_format(type);
            if (!named) return base::Error::format("unsupported artwork Content-Type: {}", type);
            if (*named != format) {
                return base::Error("artwork signature does not match its Content-Type");
            }
        }
    }
    // A signature covers just the leading bytes, so the whole image is decoded to catch truncated
    // data and excessive dimensions. The pixels are discarded.
    QUILLORA_CHECK(decode_artwork(body, format));
    // The dereference relies on artwork_format having already refused formats without an
    // extension.
    return std::string(*artwork_extension(format));
}

}  // namespace quillora::core::artwork
