#pragma once

// Following redirects by hand: the HTTP client never follows them, so that every target passes
// the address check and every chain keeps its caller's hop limit.

#include <string>
#include <vector>

#include "quillora/base/http.hpp"
#include "quillora/base/result.hpp"

namespace quillora::feed {

// 301, 302, 303, 307 and 308; other 3xx answers are final.
bool is_redirect_status(int status);

// The caller's limit and texts.
struct RedirectPolicy {
    unsigned max_redirects = 0;
    std::string request_failed;  // context over the client's failure when no answer arrives
    std::string too_many;        // the error when a redirect answer arrives beyond the limit
    std::string target_refused;  // context over `http_url`'s refusal of a resolved target
};

struct FollowedResponse {
    base::http::Response response;       // the first answer that is not a redirect
    std::string final_url;               // the address that gave it, as `http_url` serialises it
    std::vector<int> redirect_statuses;  // the statuses of the redirects followed, in order
};

// Why following failed, for callers that tell the cases apart.
struct RedirectFailure {
    enum class Kind {
        NoAnswer,        // the client failed before an answer arrived: `client` says how
        TooMany,         // a redirect answer beyond the limit
        UnusableTarget,  // a redirect without a Location, or one that is no usable address
    };
    Kind kind;
    base::http::ErrorKind client = base::http::ErrorKind::Other;
    base::Error error;
};

// Sends GET requests with `headers`, starting at `url` (an address `http_url` accepted), and
// follows redirect answers: each "Location" (visible ASCII, else "redirect response has no
// Location header") is resolved against the current address ("redirect Location is invalid"
// over the parser's failure) and must pass `http_url`.
base::Result<FollowedResponse> get_following_redirects(base::http::Client& client, std::string url,
                                                       const base::http::Headers& headers,
                                                       const RedirectPolicy& policy);
// The same, with the failure's kind.
base::Result<FollowedResponse, RedirectFailure> follow_redirects(base::http::Client& client,
                                                                 std::string url,
                                                                 const base::http::Headers& headers,
                                                                 const RedirectPolicy& policy);

}  // namespace quillora::feed
