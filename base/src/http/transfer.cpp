#include "http/transfer.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include "quillora/base/ascii.hpp"

namespace quillora::base::http {
namespace {

// Received body bytes kept before the transfer pauses until the reader catches up.
constexpr std::size_t kPauseThreshold = 256 * 1024;
// Unread bytes of a decoded body, which is never paused; far more than one read of the network
// decodes to for any body but a bomb.
constexpr std::size_t kMaxDecodedBacklog = 32 * 1024 * 1024;

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                             text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// A CR inside a header line is no line end: it becomes a space, as HTTP asks of recipients, so
// that no header kept holds a line break.
std::string without_bare_cr(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\r', ' ');
    return out;
}

long clamp_ms(std::chrono::milliseconds ms) {
    return static_cast<long>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, LONG_MAX));
}

// True when `text` holds no CR, LF or NUL, the bytes that end a header line or a C string.
bool is_header_text(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

Transfer::Transfer(std::string url, const Timeouts& timeouts, std::optional<std::string> body)
    : url_(std::move(url)), body_(std::move(body)), timeouts_(timeouts), started_(Clock::now()) {}

Transfer::~Transfer() {
    if (multi_ && easy_) curl_multi_remove_handle(multi_, easy_);
    if (easy_) curl_easy_cleanup(easy_);
    if (multi_) curl_multi_cleanup(multi_);
    curl_slist_free_all(request_headers_);
}

HttpResult<void> Transfer::start(const Headers& headers, CURLSH* share,
                                 std::shared_ptr<void> share_owner) {
    share_owner_ = std::move(share_owner);
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) return HttpError{ErrorKind::Other, "could not create an HTTP request"};

    Headers all = headers;
    // curl would ask a large POST body to wait for "100 Continue", a round trip that servers
    // rarely need; the body goes at once.
    if (body_) all.push_back({"Expect", ""});
    for (const Header& header : all) {
        // A line break or NUL in a header would end the header early and start another one (or
        // cut it short in curl's C string): whoever chose the value could write headers of their
        // own into the request. No such request is sent.
        if (!is_header_text(header.name)) {
            return HttpError{ErrorKind::Other, "a request header's name holds a line break or NUL"};
        }
        if (!is_header_text(header.value)) {
            return HttpError{
                ErrorKind::Other,
                fmt::format("request header {} holds a line break or NUL", header.name)};
        }
        // "Name:" with nothing after it keeps curl from sending its own header of that name.
        const std::string line =
            header.value.empty() ? header.name + ":" : header.name + ": " + header.value;
        curl_slist* list = curl_slist_append(request_headers_, line.c_str());
        if (!list) return HttpError{ErrorKind::Other, "could not add a request header"};
        request_headers_ = list;
    }

    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    if (body_) {
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body_->size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_->data());
    }
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L);
    // The path is already normalised by our URL parser; curl must send it unchanged.
    curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Offer gzip and decode it; a caller's own Accept-Encoding header replaces the offer, and a
    // gzip answer to it is still decoded.
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (request_headers_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (share) curl_easy_setopt(easy_, CURLOPT_SHARE, share);

    std::optional<std::chrono::milliseconds> connect = timeouts_.connect;
    for (const auto& limit : {timeouts_.total, timeouts_.head}) {
        if (limit && (!connect || *limit < *connect)) connect = limit;
    }
    if (connect) curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, clamp_ms(*connect));

    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK) {
        return HttpError{ErrorKind::Other, "could not start an HTTP request"};
    }
    return {};
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self) {
    static_cast<Transfer*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
}

void Transfer::header_line(std::string_view line) {
    if (head_complete_) return;  // trailers of a chunked body
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim (1xx) answer's headers are forgotten.
        headers_.clear();
        status_ = 0;
        const std::size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                if (line[i] < '0' || line[i] > '9') break;
                status_ = status_ * 10 + (line[i] - '0');
            }
        }
        return;
    }
    if (line == "\r\n" || line == "\n") {
        if (status_ >= 200) {
            const auto coding = header("content-encoding");
            decoded_ = coding && !trim_ows(*coding).empty() &&
                       !equals_ignoring_ascii_case(trim_ows(*coding), "identity");
            head_complete_ = true;
            head_at_ = Clock::now();
            rate_window_start_ = *head_at_;
        }
        return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
        // A folded continuation line belongs to the previous header.
        headers_.back().value += ' ';
        headers_.back().value += without_bare_cr(trim_ows(line));
        return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    headers_.push_back({without_bare_cr(trim_ows(line.substr(0, colon))),
                        without_bare_cr(trim_ows(line.substr(colon + 1)))});
}

std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    const std::size_t room = transfer->target_room_ - transfer->target_filled_;
    if (transfer->decoded_) {
        if (n > room && transfer->unread() + (n - room) > kMaxDecodedBacklog) {
            transfer->decoded_overflow_ = true;
            return 0;
        }
    } else if (room == 0 && transfer->unread() >= kPauseThreshold) {
        transfer->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer->rate_window_bytes_ += n;
    // Straight into the waiting reader's buffer; what does not fit waits for the next read.
    const std::size_t taken = std::min(n, room);
    if (taken > 0) std::memcpy(transfer->target_ + transfer->target_filled_, data, taken);
    transfer->target_filled_ += taken;
    transfer->pending_.append(data + taken, n - taken);
    return n;
}

std::optional<Transfer::Clock::time_point> Transfer::deadline() const {
    std::optional<Clock::time_point> earliest;
    auto consider = [&](std::optional<Clock::time_point> candidate) {
        if (candidate && (!earliest || *candidate < *earliest)) earliest = candidate;
    };
    if (timeouts_.total) consider(started_ + *timeouts_.total);
    if (!head_complete_ && timeouts_.head) consider(started_ + *timeouts_.head);
    if (head_complete_ && timeouts_.body && head_at_) consider(*head_at_ + *timeouts_.body);
    if (head_complete_ && timeouts_.body_rate) {
        consider(rate_window_start_ + timeouts_.body_rate->window);
    }
    return earliest;
}

void Transfer::resume_after_pause() {
    if (!paused_) return;
    paused_ = false;
    rate_window_start_ = Clock::now();
    rate_window_bytes_ = 0;
    curl_easy_pause(easy_, CURLPAUSE_CONT);
}

std::optional<HttpError> Transfer::check_body_rate(Clock::time_point now) {
    if (!head_complete_ || !timeouts_.body_rate) return std::nullopt;
    const MinimumRate& rate = *timeouts_.body_rate;
    if (now - rate_window_start_ < rate.window) return std::nullopt;
    const auto window_ms =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, rate.window.count()));
    if (rate_window_bytes_ * 1000 < rate.bytes_per_second * window_ms) {
        return HttpError{
            ErrorKind::Timeout,
            fmt::format("timeout: body stalled below {} bytes a second for {:g} s",
                        rate.bytes_per_second, static_cast<double>(window_ms) / 1000.0)};
    }
    rate_window_start_ = now;
    rate_window_bytes_ = 0;
    return std::nullopt;
}

HttpError Transfer::timeout_error() const {
    if (head_complete_) return {ErrorKind::Timeout, "timeout: body"};
    curl_off_t connected = 0;
    curl_easy_getinfo(easy_, CURLINFO_CONNECT_TIME_T, &connected);
    return {ErrorKind::Timeout, connected > 0 ? "timeout: response head" : "timeout: connect"};
}

template <typename Ready>
HttpResult<void> Transfer::pump(Ready ready) {
    while (!ready() && !done_) {
        int running = 0;
        if (curl_multi_perform(multi_, &running) != CURLM_OK) {
            return HttpError{ErrorKind::Other, "HTTP transfer failed"};
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                done_ = true;
                result_ = message->data.result;
            }
        }
        if (ready() || done_) break;
        const auto now = Clock::now();
        if (auto stalled = check_body_rate(now)) return std::move(*stalled);
        int wait_ms = 1000;
        if (const auto limit = deadline()) {
            // Rounded up: a limit not yet reached is waited for, never reported early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - now);
            if (left.count() <= 0) return timeout_error();
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), wait_ms));
        }
        if (curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
            return HttpError{ErrorKind::Other, "HTTP transfer failed"};
        }
    }
    return {};
}

HttpResult<void> Transfer::wait_for_head() {
    QUILLORA_CHECK(pump([&] { return head_complete_; }));
    if (head_complete_) return {};
    if (result_ != CURLE_OK) return failure();
    return HttpError{ErrorKind::MalformedResponse, "malformed response: no response head"};
}

HttpResult<std::size_t> Transfer::read(char* buffer, std::size_t size) {
    if (size == 0) return std::size_t{0};
    if (unread() == 0) {
        // Nothing held back: the reader waits, and curl writes into its buffer directly.
        target_ = buffer;
        target_room_ = size;
        target_filled_ = 0;
        resume_after_pause();
        auto pumped = pump([&] { return target_filled_ > 0; });
        const std::size_t filled = target_filled_;
        target_ = nullptr;
        target_room_ = 0;
        target_filled_ = 0;
        QUILLORA_CHECK(std::move(pumped));
        if (filled > 0) return filled;
        // The transfer ended: cleanly, or with a failure that follows the data received.
        if (result_ != CURLE_OK) return failure();
        return std::size_t{0};
    }
    const std::size_t n = std::min(size, unread());
    std::memcpy(buffer, pending_.data() + offset_, n);
    offset_ += n;
    if (offset_ == pending_.size()) {
        pending_.clear();
        offset_ = 0;
    }
    return n;
}

std::optional<std::string_view> Transfer::header(std::string_view name) const {
    for (const Header& h : headers_) {
        if (equals_ignoring_ascii_case(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

HttpError Transfer::failure() const {
    const std::string detail =
        error_buffer_[0] != '\0' ? error_buffer_ : curl_easy_strerror(result_);
    if (decoded_overflow_) {
        return {ErrorKind::BodyTooLarge,
                fmt::format("response body decodes to more than {} MiB unread",
                            kMaxDecodedBacklog >> 20)};
    }
    // curl refuses a response head beyond what it holds (a header line of megabytes) as if
    // memory had run out: the answer is broken, whatever curl calls it.
    if (result_ == CURLE_OUT_OF_MEMORY && !head_complete_) {
        return {ErrorKind::MalformedResponse, "malformed response: the response head is too large"};
    }
    switch (result_) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return {ErrorKind::HostNotFound, "host not found: " + detail};
        case CURLE_COULDNT_RESOLVE_PROXY:
            return {ErrorKind::HostNotFound, "proxy host not found: " + detail};
        case CURLE_COULDNT_CONNECT:
            return {ErrorKind::ConnectionFailed, "connection failed: " + detail};
        case CURLE_OPERATION_TIMEDOUT:
            return {ErrorKind::Timeout, "timeout: connect"};
        case CURLE_URL_MALFORMAT:
            return {ErrorKind::InvalidUrl, "unusable address: " + detail};
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_USE_SSL_FAILED:
            return {ErrorKind::Tls, "TLS failed: " + detail};
        case CURLE_BAD_CONTENT_ENCODING: {
            // The message names the server's encoding only in printable words of a sensible
            // length: it is stored and shown, and a server's control bytes have no place there.
            std::string encoding(header("content-encoding").value_or("gzip"));
            const bool printable = !encoding.empty() && encoding.size() <= 40 &&
                                   std::all_of(encoding.begin(), encoding.end(), [](char c) {
                                       return static_cast<unsigned char>(c) >= 32 &&
                                              static_cast<unsigned char>(c) < 127;
                                   });
            if (!printable) encoding = "content";
            lower_ascii_in_place(encoding);
            return {ErrorKind::Decompression, encoding + " decompression failed: " + detail};
        }
        case CURLE_PARTIAL_FILE:
            if (header("content-length")) {
                return {ErrorKind::UnexpectedEnd, "response ended before Content-Length"};
            }
            return {ErrorKind::UnexpectedEnd, "response ended early: " + detail};
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return {ErrorKind::ConnectionReset, "connection reset: " + detail};
        case CURLE_GOT_NOTHING:
            return {ErrorKind::ConnectionReset, "connection closed without a response"};
        case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme was checked: this is an HTTP/0.9 answer
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return {ErrorKind::MalformedResponse, "malformed response: " + detail};
        default:
            return {ErrorKind::Other, "HTTP transfer failed: " + detail};
    }
}

}  // namespace quillora::base::http
