// The browser sign-in's loopback listener, the checks of what it receives, and the adoption of
// device credentials on the sync server.

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "quillora/base/thread.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/sign_in.hpp"
#include "quillora/core/sync_client/sync_client.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "quillora/desktop/sync_connect.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::desktop::connect {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Connects this device to the sync server, mainly through a browser that calls back to a port on
// this computer. A listener on a free loopback port waits for a request with the expected state,
// answers each connection with a redirect to the account pages, and yields the device ID and
// token. Those credentials, or pasted ones, are then tried on the server and stored with the
// account's default library. Workers run these blocking steps and send their outcome through a
// channel; a cancelled browser wait sends none. After success the port keeps answering late
// callbacks for a while.
std::string address_from_environment(const char* name) {
    const char* value = std::getenv(name);
    if (value != nullptr && base::is_valid_utf8(value)) {
        std::string text(base::trim_white_space(value));
        // A value made only of slashes ends up empty here and gives the default address.
        while (text.ends_with('/'))
            text.pop_back();
        if (!text.empty()) return text;
    }
    return std::string(kDefaultServiceUrl);
}

bool is_control(char32_t c) {
    // Covers the ASCII controls, DEL at 0x7F and the range 0x80 to 0x9F, so 0x85 counts while 0xA0
    // does not.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

bool has_control_or_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = base::decode_utf8(text, i);
        if (is_control(decoded.value) || base::is_white_space(decoded.value)) return true;
        // Moving at least one byte keeps the loop from standing still if a decode reports length
        // zero.
        i += std::max<std::size_t>(decoded.length, 1);
    }
    return false;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes form-style text, so "a+b%20c" gives "a b c". One broken escape rejects the whole value.
std::optional<std::string> decode_query_value(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%') {
            // Both digits must be there: "%4" has size 2 and is refused at i = 0, while "%41" has
            // size 3 and becomes 4 * 16 + 1 = 65, the letter A.
            if (i + 2 >= raw.size()) return std::nullopt;
            const int high = hex_digit(raw[i + 1]);
            const int low = hex_digit(raw[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    // Checked after decoding, because escapes such as "%FF" can form bytes that are not UTF-8 even
    // when the raw text is plain ASCII.
    if (!base::is_valid_utf8(out)) return std::nullopt;
    return out;
}

// Splits at `separator`, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // Empty text yields one empty piece and "a&&b" yields three. The request check depends on
    // this: an empty piece has no equals sign, so a callback without a query is refused.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool is_loopback_peer(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    if (peer.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (peer.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// A failure here is ignored. The reads and writes below pass MSG_DONTWAIT and wait in poll, so
// their deadlines do not depend on this mode.
void set_blocking(int fd, bool blocking) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return;
    (void)::fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK));
}

int remaining_ms(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Never negative, because poll takes a negative timeout as waiting without end. Less than a
    // millisecond left already counts as zero.
    return static_cast<int>(std::max<std::int64_t>(0, left.count()));
}

// Writes all of `data` before the deadline; a failure ends writing silently.
void write_all(int fd, std::string_view data, SteadyClock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a browser that has hung up into an error return; otherwise SIGPIPE
        // could end the program. MSG_DONTWAIT leaves the waiting to poll, which knows the
        // deadline.
        const ssize_t n =
            ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int wait = remaining_ms(deadline);
            if (wait == 0) return;
            pollfd entry{fd, POLLOUT, 0};
            const int ready = ::poll(&entry, 1, wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;
            continue;
        }
        return;
    }
}

void write_response(int fd, const ResponseContext& context, std::optional<CallbackFailure> failure,
                    SteadyClock::time_point deadline) {
    // Success and failure both redirect, which takes the browser off the callback address with the
    // token in its query. The device name is encoded because it sits inside a query and a header
    // line: "My PC" is sent as "My%20PC".
    const std::string location =
        failure ? fmt::format("{}/connect/failed?reason={}", context.account_base,
                              reason_code(*failure))
                : fmt::format("{}/connected?device={}&kind=desktop", context.account_base,
                              percent_encode(context.device_name));
    const std::string answer = fmt::format(
        "HTTP/1.1 303 See Other\r\nLocation: {}\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
        "Connection: close\r\n\r\n",
        location);
    write_all(fd, answer, deadline);
}

enum class ReadOutcome : std::uint8_t { Complete, Refused };

// Reads the request line and the headers within the limits and the deadline. The request line
// must end in a line feed; the headers end at an empty line or at the end of the stream.
ReadOutcome read_request(int fd, const CallbackLimits& limits, SteadyClock::time_point deadline,
                         std::string& request_line) {
    std::string buffer;
    std::optional<std::size_t> line_end;
    char chunk[8192];
    while (true) {
        if (!line_end) {
            const std::size_t at = buffer.find('\n');
            if (at != std::string::npos) {
                // The limit holds whether or not the line feed has arrived, so an endless first
                // line is cut off as soon as it grows past the limit.
                if (at > limits.request_line_bytes) return ReadOutcome::Refused;
                line_end = at;
            } else if (buffer.size() > limits.request_line_bytes) {
                return ReadOutcome::Refused;
            }
        }
        if (line_end) {
            // The headers: everything after the request line up to an empty line.
            const std::string_view rest = std::string_view(buffer).substr(*line_end + 1);
            const bool ended = rest.starts_with("\r\n") || rest.starts_with("\n") ||
                               rest.find("\n\r\n") != std::string_view::npos ||
                               rest.find("\n\n") != std::string_view::npos;
            if (ended) break;
            if (rest.size() > limits.header_bytes) return ReadOutcome::Refused;
        }
        const int wait = remaining_ms(deadline);
        if (wait == 0) return ReadOutcome::Refused;
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ReadOutcome::Refused;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), MSG_DONTWAIT);
        // Readiness from poll is no promise that data is there; the loop goes back and the
        // deadline still bounds it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n < 0) return ReadOutcome::Refused;
        if (n == 0) {
            if (!line_end) return ReadOutcome::Refused;
            break;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::string_view line = std::string_view(buffer).substr(0, *line_end);
    // The line feed is already cut off; this drops the carriage return before it, so both line
    // endings give the same text.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) return ReadOutcome::Refused;
    request_line.assign(line);
    return ReadOutcome::Complete;
}

// The valid callback's credentials, or why the request is refused.
std::variant<CallbackCredentials, CallbackFailure> check_request(std::string_view line,
                                                                 std::string_view expected_state) {
    std::vector<std::string_view> parts;
    base::for_each_word(line, [&](std::string_view word) { parts.push_back(word); });
    // Exactly three words are accepted: method, target and version. Anything extra makes the
    // request invalid.
    if (parts.size() != 3 || parts[0] != "GET" ||
        (parts[2] != "HTTP/1.0" && parts[2] != "HTTP/1.1")) {
        return CallbackFailure::InvalidRequest;
    }
    const std::string_view target = parts[1];
    constexpr std::string_view kPath = "/callback";
    if (!target.starts_with(kPath)) return CallbackFailure::InvalidRequest;
    std::string_view query = target.substr(kPath.size());
    if (!query.empty()) {
        // The prefix test alone would let "/callbacks" through; the next character has to open a
        // query.
        if (query.front() != '?') return CallbackFailure::InvalidRequest;
        query.remove_prefix(1);
    }
    std::vector<std::string> keys;
    for (const std::string_view pair : split(query, '&')) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos) return CallbackFailure::InvalidRequest;
        keys.emplace_back(pair.substr(0, equals));
    }
    // Sorting makes the key check independent of the order in the query. Repeated keys stay in the
    // list, so the check sees them too.
    std::sort(keys.begin(), keys.end());
    if (!core::connect::has_callback_keys(keys)) return CallbackFailure::InvalidRequest;
    auto token = clean_credential(query_value(query, "token"), 8192);
    auto device_id = clean_credential(query_value(query, "device_id"), 512);
    const auto state = query_value(query, "state");
    if (!token || !device_id || !state) return CallbackFailure::InvalidRequest;
    // The state comes last, so a malformed request is reported as invalid even when its state is
    // wrong as well.
    if (!states_equal(*state, expected_state)) return CallbackFailure::StateMismatch;
    return CallbackCredentials{std::move(*device_id), std::move(*token)};
}

// Accepts one waiting connection; none when nothing waits. An error other than nothing waiting
// is the system's text.
std::variant<int, std::monostate, std::string> accept_one(int listener) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // An interrupted call or a connection dropped before it was accepted counts as nothing
    // waiting, so neither ends the sign-in.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        return std::monostate{};
    }
    return std::string(std::strerror(errno));
}

}  // namespace

std::string account_url() {
    return address_from_environment("QUILLORA_ACCOUNT_URL");
}

std::string sync_server_url() {
    return address_from_environment("QUILLORA_SYNC_SERVER");
}

base::Result<std::string> check_account_url(std::string_view text) {
    const std::string_view trimmed = base::trim_white_space(text);
    // Text appended to an address with a query or fragment would land there instead of in the
    // path, so both marks are refused before parsing.
    bool refused = trimmed.find_first_of("?#") != std::string_view::npos;
    for (std::size_t i = 0; i < trimmed.size() && !refused;) {
        const auto decoded = base::decode_utf8(trimmed, i);
        refused = is_control(decoded.value);
        i += std::max<std::size_t>(decoded.length, 1);
    }
    if (refused) {
        return base::Error("account URL must not contain a query, fragment or control characters");
    }
    QUILLORA_TRY(const base::Url url, feed::parse_http_url(trimmed));
    if (url.scheme() == "http") {
        const std::string_view host = url.host();
        const bool loopback = host == "localhost" || host == "[::1]" || host.starts_with("127.");
        if (!loopback) {
            return base::Error("account URL must be https (plain http only on this computer)");
        }
    }
    std::string normalised = url.href();
    // The written-out form of a bare host ends in a slash; removing it lets a path that begins
    // with one be appended without doubling it.
    while (normalised.ends_with('/'))
        normalised.pop_back();
    return normalised;
}

std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without the unsigned type, bytes above 0x7F could be negative and index outside the hex
        // digits. The two bytes of "é", C3 and A9, come out as "%C3%A9".
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                           byte == '_' || byte == '~';
        if (plain) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

// Returns the first value under this key that decodes; a pair with a broken value is passed over
// and the search goes on. The key is compared as written, without decoding.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    for (const std::string_view pair : split(query, '&')) {
        const std::size_t equals = pair.find('=');
        if (equals == std::string_view::npos || pair.substr(0, equals) != key) continue;
        if (auto value = decode_query_value(pair.substr(equals + 1))) return value;
    }
    return std::nullopt;
}

// The limit counts bytes after decoding, not characters. Empty, oversized or non-UTF-8 values are
// dropped, as are those with a space or control character anywhere; nothing is trimmed or
// repaired.
std::optional<std::string> clean_credential(const std::optional<std::string>& value,
                                            std::size_t max_bytes) {
    if (!value || value->empty() || value->size() > max_bytes) return std::nullopt;
    if (!base::is_valid_utf8(*value) || has_control_or_space(*value)) return std::nullopt;
    return value;
}

bool states_equal(std::string_view received, std::string_view expected) {
    if (received.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // Differences are collected over the whole length instead of stopping at the first, so the
        // time taken does not tell where the texts part. 'a' against 'c' leaves 2, and later equal
        // bytes cannot clear it.
        difference |= static_cast<unsigned char>(received[i] ^ expected[i]);
    }
    return difference == 0;
}

// Two UUIDs of 36 characters lose four hyphens each, giving 2 * 32 = 64 hex digits.
std::string new_state_value() {
    std::string state;
    for (int i = 0; i < 2; ++i) {
        for (const char c : base::new_uuid_v4()) {
            if (c != '-') state.push_back(c);
        }
    }
    return state;
}

// These words travel in the redirect's address, so changing one also changes what the failure page
// receives.
std::string_view reason_code(CallbackFailure failure) {
    switch (failure) {
        case CallbackFailure::InvalidRequest:
            return "invalid_request";
        case CallbackFailure::StateMismatch:
            return "state_mismatch";
        case CallbackFailure::AlreadyUsed:
            return "already_used";
    }
    return "invalid_request";
}

base::Result<CallbackListener> CallbackListener::bind_loopback() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return base::Error(std::strerror(errno)).context("listen on 127.0.0.1");
    }
    // The listener owns the socket from here on, so each early return below closes it. The error
    // text is built before that close can change errno.
    CallbackListener listener(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back which one it was, in
    // network byte order.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 16) != 0) {
        return base::Error(std::strerror(errno)).context("listen on 127.0.0.1");
    }
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return base::Error(std::strerror(errno)).context("listen on 127.0.0.1");
    }
    listener.port_ = ntohs(address.sin_port);
    return listener;
}

// The source is left with -1, so its destructor closes nothing and the socket keeps a single
// owner.
CallbackListener::CallbackListener(CallbackListener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
    // Assigning a listener to itself would otherwise close the very socket it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

CallbackListener::~CallbackListener() {
    if (fd_ >= 0) ::close(fd_);
}

// Handles one connection and leaves closing the descriptor to the caller. Reading and answering
// share one deadline, and each refusal is answered with its reason before nothing is returned.
std::optional<CallbackCredentials> handle_callback(int fd, std::string_view expected_state,
                                                   const ResponseContext& context,
                                                   bool already_used,
                                                   const CallbackLimits& limits) {
    const auto deadline = SteadyClock::now() + limits.connection_deadline;
    if (!is_loopback_peer(fd)) {
        write_response(fd, context, CallbackFailure::InvalidRequest, deadline);
        return std::nullopt;
    }
    std::string line;
    if (read_request(fd, limits, deadline, line) == ReadOutcome::Refused) {
        // Even after a timeout the answer has a chance: write_all tries a send before it looks at
        // the clock.
        write_response(fd, context, CallbackFailure::InvalidRequest, deadline);
        return std::nullopt;
    }
    // Decided only after the request has been read, because closing a TCP socket with unread input
    // can reset the connection before the browser gets the answer.
    if (already_used) {
        write_response(fd, context, CallbackFailure::AlreadyUsed, deadline);
        return std::nullopt;
    }
    auto checked = check_request(line, expected_state);
    if (auto* failure = std::get_if<CallbackFailure>(&checked)) {
        write_response(fd, context, *failure, deadline);
        return std::nullopt;
    }
    write_response(fd, context, std::nullopt, deadline);
    return std::move(std::get<CallbackCredentials>(checked));
}

std::string ConnectError::text() const {
    switch (kind) {
        case ConnectErrorKind::TimedOut:
            return "No answer from the browser within 10 minutes.";
        case ConnectErrorKind::Cancelled:
            return "Cancelled.";
        case ConnectErrorKind::ListenFailed:
            return fmt::format("Could not listen for the browser: {}", system_text);
    }
    return "Cancelled.";
}

// Blocks until a valid callback, the timeout, a cancel or a listener error. On success the
// listener is moved out of `wait`, so the same wait cannot be used again.
std::variant<CallbackCredentials, ConnectError> wait_for_callback(BrowserWait& wait) {
    const int listener = wait.listener.fd();
    const int flags = ::fcntl(listener, F_GETFL, 0);
    // accept must return at once when nothing waits, or the cancel flag and the timeout would not
    // be looked at. The mode belongs to the socket and stays with it when the late answers take
    // over.
    if (flags < 0 || ::fcntl(listener, F_SETFL, flags | O_NONBLOCK) != 0) {
        return ConnectError{ConnectErrorKind::ListenFailed, std::strerror(errno)};
    }
    const auto deadline = SteadyClock::now() + wait.timeout;
    while (true) {
        if (wait.cancel && wait.cancel->load())
            return ConnectError{ConnectErrorKind::Cancelled, {}};
        if (SteadyClock::now() >= deadline) return ConnectError{ConnectErrorKind::TimedOut, {}};
        auto accepted = accept_one(listener);
        if (auto* text = std::get_if<std::string>(&accepted)) {
            return ConnectError{ConnectErrorKind::ListenFailed, *text};
        }
        if (std::holds_alternative<std::monostate>(accepted)) {
            // Waiting at most 50 ms at a time bounds how long a cancel goes unnoticed while no
            // connection comes in.
            pollfd entry{listener, POLLIN, 0};
            (void)::poll(&entry, 1, 50);
            continue;
        }
        const int fd = std::get<int>(accepted);
        set_blocking(fd, true);
        auto credentials = handle_callback(fd, wait.state, wait.context, false, wait.limits);
        ::close(fd);
        // A refused request has had its answer, but the wait goes on, so a stray or forged call
        // does not use up the sign-in.
        if (!credentials) continue;
        // The port stays open for a while, so that a repeated callback is told it came too late
        // instead of finding nothing there.
        try {
            base::named_thread("quillora-connect-late", [listener = std::move(wait.listener),
                                                         context = wait.context,
                                                         window = wait.late_window,
                                                         limits = wait.limits]() mutable {
                answer_late_callbacks(std::move(listener), std::move(context), window, limits);
            }).detach();
        } catch (const std::system_error&) {
            // Without the thread the port simply closes now.
        }
        return std::move(*credentials);
    }
}

// Takes over a listener that is already non-blocking; with a blocking one, accept could hold the
// thread past the window. A connection taken just before the end is still answered within its own
// deadline.
void answer_late_callbacks(CallbackListener listener, ResponseContext context,
                           std::chrono::milliseconds window, CallbackLimits limits) {
    const auto deadline = SteadyClock::now() + window;
    while (SteadyClock::now() < deadline) {
        auto accepted = accept_one(listener.fd());
        if (std::holds_alternative<std::string>(accepted)) return;
        if (std::holds_alternative<std::monostate>(accepted)) {
            pollfd entry{listener.fd(), POLLIN, 0};
            (void)::poll(&entry, 1, std::min(50, remaining_ms(deadline)));
            continue;
        }
        const int fd = std::get<int>(accepted);
        // The empty expected state is never compared, because the used flag returns before the
        // request is checked.
        set_blocking(fd, true);
        (void)handle_callback(fd, {}, context, true, limits);
        ::close(fd);
    }
}

// Blocks its thread for the browser wait and then for the server calls. Timeouts and listener
// errors reach the receiver as text.
void wait_for_browser(BrowserWait wait) {
    auto outcome = wait_for_callback(wait);
    // The user cancelled the wait: the window has let go of it already and waits for no answer.
    if (const auto* error = std::get_if<ConnectError>(&outcome);
        error && error->kind == ConnectErrorKind::Cancelled) {
        return;
    }
    SignInResult result = [&]() -> SignInResult {
        if (auto* error = std::get_if<ConnectError>(&outcome)) return base::Error(error->text());
        return adopt_credentials(sync_server_url(), std::get<CallbackCredentials>(outcome),
                                 wait.database, wait.context.device_name, *wait.tokens);
    }();
    (void)wait.result.send(std::move(result));
}

base::Result<std::string> adopt_credentials(std::string_view server_url,
                                            const CallbackCredentials& credentials,
                                            const fs::path& database, std::string_view device_name,
                                            core::sync_client::TokenStore& tokens) {
    (void)device_name;
    // Looked at before any request goes out, so a database that already has a token keeps it.
    if (tokens.has_token(database)) return base::Error(std::string(kAlreadySignedIn));
    QUILLORA_TRY(const std::string server, core::sync_client::validate_server_url(server_url));
    // Fetching the libraries also tests the token: nothing is stored until the server has answered
    // this call with success.
    auto listed = core::sync_client::fetch_server_libraries(server, credentials.token);
    if (!listed) {
        const std::string text = listed.error().to_string();
        std::fprintf(stderr, "Turn on sync: %s\n", text.c_str());
        // Only a network failure gets the advice to try again; other errors read as a refusal of
        // the device, with the details going to stderr.
        if (listed.error().kind == core::sync_client::SyncErrorKind::Network) {
            return base::Error(
                "Could not reach the sync server. Check your connection and try again.");
        }
        return base::Error(
            "The sync server did not accept this device. Turn on sync again, or copy the device ID "
            "and token from your account page again.");
    }
    const auto chosen = std::find_if(listed->begin(), listed->end(),
                                     [](const auto& library) { return library.is_default; });
    if (chosen == listed->end()) return base::Error("the account has no default listening library");
    // Opened only now, once a default library is known, so the earlier failures leave the database
    // untouched.
    QUILLORA_TRY(core::Store store, core::Store::open_existing(database));
    core::sync_client::DeviceCredentials adopted;
    adopted.device_id = credentials.device_id;
    adopted.token = credentials.token;
    adopted.library_id = chosen->id;
    adopted.library_name = chosen->name;
    QUILLORA_CHECK(store.sync_adopt_credentials(server, adopted, tokens, database));
    // The status is read back from the store and the token store, so success is reported only if
    // the sign-in can be seen there.
    QUILLORA_TRY(const core::SyncStatus status, store.sync_status(tokens, database));
    if (!status.signed_in) return base::Error("connected, but no token was stored");
    return credentials.device_id;
}

// Pasted credentials take the same checks as those from the browser, but involve no listener or
// state. The arguments are held by value, apart from the shared token store, so the caller's
// copies may go away meanwhile.
void adopt_pasted_credentials(CallbackCredentials credentials, fs::path database,
                              std::string device_name, base::Sender<SignInResult> result,
                              std::shared_ptr<core::sync_client::TokenStore> tokens) {
    (void)result.send(
        adopt_credentials(sync_server_url(), credentials, database, device_name, *tokens));
}

void sign_in_with_code_worker(fs::path database, std::string server_url, std::string code,
                              std::string device_name, base::Sender<SignInResult> result,
                              std::shared_ptr<core::sync_client::TokenStore> tokens) {
    // Checked before the code is handed on, so an existing sign-in does not spend it.
    if (tokens->has_token(database)) {
        (void)result.send(base::Error(std::string(kAlreadySignedIn)));
        return;
    }
    // The sender moves along with the rest, so reporting the outcome is now that worker's task and
    // nothing may be sent from here afterwards.
    core::sign_in_worker(std::move(result), std::move(database), std::move(server_url),
                         std::move(code), std::move(device_name), std::move(tokens));
}

}  // namespace quillora::desktop::connect
