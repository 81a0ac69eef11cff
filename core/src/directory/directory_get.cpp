#include <fmt/format.h>

#include <chrono>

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
    if (contexts.empty() || contexts.back() != kRequestContext) {
        error.context(std::string(kRequestContext));
    }
    return error;
}

}  // namespace

base::Result<std::string> directory_get(std::string_view address, std::uint64_t cap) {
    auto url = feed::http_url(address);
    if (!url) return request_error(std::move(url).error());

    static const base::NeverDestroyed<feed::RedirectPolicy> kPolicy(
        kMaxRedirects, std::string(kRequestContext), "directory redirects more than five times",
        "directory redirect target is not a usable http/https address");
    base::http::Options options;
    options.timeouts.total = kRequestTimeout;
    base::http::Client client(options);
    auto followed = feed::get_following_redirects(
        client, std::move(url).value(), {{"User-Agent", feed::user_agent::app()}}, *kPolicy);
    if (!followed) return request_error(std::move(followed).error());
    base::http::Response& response = followed->response;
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
