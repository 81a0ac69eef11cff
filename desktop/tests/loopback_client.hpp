#pragma once

// A raw loopback client for the tests of the browser sign-in's listener: it sends exactly the
// bytes it is given, as a browser or a hostile program on the same computer would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::desktop::testing {

// A client that behaves as a browser (or as whatever else may connect to the port).
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    // Everything the server answers until it closes (at most 5 s).
    std::string answer() {
        std::string out;
        char chunk[4096];
        while (true) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 5000) <= 0) return out;
            const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
        }
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

inline std::string location_of(const std::string& answer) {
    const auto at = answer.find("Location: ");
    if (at == std::string::npos) return {};
    const auto end = answer.find("\r\n", at);
    return answer.substr(at + 10, end - at - 10);
}

// One request on a fresh connection; gives the Location of the answer.
inline std::string request(std::uint16_t port, std::string_view data) {
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(data);
    return location_of(client.answer());
}

inline std::string get(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

}  // namespace quillora::desktop::testing
