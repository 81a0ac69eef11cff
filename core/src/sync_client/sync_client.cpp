#include "quillora/core/sync_client/sync_client.hpp"

#include <fmt/format.h>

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
    return "Server";
}

SyncErrorKind sync_error_kind_for(int status, std::string_view code) {
    if (status == 401 || code == "unauthorized") return SyncErrorKind::SignedOut;
    if (code == "unsupported_schema") return SyncErrorKind::UpdateRequired;
    if (code == "sequence_reuse") return SyncErrorKind::SequenceReuse;
    if (code == "wrong_device") return SyncErrorKind::WrongDevice;
    if (status == 413) return SyncErrorKind::PayloadTooLarge;
    return SyncErrorKind::Server;
}

// --- The client of one server ----------------------------------------------------------------

namespace {

http::Options agent_options() {
    http::Options options;
    options.timeouts.total = request_timeout;
    return options;
}

}  // namespace

SyncHttpClient::SyncHttpClient(std::string base_url)
    : base_url_(std::move(base_url)), agent_(agent_options()) {}

SyncHttpClient& SyncHttpClient::operator=(const SyncHttpClient& other) {
    if (this != &other) *this = SyncHttpClient(other.base_url_);
    return *this;
}

SyncHttpClient sync_http_client(std::string_view base_url) {
    return SyncHttpClient(std::string(base_url));
}

// --- Server texts ------------------------------------------------------------------------------

namespace {

// The text without the Unicode control characters (C0, DEL and C1), which would break a status
// line or a stored row.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const base::DecodedChar d = base::decode_utf8(text, i);
        i += d.length;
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
        if (chars == max_chars) {
            text.resize(cut_at);
            return text + "\u2026";
        }
        i += base::decode_utf8(text, i).length;
        if (chars == max_chars - 2) cut_at = i;
    }
    return text;
}

// Replaces the token wherever the server echoed it.
std::string hide_token(std::string text, const std::optional<std::string>& token) {
    if (!token || token->empty()) return text;
    constexpr std::string_view hidden = "[device token]";
    for (std::size_t at = text.find(*token); at != std::string::npos; at = text.find(*token, at)) {
        text.replace(at, token->size(), hidden);
        at += hidden.size();
    }
    return text;
}

// A text of the server's as it is shown: the token is hidden before the text is cut, so that no
// part of it stays.
std::string shown_text(std::string_view text, const std::optional<std::string>& token) {
    return cut_to_length(hide_token(without_controls(text), token));
}

}  // namespace

std::string server_text(std::string_view text) {
    return cut_to_length(without_controls(text));
}

namespace {

SyncError failure(SyncErrorKind kind, std::string message) {
    return SyncError{kind, std::move(message), std::nullopt};
}

// The value of a reply body; null when it is not one JSON value.
json::Value value_or_null(std::string_view body) {
    auto value = json::parse_json(body);
    return value ? std::move(value).value() : json::Value();
}

SyncError failed_reply(int status, std::string_view body, const std::optional<std::string>& token) {
    const json::Value value = value_or_null(body);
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
    const SyncErrorKind kind = sync_error_kind_for(status, code);
    return failure(kind, fmt::format("{} ({}, HTTP {})", shown_text(message, token),
                                     shown_text(code, token), status));
}

}  // namespace

// --- Requests ----------------------------------------------------------------------------------

SyncResult<std::string> sync_exchange(SyncHttpClient& client, std::string_view method,
                                      std::string_view path,
                                      const std::optional<std::string>& token,
                                      std::optional<json::Value> body) {
    // The stored address is checked on every use: the token goes nowhere else.
    auto base_url = validate_server_url(client.base_url());
    if (!base_url) return failure(SyncErrorKind::Server, base_url.error().to_string());
    if (!path.starts_with('/')) {
        return failure(SyncErrorKind::Server, "sync request path must begin with \"/\"");
    }
    const std::string url = *base_url + std::string(path);

    http::Headers headers{{"User-Agent", feed::user_agent::app()}, {"Accept", "application/json"}};
    if (token) headers.push_back({"Authorization", "Bearer " + *token});
    const bool post = method == "POST";
    auto response = [&] {
        if (!post) return client.agent().get(url, headers);
        headers.push_back({"Content-Type", "application/json"});
        return client.agent().post(url, body ? json::json_value_text(*body) : "{}", headers);
    }();
    if (!response) {
        return failure(SyncErrorKind::Network,
                       "cannot reach the sync server: " + response.error().message);
    }

    const int status = response->status();
    auto text = response->read_body(max_reply_bytes);
    if (status < 200 || status > 299) {
        // A reply that cannot be read whole still tells its status.
        return failed_reply(status, text ? std::string_view(*text) : std::string_view(), token);
    }
    if (!text) {
        if (text.error().kind == http::ErrorKind::BodyTooLarge) {
            return failure(
                SyncErrorKind::Server,
                fmt::format("sync server reply is larger than {} bytes", max_reply_bytes));
        }
        return failure(SyncErrorKind::Network,
                       "cannot reach the sync server: " + text.error().message);
    }
    return std::move(text).value();
}

SyncResult<json::Value> sync_request(SyncHttpClient& client, std::string_view method,
                                     std::string_view path, const std::optional<std::string>& token,
                                     std::optional<json::Value> body) {
    QUILLORA_TRY(const std::string reply,
                 sync_exchange(client, method, path, token, std::move(body)));
    // No content at all is a reply without a value; anything else must be one JSON value.
    if (base::trim_white_space(reply).empty()) return json::Value();
    auto value = json::parse_json(reply);
    if (!value) {
        return failure(SyncErrorKind::Server,
                       "sync server reply is not JSON: " + value.error().to_string());
    }
    return std::move(value).value();
}

SyncResult<json::Value> sync_request(SyncHttpClient& client, std::string_view method,
                                     std::string_view path,
                                     const std::optional<std::string>& token) {
    return sync_request(client, method, path, token, std::nullopt);
}

// --- Server addresses --------------------------------------------------------------------------

base::Result<std::string> validate_server_url(std::string_view text) {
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
    if (url->query()) return base::Error("server address must not contain a query");
    if (url->fragment()) return base::Error("server address must not contain a fragment");
    std::string normalised = url->href();
    while (normalised.ends_with('/'))
        normalised.pop_back();
    return normalised;
}

// --- Account requests --------------------------------------------------------------------------

namespace {

const json::Value* member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> string_member(const json::Value& object, std::string_view key) {
    const json::Value* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

base::Error request_failed(std::string_view what, const SyncError& error) {
    return base::Error::format("{} ({}): {}", what, sync_error_kind_name(error.kind),
                               error.message);
}

}  // namespace

base::Result<std::vector<ServerLibrary>> fetch_server_libraries(std::string_view server_url,
                                                                std::string_view token) {
    QUILLORA_TRY(const std::string base_url, validate_server_url(server_url));
    SyncHttpClient client = sync_http_client(base_url);
    auto reply = sync_request(client, "GET", "/v1/libraries", std::string(token));
    if (!reply) return request_failed("list server libraries failed", reply.error());
    const json::Value* list = member(*reply, "libraries");
    if (!list || !list->is_array())
        return base::Error("server library list has no libraries array");
    std::vector<ServerLibrary> libraries;
    libraries.reserve(list->size());
    for (const json::Value& element : *list) {
        auto id = string_member(element, "id");
        if (!id) return base::Error("server library has no id");
        const json::Value* is_default = member(element, "is_default");
        libraries.push_back(
            ServerLibrary{std::move(*id), server_text(string_member(element, "name").value_or("")),
                          is_default && is_default->is_boolean() && is_default->get<bool>()});
    }
    return libraries;
}

base::Result<SiblingCode> mint_sibling_code(std::string_view server_url, std::string_view token,
                                            const std::optional<std::string>& library_id,
                                            const std::optional<std::string>& library_name) {
    QUILLORA_TRY(const std::string base_url, validate_server_url(server_url));
    json::Value body = json::Value::object();
    body["library_id"] = library_id ? json::Value(*library_id) : json::Value();
    body["library_name"] = library_name ? json::Value(*library_name) : json::Value();
    SyncHttpClient client = sync_http_client(base_url);
    auto reply =
        sync_request(client, "POST", "/v1/devices/sibling", std::string(token), std::move(body));
    if (!reply) return request_failed("sibling enrolment failed", reply.error());
    auto code = string_member(*reply, "code");
    if (!code) return base::Error("sibling response has no code");
    auto id = string_member(*reply, "library_id");
    if (!id) return base::Error("sibling response has no library id");
    return SiblingCode{std::move(*code), std::move(*id),
                       server_text(string_member(*reply, "library_name").value_or(""))};
}

}  // namespace quillora::core::sync_client
