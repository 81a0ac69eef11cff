#pragma once

// A blocking HTTP/1.1 client over libcurl (GET and POST). One `Client` per request or per group of
// requests on one thread; it never follows redirects itself (callers follow them by hand, checking
// every target), speaks only http and https, verifies TLS servers against the system's trust
// anchors, takes proxies from the environment, offers gzip and decodes it, and hands the body out
// in pieces so that callers can stop at their own size cap.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillora/base/result.hpp"

namespace quillora::base::http {

struct Header {
    std::string name;
    std::string value;
};
using Headers = std::vector<Header>;

// The least a response body must bring on average.
struct MinimumRate {
    std::uint64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
};

// Time limits of one request; an absent limit does not apply.
struct Timeouts {
    std::optional<std::chrono::milliseconds> total;    // the whole request, body included
    std::optional<std::chrono::milliseconds> connect;  // name resolution, TCP and TLS handshakes
    std::optional<std::chrono::milliseconds> head;     // from the start to the response head
    std::optional<std::chrono::milliseconds> body;     // from the response head to the body's end
    // A body that brings less than the rate over a whole window fails as "timeout: body stalled
    // ...". Time that the transfer spends paused for a slow reader does not count.
    std::optional<MinimumRate> body_rate;
};

// What went wrong, for callers that treat some failures differently (a transfer cut short is
// worth another attempt, a refused address is not).
enum class ErrorKind {
    InvalidUrl,         // not an http or https address without credentials
    HostNotFound,       // the message contains "host not found"
    ConnectionFailed,   // the message contains "connection failed"
    Tls,                // handshake or server verification failed
    Timeout,            // the message is "timeout: " and the phase
    MalformedResponse,  // not an HTTP answer, or a broken one
    ConnectionReset,    // the peer dropped the connection
    UnexpectedEnd,      // the body ended before its announced length
    Decompression,      // "{encoding} decompression failed: {cause}"
    BodyTooLarge,       // more body than the caller's cap
    Other,
};

struct HttpError {
    ErrorKind kind;
    std::string message;

    Error to_error() const { return Error(message); }
    bool operator==(const HttpError&) const = default;
};

template <typename T>
using HttpResult = Result<T, HttpError>;

// True when every byte is visible ASCII (32 to 126) or a tab: the only header values that
// addresses and validators are taken from.
bool is_visible_ascii(std::string_view value);

class Transfer;

// A response whose head has arrived; the body is read from it in order. Dropping a response
// before its body is read closes its connection.
class Response {
  public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    int status() const;
    // The address requested (its serialisation, without fragment).
    const std::string& url() const;
    const Headers& headers() const;
    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The "Content-Length" value when it is a decimal number. It describes the bytes on the wire,
    // which differ from the body read when the response is gzip-encoded.
    std::optional<std::uint64_t> content_length() const;

    // Reads up to `size` bytes of the (decoded) body into `buffer`; 0 at the end of the body. A
    // read that has to wait gets what arrives next, written straight into `buffer`, so a large
    // buffer takes a fast body in large pieces with one copy.
    HttpResult<std::size_t> read(char* buffer, std::size_t size);
    // Reads the rest of the body; fails with BodyTooLarge as soon as more than `cap` bytes arrive.
    HttpResult<std::string> read_body(std::uint64_t cap);

  private:
    friend class Client;
    explicit Response(std::unique_ptr<Transfer> transfer);
    std::unique_ptr<Transfer> transfer_;
};

struct Options {
    Timeouts timeouts;
};

class Client {
  public:
    explicit Client(Options options = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends a GET request with `headers` (a caller's "Accept-Encoding" replaces the offer of
    // gzip) and waits for the response head. Statuses of every kind are responses; redirects
    // are returned, not followed.
    HttpResult<Response> get(std::string_view url, const Headers& headers = {});
    // Sends a POST request with `body` as its content (the caller names its type in `headers`)
    // and waits for the response head, as get does.
    HttpResult<Response> post(std::string_view url, std::string body, const Headers& headers = {});

  private:
    HttpResult<Response> send(std::string_view url, std::optional<std::string> body,
                              const Headers& headers);

    struct Shared;
    Options options_;
    std::shared_ptr<Shared> shared_;  // connections, DNS answers and TLS sessions of this client
};

}  // namespace quillora::base::http
