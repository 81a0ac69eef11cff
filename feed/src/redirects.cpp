/*
 * Fetches a URL and follows its redirects one GET at a time, so that each target is resolved and
 * passes http_url before it is requested. The loop ends at the first answer that is not a
 * redirect, or with a failure whose kind tells callers what stopped it; get_following_redirects
 * runs the same loop and passes on only the error.
 */
#include "quillora/feed/redirects.hpp"

#include "quillora/base/url.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::feed {

bool is_redirect_status(int status) {
    // 304 is left out: it answers a conditional request and names no target, so follow_redirects
    // returns it as a final response.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

base::Result<FollowedResponse, RedirectFailure> follow_redirects(base::http::Client& client,
                                                                 std::string url,
                                                                 const base::http::Headers& headers,
                                                                 const RedirectPolicy& policy) {
    using Kind = RedirectFailure::Kind;
    const auto unusable = [](base::Error error) {
        return RedirectFailure{Kind::UnusableTarget, base::http::ErrorKind::Other,
                               std::move(error)};
    };
    std::vector<int> statuses;
    while (true) {
        auto response = client.get(url, headers);
        if (!response) {
            return RedirectFailure{Kind::NoAnswer, response.error().kind,
                                   response.error().to_error().context(policy.request_failed)};
        }
        const int status = response->status();
        if (!is_redirect_status(status)) {
            // By now `url` is the address that gave this response, and `statuses` holds the
            // redirects before it in order, empty for a direct answer.
            return FollowedResponse{std::move(response).value(), std::move(url),
                                    std::move(statuses)};
        }
        // One status is kept per redirect followed: with a maximum of 5, the sixth redirect
        // response fails, after six requests.
        if (statuses.size() >= policy.max_redirects) {
            return RedirectFailure{Kind::TooMany, base::http::ErrorKind::Other,
                                   base::Error(policy.too_many)};
        }
        const auto location = response->header("location");
        if (!location || !base::http::is_visible_ascii(*location)) {
            return unusable(base::Error("redirect response has no Location header"));
        }
        auto current = base::Url::parse(url);
        if (!current)
            return unusable(std::move(current).error().context("current feed URL is invalid"));
        // A relative Location resolves against the address just requested, which after the first
        // hop is no longer the caller's.
        auto target = current->join(*location);
        if (!target)
            return unusable(std::move(target).error().context("redirect Location is invalid"));
        auto checked = http_url(target->href());
        if (!checked) return unusable(std::move(checked).error().context(policy.target_refused));
        statuses.push_back(status);
        url = std::move(checked).value();
    }
}

base::Result<FollowedResponse> get_following_redirects(base::http::Client& client, std::string url,
                                                       const base::http::Headers& headers,
                                                       const RedirectPolicy& policy) {
    auto followed = follow_redirects(client, std::move(url), headers, policy);
    if (!followed) return std::move(followed).error().error;
    return std::move(followed).value();
}

}  // namespace quillora::feed
