/*
 * Serves scripted answers over plain sockets, one connection at a time on a single background
 * thread. serve() waits for a connection or the destructor's wake-up; handle() reads the request
 * head, records it and passes it to the script with a Connection that closes the socket
 * afterwards. A script that blocks holds up later clients and the destructor, so its pauses belong
 * in Connection::wait, which watches `stopping_`. The recorded requests are shared with the test's
 * thread under `mutex_`.
 */
#include "quillora/base/testing/scripted_server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "quillora/base/ascii.hpp"

namespace quillora::base::testing {
namespace {

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Reads up to the end of the request head; empty when the client sent none within 5 s.
std::string read_head(int fd) {
    std::string head;
    char buffer[4096];
    // Reading ends at the blank line or once 64 KiB have come, so an endless head cannot hold the
    // server.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 64 * 1024) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return {};
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return {};
        head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
}

RawRequest parse_head(std::string_view head) {
    RawRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    const std::size_t first = request_line.find(' ');
    const std::size_t second = request_line.find(' ', first + 1);
    request.method = std::string(request_line.substr(0, first));
    request.target = std::string(request_line.substr(first + 1, second - first - 1));
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view line = head.substr(start, line_end - start);
        const std::size_t colon = line.find(':');
        if (line.empty() || colon == std::string_view::npos) continue;
        request.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return request;
}

}  // namespace

std::optional<std::string> RawRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equals_ignoring_ascii_case(key, name)) return value;
    }
    return std::nullopt;
}

Connection::~Connection() {
    if (fd_ < 0) return;
    shutdown(fd_, SHUT_WR);
    ::close(fd_);
}

bool Connection::send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would by
        // default end the test program. After a partial write the loop sends the rest.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// `chunk` must be above 0, or no byte would ever be taken off. Ten bytes in chunks of 4 go out as
// 4, 4 and 2, with a pause after the last as well.
void Connection::send_slowly(std::string_view bytes, std::size_t chunk,
                             std::chrono::milliseconds pause) {
    while (!bytes.empty()) {
        const std::size_t n = std::min(chunk, bytes.size());
        if (!send(bytes.substr(0, n)) || !wait(pause)) return;
        bytes.remove_prefix(n);
    }
}

bool Connection::wait(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    while (!stopping_ && fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        // Only POLLRDHUP is asked for, so unread data from the client does not cut the wait short.
        // Slices of at most 10 ms let the loop notice `stopping_` soon.
        pollfd p{fd_, POLLRDHUP, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 10))) > 0 &&
            (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            return false;  // the client went away
        }
    }
    return false;
}

void Connection::reset() {
    // Lingering switched on with a time of 0 makes close() drop unsent data and send a reset.
    linger option{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    ::close(fd_);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another file.
    fd_ = -1;
}

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("scripted server: no socket");
    const int yes = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listen_fd_, 16) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("scripted server: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
    // Set before the wake-up, so that serve(), which polls without a time limit, finds it true.
    // The descriptors are closed only after the join, when the thread no longer uses them.
    stopping_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

std::string ScriptedServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<RawRequest> ScriptedServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void ScriptedServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
    requests_.shrink_to_fit();
}

void ScriptedServer::serve() {
    while (!stopping_) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (stopping_ || (fds[1].revents & POLLIN)) break;
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) handle(fd);
    }
}

void ScriptedServer::handle(int fd) {
    const std::string head = read_head(fd);
    if (head.empty()) {
        ::close(fd);
        return;
    }
    RawRequest request = parse_head(head);
    {
        // Recorded before the script runs, so a test can see the request while the answer is still
        // being written. The lock ends with this block, so the script itself may call requests().
        // After clear_requests() the index starts at 0 again.
        std::lock_guard lock(mutex_);
        request.index = static_cast<int>(requests_.size());
        requests_.push_back(request);
    }
    Connection connection(fd, stopping_);
    // An exception that leaves the script ends the process, as nothing on this thread catches it.
    script_(request, connection);
}

std::string raw_response(int status, const std::vector<std::string>& header_lines,
                         std::string_view body) {
    std::string text = fmt::format("HTTP/1.1 {} Status\r\n", status);
    for (const std::string& line : header_lines)
        text += line + "\r\n";
    // No Content-Length is added: unless `header_lines` gives a length, the body ends where the
    // connection closes.
    text += "Connection: close\r\n\r\n";
    text += body;
    return text;
}

}  // namespace quillora::base::testing
