#pragma once

// Well-formed HTTP servers on 127.0.0.1 (cpp-httplib) for tests: plain, and HTTPS with a
// self-signed certificate that no trust store knows.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quillora::base::testing {

class HttpServer {
  public:
    using Routes = std::function<void(httplib::Server&)>;

    // Registers the routes and starts listening on a free port.
    explicit HttpServer(const Routes& routes);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" (or https) followed by `path`.
    std::string url(std::string_view path = "/") const;

  protected:
    HttpServer(std::unique_ptr<httplib::Server> server, std::string scheme, const Routes& routes);

  private:
    void start(const Routes& routes);

    std::unique_ptr<httplib::Server> server_;
    std::string scheme_;
    int port_ = 0;
    std::atomic<bool> loop_ended_{false};
    std::thread thread_;
};

// An HTTPS server whose certificate is self-signed for 127.0.0.1: a client that verifies
// servers must refuse it.
class SelfSignedHttpsServer : public HttpServer {
  public:
    explicit SelfSignedHttpsServer(const Routes& routes);
    ~SelfSignedHttpsServer();

  private:
    SelfSignedHttpsServer(std::filesystem::path directory, const Routes& routes);
    std::filesystem::path directory_;
};

// `data` compressed in the gzip format.
std::string gzip(std::string_view data);

// A loopback port that nothing listens on (bound, read and closed again), for refused connections.
int closed_port();

}  // namespace quillora::base::testing
