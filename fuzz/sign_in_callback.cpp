// The browser sign-in's callback as the waiting sign-in reads it: the input arrives on a loopback
// connection to the application's own callback listener and is served by its handler. The
// handler always answers with a redirect, and the credentials it gives are free of control
// characters and blanks.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quillora/desktop/sync_connect.hpp"
#include "support.hpp"

namespace quillora::desktop::connect {
namespace {

using fuzz::require;

constexpr std::string_view kState = "fuzz-state-2f9c";

CallbackListener& listener() {
    static CallbackListener bound = [] {
        auto made = CallbackListener::bind_loopback();
        require(made.has_value(), "the callback listener binds");
        return std::move(*made);
    }();
    return bound;
}

// Connects `fd` to `address`. libFuzzer's timeout alarm interrupts blocking calls (its handler
// does not ask for them to restart); an interrupted connect goes on by itself, so its end is
// awaited rather than the connect repeated.
bool connect_through_signals(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0)
        return true;
    if (errno != EINTR) return false;
    pollfd entry{fd, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0)
        if (errno != EINTR) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

// A connection to the listener: the client's end and the accepted one.
std::pair<int, int> connect_to_listener() {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(listener().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(connect_through_signals(client, address), "the client connects");
    int served = -1;
    for (int tries = 0; served < 0 && tries < 1000; ++tries)
        served = ::accept4(listener().fd(), nullptr, nullptr, SOCK_CLOEXEC);
    require(served >= 0, "the listener accepts");
    return {client, served};
}

bool clean(std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) return false;
    }
    return !text.empty();
}

void serve(std::string_view request) {
    const auto [client, served] = connect_to_listener();
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n =
            ::send(client, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    CallbackLimits limits;
    limits.connection_deadline = std::chrono::milliseconds(2000);
    const auto credentials = handle_callback(
        served, kState, ResponseContext{"Fuzz Desktop", "https://account.example"}, false, limits);
    // The answer is whole once its empty line has come (it has no body); the handler wrote it
    // before it returned.
    std::string answer;
    char buffer[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    // Closed with a reset, so that no connection waits out TIME_WAIT: tens of thousands of them
    // would use up the loopback's ports.
    const linger reset{1, 0};
    for (const int fd : {served, client}) {
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        ::close(fd);
    }
    require(answer.starts_with("HTTP/1.1 303 See Other\r\n"), "every request is answered", answer);
    if (credentials) {
        require(clean(credentials->token) && clean(credentials->device_id),
                "credentials hold no control characters or blanks", credentials->token);
    }
}

}  // namespace
}  // namespace quillora::desktop::connect

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::desktop::connect::serve(quillora::fuzz::text_of(data, size));
    return 0;
}
