/*
 * Sends GET and POST requests through libcurl and returns a Response once the final response head
 * is in, with the body still to be read. Client::send checks the address, then starts a Transfer,
 * which the Response takes over and reads from. The requests of one client share connections
 * through Shared, which each Transfer also keeps alive, so a Response may outlive its Client.
 * Redirects and error statuses come back as ordinary responses; HttpError is for requests that
 * could not be sent or answered properly.
 */
#include <curl/curl.h>

#include <mutex>

#include "http/transfer.hpp"
#include "quillora/base/http.hpp"
#include "quillora/base/url.hpp"

namespace quillora::base::http {

// Tab is the one control character allowed; an empty value passes.
bool is_visible_ascii(std::string_view value) {
    for (char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte != '\t' && (byte < 32 || byte > 126)) return false;
    }
    return true;
}

// --- Response ------------------------------------------------------------------------------

Response::Response(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
// Moving hands over the pointer only. The Transfer stays at its address, which curl holds for its
// callbacks, and the moved-from Response has none left to ask.
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

int Response::status() const {
    return transfer_->status();
}
const std::string& Response::url() const {
    return transfer_->url();
}
const Headers& Response::headers() const {
    return transfer_->headers();
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    return transfer_->header(name);
}

std::optional<std::uint64_t> Response::content_length() const {
    const auto value = header("content-length");
    // Nineteen digits always fit: 9999999999999999999 is below 2^64, while twenty could overflow.
    // Signs, spaces and lists such as "5, 5" give no length.
    if (!value || value->empty() || value->size() > 19) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : *value) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length;
}

HttpResult<std::size_t> Response::read(char* buffer, std::size_t size) {
    return transfer_->read(buffer, size);
}

HttpResult<std::string> Response::read_body(std::uint64_t cap) {
    std::string body;
    // The declared length only saves reallocations, and is ignored above the cap so that a header
    // alone cannot claim much memory. A gzip body may decode to more than it says.
    if (const auto length = content_length(); length && *length <= cap) {
        body.reserve(static_cast<std::size_t>(*length));
    }
    char chunk[64 * 1024];
    while (true) {
        QUILLORA_TRY(const std::size_t n, transfer_->read(chunk, sizeof chunk));
        if (n == 0) return body;
        // Checked before appending, so the body never passes the cap: with a cap of 100 and 90
        // bytes held, 10 more fit and 11 fail.
        if (body.size() + n > cap) {
            return HttpError{ErrorKind::BodyTooLarge,
                             fmt::format("response body exceeds {} bytes", cap)};
        }
        body.append(chunk, n);
    }
}

// --- Client --------------------------------------------------------------------------------

// The connection cache, DNS cache and TLS sessions that the requests of one client share. Like
// the client, it belongs to one thread at a time.
struct Client::Shared {
    CURLSH* share = nullptr;

    Shared() {
        share = curl_share_init();
        // Without a share the requests still work, as Transfer::start then leaves the option
        // unset.
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
};

namespace {

void initialise_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)) {
    // Must come before Shared, whose constructor already calls curl.
    initialise_curl_once();
    shared_ = std::make_shared<Shared>();
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

HttpResult<Response> Client::get(std::string_view url, const Headers& headers) {
    // No body means GET; post passes even an empty string as a body, so it stays a POST.
    return send(url, std::nullopt, headers);
}

HttpResult<Response> Client::post(std::string_view url, std::string body, const Headers& headers) {
    return send(url, std::move(body), headers);
}

HttpResult<Response> Client::send(std::string_view url, std::optional<std::string> body,
                                  const Headers& headers) {
    auto parsed = Url::parse(url);
    if (!parsed) {
        return HttpError{ErrorKind::InvalidUrl, "unusable address: " + parsed.error().to_string()};
    }
    if (parsed->scheme() != "http" && parsed->scheme() != "https") {
        return HttpError{
            ErrorKind::InvalidUrl,
            fmt::format("unusable address: the scheme {} is not http or https", parsed->scheme())};
    }
    if (!parsed->username().empty() || !parsed->password().empty()) {
        // Credentials in an address would be sent to whoever answers it; callers never mean to.
        return HttpError{ErrorKind::InvalidUrl,
                         "unusable address: URLs with embedded credentials are not sent"};
    }
    // A fragment is meant for the client alone and is not part of a request.
    parsed->clear_fragment();
    auto transfer = std::make_unique<Transfer>(parsed->href(), options_.timeouts, std::move(body));
    // The second `shared_` is the owner that keeps the share handle valid until the transfer has
    // cleaned up its curl handles.
    QUILLORA_CHECK(transfer->start(headers, shared_->share, shared_));
    QUILLORA_CHECK(transfer->wait_for_head());
    return Response(std::move(transfer));
}

}  // namespace quillora::base::http
