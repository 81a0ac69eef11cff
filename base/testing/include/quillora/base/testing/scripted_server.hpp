#pragma once

// A raw-socket HTTP server on 127.0.0.1 for answers that a well-behaved server library cannot
// give: short bodies, broken headers, slow bodies, dropped connections, gzip bombs. Each
// connection's first request is read and handed to the test's script, which writes whatever
// bytes it likes; the connection is closed when the script returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillora::base::testing {

struct RawRequest {
    std::string method;
    std::string target;  // as sent: a path, or an absolute address through a proxy
    std::vector<std::pair<std::string, std::string>> headers;
    int index = 0;  // 0 for the first request the server received

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The accepted connection; it closes in order when the script is done with it.
class Connection {
  public:
    Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Writes bytes; false when the client went away.
    bool send(std::string_view bytes);
    // Writes `bytes` in pieces of `chunk` bytes with `pause` after each, until the client goes.
    void send_slowly(std::string_view bytes, std::size_t chunk, std::chrono::milliseconds pause);
    // Waits; false when cut short because the client went away or the server stops.
    bool wait(std::chrono::milliseconds duration);
    // Ends the connection with a TCP reset instead of an orderly close.
    void reset();

  private:
    int fd_;
    const std::atomic<bool>& stopping_;
};

class ScriptedServer {
  public:
    using Script = std::function<void(const RawRequest&, Connection&)>;

    explicit ScriptedServer(Script script);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by `path`.
    std::string url(std::string_view path = "/") const;
    std::vector<RawRequest> requests() const;
    // Forgets the requests received so far (a fuzz target's server answers without end).
    void clear_requests();

  private:
    void serve();
    void handle(int fd);

    Script script_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<RawRequest> requests_;
    std::thread thread_;
};

// A whole HTTP/1.1 response with "Connection: close": the status line, then each header line
// as given (so that tests can send broken ones), a blank line and the body.
std::string raw_response(int status, const std::vector<std::string>& header_lines,
                         std::string_view body);

}  // namespace quillora::base::testing
