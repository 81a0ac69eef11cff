/*
 * Downloads one directory address and returns its body as UTF-8 text. directory_get normalises the
 * address, follows redirects with a client made for that call, refuses error statuses and only
 * then reads the body under the caller's cap. Failures up to the status share one context, while
 * body failures carry their own. Some failures without an answer also get a system error code,
 * which is what is_unreachable looks for.
 */
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "quillora/base/http.hpp"
#include "quillora/base/never_destroyed.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/directory/directory.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/redirects.hpp"
#include "quillora/feed/user_agent.hpp"

namespace quillora::core::directory {

namespace {

constexpr std::string_view kRequestContext = "request podcast directory";
constexpr auto kRequestTimeout = std::chrono::seconds(15);
constexpr unsigned kMaxRedirects = 5;

// Every failure before the answer's body is a failure to request the directory.
base::Error request_error(base::Error error) {
    const auto& contexts = error.contexts();
    // The redirect policy is given the same context text, so an error may arrive with it already
    // outermost; checking the last entry keeps it from appearing twice.
    if (contexts.empty() || contexts.back() != kRequestContext) {
        error.context(std::string(kRequestContext));
    }
    return error;
}

// The condition of a request that reached no directory.
std::optional<std::errc> unreachable_condition(base::http::ErrorKind kind) {
    switch (kind) {
        case base::http::ErrorKind::HostNotFound:
            return std::errc::host_unreachable;
        case base::http::ErrorKind::ConnectionFailed:
            return std::errc::connection_refused;
        case base::http::ErrorKind::Timeout:
            return std::errc::timed_out;
        // Other kinds get no code here, so this mapping does not make them count as unreachable.
        default:
            return std::nullopt;
    }
}

}  // namespace

bool is_unreachable(const base::Error& error) {
    // Comparing with std::errc goes through error conditions, so an equivalent native system code
    // matches too.
    const std::error_code& code = error.os_error();
    return code == std::errc::host_unreachable || code == std::errc::connection_refused ||
           code == std::errc::timed_out;
}

base::Result<std::string> directory_get(std::string_view address, std::uint64_t cap) {
    auto url = feed::http_url(address);
    if (!url) return request_error(std::move(url).error());

    static const base::NeverDestroyed<feed::RedirectPolicy> kPolicy(
        kMaxRedirects, std::string(kRequestContext), "directory redirects more than five times",
        "directory redirect target is not a usable http/https address");
    base::http::Options options;
    options.timeouts.total = kRequestTimeout;
    base::http::Client client(options);
    auto followed = feed::follow_redirects(client, std::move(url).value(),
                                           {{"User-Agent", feed::user_agent::app()}}, *kPolicy);
    if (!followed) {
        feed::RedirectFailure& failed = followed.error();
        base::Error error = std::move(failed.error);
        // Only a failure without an answer has its client error kind translated. Moving the error
        // out above leaves kind and client readable.
        if (failed.kind == feed::RedirectFailure::Kind::NoAnswer) {
            if (const auto condition = unreachable_condition(failed.client)) {
                error.with_os_error(std::make_error_code(*condition));
            }
        }
        return request_error(std::move(error));
    }
    base::http::Response& response = followed->response;
    // The status is judged before the body is read: 399 goes on, 400 is refused without reading
    // the error page.
    if (response.status() >= 400) {
        return request_error(base::Error::format("HTTP status {}", response.status()));
    }

    auto body = response.read_body(cap);
    if (!body) return body.error().to_error().context("read directory response");
    if (!base::is_valid_utf8(*body)) {
        return base::Error("the body is not valid UTF-8")
            .context("directory response must be UTF-8");
    }
    return std::move(body).value();
}

}  // namespace quillora::core::directory
