#pragma once

// One request on libcurl's multi interface, driven by the caller: the response head first, then
// the body as the reader asks for it. A full buffer pauses the transfer, so that a slow reader
// cannot fill memory. A compressed body is never paused: curl would hold back all that the rest
// of its input decodes to, which for a gzip bomb is without end. Its unread bytes are capped
// instead, and more ends the transfer as a body too large.

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "quillora/base/http.hpp"

namespace quillora::base::http {

class Transfer {
  public:
    using Clock = std::chrono::steady_clock;

    // With a body the request is a POST of it, else a GET.
    Transfer(std::string url, const Timeouts& timeouts, std::optional<std::string> body = {});
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Sets up the request. `share` (may be null) is kept alive by `share_owner` for as long as
    // the transfer uses it.
    HttpResult<void> start(const Headers& headers, CURLSH* share,
                           std::shared_ptr<void> share_owner);
    // Runs the transfer until the response head is complete.
    HttpResult<void> wait_for_head();
    HttpResult<std::size_t> read(char* buffer, std::size_t size);

    int status() const { return status_; }
    const std::string& url() const { return url_; }
    const Headers& headers() const { return headers_; }
    std::optional<std::string_view> header(std::string_view name) const;

  private:
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self);
    void header_line(std::string_view line);

    // Drives curl until `ready()` holds, the transfer ends or a time limit passes.
    template <typename Ready>
    HttpResult<void> pump(Ready ready);
    std::optional<Clock::time_point> deadline() const;
    HttpError timeout_error() const;
    // Lets curl go on after a pause for the reader; the reader's time away does not count
    // against the body rate.
    void resume_after_pause();
    // A failure when the body rate's window is over and brought too little; else starts the next
    // window once the current one is over.
    std::optional<HttpError> check_body_rate(Clock::time_point now);
    HttpError failure() const;
    std::size_t unread() const { return pending_.size() - offset_; }

    std::shared_ptr<void> share_owner_;  // destroyed after the handles below are cleaned up
    std::string url_;
    std::optional<std::string> body_;  // sent from here: curl does not copy it
    Timeouts timeouts_;
    Clock::time_point started_;
    std::optional<Clock::time_point> head_at_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* request_headers_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};

    int status_ = 0;
    Headers headers_;
    bool head_complete_ = false;

    std::string pending_;  // body bytes received and not yet read, from offset_
    std::size_t offset_ = 0;
    bool paused_ = false;
    // The body is decoded by curl (a Content-Encoding other than identity), and its unread
    // bytes went past their cap.
    bool decoded_ = false;
    bool decoded_overflow_ = false;
    // While a read waits for the body: its buffer, which curl fills directly.
    char* target_ = nullptr;
    std::size_t target_room_ = 0;
    std::size_t target_filled_ = 0;

    Clock::time_point rate_window_start_;  // the body rate's current window
    std::uint64_t rate_window_bytes_ = 0;

    bool done_ = false;
    CURLcode result_ = CURLE_OK;
};

}  // namespace quillora::base::http
