/*
 * Sends requests to one sync server over HTTP and turns every way they can fail here into a
 * SyncError. A request runs through sync_exchange, which checks the stored address, adds the
 * bearer token, picks one of the client's two agents and reads a body of bounded size; json_reply
 * then parses that body for sync_request and sync_download. Reply text quoted in an error first
 * goes through server_text, which takes the token out of it. The two account requests at the end
 * are built on sync_request, with a client of their own for each call.
 */
#include "quillora/core/sync_client/sync_client.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "quillora/base/json_value.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/url.hpp"
#include "quillora/feed/user_agent.hpp"
#include "sync_client/exchange.hpp"

namespace quillora::core::sync_client {

namespace json = base::json;
namespace http = base::http;

std::string_view sync_error_kind_name(SyncErrorKind kind) {
    switch (kind) {
        case SyncErrorKind::NotEnrolled:
            return "NotEnrolled";
        case SyncErrorKind::SignedOut:
            return "SignedOut";
        case SyncErrorKind::UpdateRequired:
            return "UpdateRequired";
        case SyncErrorKind::SequenceReuse:
            return "SequenceReuse";
        case SyncErrorKind::WrongDevice:
            return "WrongDevice";
        case SyncErrorKind::PayloadTooLarge:
            return "PayloadTooLarge";
        case SyncErrorKind::Network:
            return "Network";
        case SyncErrorKind::Server:
            return "Server";
    }
    // Reached only by a value outside the enumerators, which a cast can produce; running off the
    // end of the function would be undefined behaviour.
    return "Server";
}

// The order decides when status and code disagree. A 401 is SignedOut whatever its code, and
// Store::apply_sync deletes the token on that kind. The codes come before the 413 test, so a 413
// with "unsupported_schema" is UpdateRequired and only one without a code known here is
// PayloadTooLarge.
SyncErrorKind sync_error_kind_for(int status, std::string_view code) {
    if (status == 401 || code == "unauthorized") return SyncErrorKind::SignedOut;
    if (code == "unsupported_schema") return SyncErrorKind::UpdateRequired;
    if (code == "sequence_reuse") return SyncErrorKind::SequenceReuse;
    if (code == "wrong_device") return SyncErrorKind::WrongDevice;
    if (status == 413) return SyncErrorKind::PayloadTooLarge;
    return SyncErrorKind::Server;
}

// A second reading of the same code, beside the kind. An HTTP 409 with "sequence_gap" has the kind
// Server and the code SequenceGap; SyncPlan::execute branches on the code, fetching a snapshot for
// SnapshotRequired and rewording the message for SequenceGap.
SyncServerCode sync_server_code_for(std::string_view code) {
    if (code == "snapshot_required") return SyncServerCode::SnapshotRequired;
    if (code == "sequence_gap") return SyncServerCode::SequenceGap;
    return SyncServerCode::Other;
}

// --- The client of one server ----------------------------------------------------------------

namespace {

// One limit over the whole of a request, body included, which a large snapshot on a slow line
// could exceed; such replies use download_options instead.
http::Options agent_options(const SyncTimeouts& timeouts) {
    http::Options options;
    options.timeouts.total = timeouts.request;
    return options;
}

// Up to the reply head as a whole request; then the body for as long as it keeps coming.
http::Options download_options(const SyncTimeouts& timeouts) {
    http::Options options;
    options.timeouts.head = timeouts.request;
    // The rate is one byte a second, judged over `stalled`: a slow body that keeps moving is not
    // cut off, however long it takes. The timeout message in sync_exchange states this same rule,
    // so the two must change together.
    options.timeouts.body_rate = http::MinimumRate{1, timeouts.stalled};
    return options;
}

}  // namespace

// The agent is built from the member `timeouts_`, not the parameter, so the class must declare
// `timeouts_` before `agent_`. The download agent stays empty until it is first asked for.
SyncHttpClient::SyncHttpClient(std::string base_url, SyncTimeouts timeouts)
    : base_url_(std::move(base_url)), timeouts_(timeouts), agent_(agent_options(timeouts_)) {}

// Copies the address and the timeouts but no agent: a fresh client is built and moved in. The
// temporary is an rvalue, so the inner assignment needs a move assignment to pick; with this
// operator as the only choice it would call itself without end. Assigning a client to itself keeps
// its agents.
SyncHttpClient& SyncHttpClient::operator=(const SyncHttpClient& other) {
    if (this != &other) *this = SyncHttpClient(other.base_url_, other.timeouts_);
    return *this;
}

// Built on the first download and kept for later ones. The reference points into this client, so
// it must not outlive it or be held across an assignment to it.
http::Client& SyncHttpClient::download_agent() {
    if (!download_agent_) download_agent_.emplace(download_options(timeouts_));
    return *download_agent_;
}

SyncHttpClient sync_http_client(std::string_view base_url, SyncTimeouts timeouts) {
    return SyncHttpClient(std::string(base_url), timeouts);
}

// --- Server texts ------------------------------------------------------------------------------

namespace {

// The value of the four hexadecimal digits at `text[at]`; none when they are not that.
std::optional<char32_t> hex4(std::string_view text, std::size_t at) {
    // Covers a text that stops within the digits or right after the "u". The callers pass offsets
    // no further than the end, so the sum cannot wrap.
    if (at + 4 > text.size()) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        // Moves the earlier digits up one place: "00e9" runs 0, 0, 14, 233, which is U+00E9.
        value = value * 16 + static_cast<char32_t>(digit);
    }
    return value;
}

// The text with the escapes of JSON strings read ("\n", "\u001b", "\"", a surrogate pair; a lone
// surrogate becomes U+FFFD): readers' errors quote the values of a reply so, and neither a control
// character nor the token may hide behind an escape. Other backslashes stay as they are.
std::string escapes_read(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has nothing to escape and is copied; this test also keeps
        // the read of `text[i + 1]` in range.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[i + 1];
        // The two strings run in parallel: the place of a letter here is the place of its meaning
        // below. For "n" that is 5, the line feed. A new escape needs an entry at the same place
        // in both.
        constexpr std::string_view kNamed = "\"\\/bfnrt";
        constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
        if (const std::size_t named = kNamed.find(next); named != std::string_view::npos) {
            out += kMeaning[named];
            // Steps over the second character, so that an escaped backslash is spent as a pair:
            // two backslashes and an "n" give one backslash and an "n", not a line feed.
            ++i;
            continue;
        }
        const auto unit = next == 'u' ? hex4(text, i + 2) : std::nullopt;
        if (!unit) {
            out += text[i];
            continue;
        }
        char32_t code = *unit;
        // Leaves `i` on the last hexadecimal digit, since the loop adds one more. A second escape
        // would therefore start at `i + 1` and its digits at `i + 3`.
        i += 5;
        if (code >= 0xD800 && code <= 0xDBFF && text.substr(i + 1).starts_with("\\u")) {
            const auto low = hex4(text, i + 3);
            if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which
                // is U+1F600.
                code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                i += 6;
            }
        }
        // A joined pair is above 0xFFFF by now, so this catches only halves left alone, which
        // UTF-8 cannot encode. When the escape after a high half is not a low half it has not been
        // consumed, and the next turn reads it by itself.
        if (code >= 0xD800 && code <= 0xDFFF) code = 0xFFFD;
        base::append_utf8(out, code);
    }
    return out;
}

// The text without the Unicode control characters (C0, DEL and C1), which would break a status
// line or a stored row.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const base::DecodedChar d = base::decode_utf8(text, i);
        i += d.length;
        // Judged by code point, not by byte: the 0x82 within the euro sign (E2 82 AC) lies in the
        // C1 range but is part of a character and stays. Line feeds and tabs go as well, with
        // nothing put in their place.
        if (d.value < 0x20 || (d.value >= 0x7F && d.value <= 0x9F)) continue;
        base::append_utf8(out, d.value);
    }
    return out;
}

// At most 200 characters, the last an ellipsis when the text was longer.
std::string cut_to_length(std::string text) {
    constexpr std::size_t max_chars = 200;
    std::size_t chars = 0;
    std::size_t cut_at = 0;  // the end of the 199th character
    for (std::size_t i = 0; i < text.size(); ++chars) {
        // True only when a 201st character exists, so a text of exactly 200 is returned whole, and
        // one of 201 becomes 199 characters and the ellipsis.
        if (chars == max_chars) {
            text.resize(cut_at);
            return text + "\u2026";
        }
        i += base::decode_utf8(text, i).length;
        // `chars` counts from zero, so 198 is the 199th character and `i` already stands at its
        // end. Cutting there never splits a UTF-8 sequence.
        if (chars == max_chars - 2) cut_at = i;
    }
    return text;
}

// `text` with every occurrence of `token` (leftmost first, none overlapping) replaced, built in
// one pass: the occurrences are found with the Knuth-Morris-Pratt automaton, so that a text full
// of near-copies of the token costs no more than any other text of its length.
std::string hide_token(std::string_view text, std::string_view token) {
    // Empty stands for no token. The search below reads `token[0]`, which an empty one does not
    // have.
    if (token.empty()) return std::string(text);
    constexpr std::string_view hidden = "[device token]";
    // fallback[k]: the length of the longest proper prefix of token[0, k] that is also its suffix.
    std::vector<std::size_t> fallback(token.size(), 0);
    // For the token "abab" the table becomes 0, 0, 1, 2. It starts at 1 because a single character
    // has no shorter prefix to fall back to.
    for (std::size_t i = 1, k = 0; i < token.size(); ++i) {
        while (k > 0 && token[i] != token[k])
            k = fallback[k - 1];
        if (token[i] == token[k]) ++k;
        fallback[i] = k;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;  // text before this offset is in `out`
    // `k` is how much of the token matches the text ending at `i`. With the token "aab" and the
    // text "aaab", `k` runs 1, 2, then falls back to 1 and rises to 2 at the third "a", and
    // reaches 3 at the "b": the result is "a" and the replacement.
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != token[k])
            k = fallback[k - 1];
        if (text[i] == token[k]) ++k;
        if (k == token.size()) {
            // The length is the start of the match less what was copied. It cannot go below zero,
            // since `k` restarts at 0 after each match and the next one so begins at or after
            // `copied`.
            out.append(text.substr(copied, i + 1 - token.size() - copied));
            out += hidden;
            copied = i + 1;
            // Starting from nothing keeps matches apart: the token "aa" in "aaa" is replaced once
            // and the last "a" stays. It also keeps `token[k]` in range on the next turn.
            k = 0;
        }
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

// Makes outside text fit for a one-line message of at most 200 characters. The result is for
// reading only: escapes are resolved and characters dropped, so ids and codes that the program
// compares or sends back must not pass through it.
std::string server_text(std::string_view text, std::string_view token) {
    // Escapes are read and control characters go first, so that a token they split is found; the
    // token is hidden before the text is cut, so that no part of it stays.
    return cut_to_length(hide_token(without_controls(escapes_read(text)), token));
}

namespace {

// No retry delay is known at this point; Store::record_sync_failure sets it later from its count
// of failures.
SyncError failure(SyncErrorKind kind, std::string message) {
    return SyncError{kind, std::move(message), std::nullopt};
}

// The value of a reply body; null when it is not one JSON value.
base::json::Value value_or_null(std::string_view body) {
    // The parse error is dropped on purpose of the result: an error page in HTML becomes null, and
    // failed_reply falls back to its own message.
    auto value = base::json::parse_json(body);
    return value ? std::move(value).value() : base::json::Value();
}

// The token as server_text takes it: empty for none.
std::string_view token_text(const std::optional<std::string>& token) {
    // The view points into the caller's string, which must outlive it.
    return token ? std::string_view(*token) : std::string_view();
}

// Reads `{"error": {"code": ..., "message": ...}}`, taking each member only if it is a string, so
// a reply of another shape still gives an error. A 502 with an HTML body becomes the kind Server
// with the text "sync server error (, HTTP 502)".
SyncError failed_reply(int status, std::string_view body, const std::optional<std::string>& token) {
    const base::json::Value value = value_or_null(body);
    std::string code;
    std::string message = "sync server error";
    if (value.is_object()) {
        const auto error = value.find("error");
        if (error != value.end() && error->is_object()) {
            const auto c = error->find("code");
            if (c != error->end() && c->is_string()) code = c->get<std::string>();
            const auto m = error->find("message");
            if (m != error->end() && m->is_string()) message = m->get<std::string>();
        }
    }
    // The kind and the server code are chosen from the code as received; only the copy put into
    // the message is cleaned and cut.
    SyncError failed =
        failure(sync_error_kind_for(status, code),
                fmt::format("{} ({}, HTTP {})", server_text(message, token_text(token)),
                            server_text(code, token_text(token)), status));
    failed.code = sync_server_code_for(code);
    return failed;
}

}  // namespace

// --- Requests ----------------------------------------------------------------------------------

SyncResult<std::string> sync_exchange(SyncHttpClient& client, std::string_view method,
                                      std::string_view path,
                                      const std::optional<std::string>& token,
                                      std::optional<base::json::Value> body,
                                      std::uint64_t max_bytes, ExchangeLimit limit) {
    // The stored address is checked on every use: the token goes nowhere else.
    auto base_url = validate_server_url(client.base_url());
    if (!base_url) return failure(SyncErrorKind::Server, base_url.error().to_string());
    // The validated address has no slash at its end, so the path must bring one: "v1/ops" would
    // run into the host name and send the token to another host.
    if (!path.starts_with('/')) {
        return failure(SyncErrorKind::Server, "sync request path must begin with \"/\"");
    }
    const std::string url = *base_url + std::string(path);

    http::Headers headers{{"User-Agent", feed::user_agent::app()}, {"Accept", "application/json"}};
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
    // Any method other than "POST" is sent as a GET, and a body given with it is not sent.
    const bool post = method == "POST";
    http::Client& agent =
        limit == ExchangeLimit::Download ? client.download_agent() : client.agent();
    auto response = [&] {
        if (!post) return agent.get(url, headers);
        headers.push_back({"Content-Type", "application/json"});
        // A POST without a body sends an empty object, so that the content agrees with its
        // declared type.
        return agent.post(url, body ? base::json::json_value_text(*body) : "{}", headers);
    }();
    if (!response) {
        return failure(SyncErrorKind::Network,
                       "cannot reach the sync server: " +
                           server_text(response.error().message, token_text(token)));
    }

    const int status = response->status();
    // Read before the status is judged, because a refusal carries its code and message in the
    // body. `max_bytes` bounds both kinds of reply.
    auto text = response->read_body(max_bytes);
    if (status < 200 || status > 299) {
        // A reply that cannot be read whole still tells its status.
        return failed_reply(status, text ? std::string_view(*text) : std::string_view(), token);
    }
    if (!text) {
        // A reply that is too large counts against the server, not the network, although both
        // arrive here as a failed read.
        if (text.error().kind == http::ErrorKind::BodyTooLarge) {
            return failure(SyncErrorKind::Server,
                           fmt::format("sync server reply is larger than {} bytes", max_bytes));
        }
        // The only limit of a download's body is the one on its rate.
        if (limit == ExchangeLimit::Download && text.error().kind == http::ErrorKind::Timeout) {
            // The count is divided by 1000 to show seconds: 1500 is printed as "1.5 s".
            return failure(
                SyncErrorKind::Network,
                fmt::format("cannot reach the sync server: the reply stopped coming (less than a "
                            "byte a second for {:g} s)",
                            static_cast<double>(client.timeouts().stalled.count()) / 1000.0));
        }
        return failure(SyncErrorKind::Network,
                       "cannot reach the sync server: " +
                           server_text(text.error().message, token_text(token)));
    }
    return std::move(text).value();
}

namespace {

SyncResult<base::json::Value> json_reply(SyncResult<std::string> exchanged,
                                         const std::optional<std::string>& token) {
    // A failed exchange leaves here with its error unchanged; the token is needed only for the
    // parse error below, which may quote the reply.
    QUILLORA_TRY(const std::string reply, std::move(exchanged));
    // No content at all is a reply without a value; anything else must be one JSON value.
    if (base::trim_white_space(reply).empty()) return base::json::Value();
    auto value = base::json::parse_json(reply);
    if (!value) {
        return failure(SyncErrorKind::Server,
                       "sync server reply is not JSON: " +
                           server_text(value.error().to_string(), token_text(token)));
    }
    return std::move(value).value();
}

}  // namespace

SyncResult<base::json::Value> sync_request(SyncHttpClient& client, std::string_view method,
                                           std::string_view path,
                                           const std::optional<std::string>& token,
                                           std::optional<base::json::Value> body,
                                           std::uint64_t max_bytes) {
    // The exchange limit is left at its declared default; only sync_download names one.
    return json_reply(sync_exchange(client, method, path, token, std::move(body), max_bytes),
                      token);
}

// For requests without a body, with the declared default for the size limit. A POST made this way
// sends "{}".
SyncResult<base::json::Value> sync_request(SyncHttpClient& client, std::string_view method,
                                           std::string_view path,
                                           const std::optional<std::string>& token) {
    return sync_request(client, method, path, token, std::nullopt);
}

// A GET whose body has a limit on its rate but none on its total time, so `max_bytes` is what
// bounds it. The snapshot is fetched this way.
SyncResult<base::json::Value> sync_download(SyncHttpClient& client, std::string_view path,
                                            const std::optional<std::string>& token,
                                            std::uint64_t max_bytes) {
    return json_reply(
        sync_exchange(client, "GET", path, token, std::nullopt, max_bytes, ExchangeLimit::Download),
        token);
}

// --- Server addresses --------------------------------------------------------------------------

base::Result<std::string> validate_server_url(std::string_view text) {
    // The result can be validated again without changing, which happens in practice: the account
    // requests validate an address before making the client, and sync_exchange does so on each
    // request.
    const std::string_view trimmed = base::trim_white_space(text);
    auto url = base::Url::parse(trimmed);
    if (!url) return std::move(url).error().context("invalid server address");
    const std::string_view scheme = url->scheme();
    if (scheme == "http") {
        const std::string_view host = url->host();
        if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") {
            return base::Error("refusing a plain http:// server address except on loopback");
        }
    } else if (scheme != "https") {
        return base::Error::format("server address must be https (got {})", scheme);
    }
    // The address is joined with request paths and receives the device token: nothing in it may
    // travel elsewhere or change the path.
    if (!url->username().empty() || !url->password().empty()) {
        return base::Error("server address must not contain a user name or password");
    }
    // A path appended after a query or a fragment would become part of it: "?a=1" joined with
    // "/v1/ops" asks for no such path.
    if (url->query()) return base::Error("server address must not contain a query");
    if (url->fragment()) return base::Error("server address must not contain a fragment");
    std::string normalised = url->href();
    // Request paths begin with a slash, so one left here would be doubled. An address ending in
    // "/base//" comes back ending in "/base".
    while (normalised.ends_with('/'))
        normalised.pop_back();
    return normalised;
}

// --- Account requests --------------------------------------------------------------------------

namespace {

// Null for a value that is no object as well as for a missing key, so a reply of any shape can be
// passed. A member that is JSON null gives a pointer to it. The pointer is into `object` and must
// not outlive it.
const base::json::Value* member(const base::json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member of another type counts as missing; an empty string does not.
std::optional<std::string> string_member(const base::json::Value& object, std::string_view key) {
    const base::json::Value* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Puts the kind into the text, as in "sibling enrolment failed (SignedOut): ...", since
// base::Error has no field for it here.
base::Error request_failed(std::string_view what, const SyncError& error) {
    return base::Error::format("{} ({}): {}", what, sync_error_kind_name(error.kind),
                               error.message);
}

}  // namespace

// Takes the list whole or not at all: one element without an id refuses it. A missing name only
// becomes empty, and a missing or non-boolean "is_default" reads as false.
SyncResult<std::vector<ServerLibrary>> fetch_server_libraries(std::string_view server_url,
                                                              std::string_view token) {
    const auto not_understood = [](std::string text) {
        return SyncError{SyncErrorKind::Server, std::move(text), std::nullopt};
    };
    const auto base_url = validate_server_url(server_url);
    if (!base_url) return not_understood(base_url.error().to_string());
    SyncHttpClient client = sync_http_client(*base_url);
    auto reply = sync_request(client, "GET", "/v1/libraries", std::string(token));
    if (!reply) {
        // Only the message is wrapped; kind and server code are carried over, so that a caller can
        // still tell SignedOut from Network.
        return SyncError{reply.error().kind,
                         request_failed("list server libraries failed", reply.error()).to_string(),
                         std::nullopt, reply.error().code};
    }
    const base::json::Value* list = member(*reply, "libraries");
    // An empty reply ends here too: json_reply gives null for it, in which `member` finds nothing.
    if (!list || !list->is_array())
        return not_understood("server library list has no libraries array");
    std::vector<ServerLibrary> libraries;
    libraries.reserve(list->size());
    for (const base::json::Value& element : *list) {
        auto id = string_member(element, "id");
        if (!id) return not_understood("server library has no id");
        const base::json::Value* is_default = member(element, "is_default");
        // The name is server text meant to be shown and is cleaned; the id is kept exactly as
        // received.
        libraries.push_back(ServerLibrary{
            std::move(*id), server_text(string_member(element, "name").value_or(""), token),
            is_default && is_default->is_boolean() && is_default->get<bool>()});
    }
    return libraries;
}

base::Result<SiblingCode> mint_sibling_code(std::string_view server_url, std::string_view token,
                                            const std::optional<std::string>& library_id,
                                            const std::optional<std::string>& library_name) {
    QUILLORA_TRY(const std::string base_url, validate_server_url(server_url));
    base::json::Value body = base::json::Value::object();
    // An absent id or name is sent as an explicit null, so both keys are in the body in every
    // case.
    body["library_id"] = library_id ? base::json::Value(*library_id) : base::json::Value();
    body["library_name"] = library_name ? base::json::Value(*library_name) : base::json::Value();
    SyncHttpClient client = sync_http_client(base_url);
    auto reply =
        sync_request(client, "POST", "/v1/devices/sibling", std::string(token), std::move(body));
    if (!reply) return request_failed("sibling enrolment failed", reply.error());
    auto code = string_member(*reply, "code");
    // The code and the library id are both required, and neither is altered; the name may be
    // missing and is then empty.
    if (!code) return base::Error("sibling response has no code");
    auto id = string_member(*reply, "library_id");
    if (!id) return base::Error("sibling response has no library id");
    return SiblingCode{std::move(*code), std::move(*id),
                       server_text(string_member(*reply, "library_name").value_or(""), token)};
}

}  // namespace quillora::core::sync_client
