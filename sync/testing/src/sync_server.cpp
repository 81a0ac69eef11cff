/*
 * Runs an HTTP server inside the process that speaks the sync protocol over libraries held in
 * memory, with switches to stage delays, held requests, lost answers and canned replies. Each
 * request passes the handler in listen(), which checks its form with misframed(), then gives a
 * canned answer or calls handle(), which routes to one method per endpoint. A library's log only
 * grows, and positions in it are the cursors that pulls, acknowledgements and snapshots share. The
 * handler holds mutex_ while it calls the protocol methods, so those must not lock it; the methods
 * that stage or inspect state from outside take it themselves.
 */
#include "quillora/sync/testing/sync_server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "quillora/base/hash.hpp"
#include "quillora/base/json_value.hpp"
#include "quillora/base/percent_encoding.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/uuid.hpp"
#include "quillora/sync/op_json.hpp"

namespace quillora::sync::testing {

namespace json = base::json;
using Value = base::json::Value;

namespace {

// Requests larger than this are refused with 413, as a real server caps what it takes in.
constexpr std::size_t max_request_bytes = 8 * 1024 * 1024;
// Added to a pause request's creation time in actions(); handoff_state() stops offering the
// request once the clock reaches that sum.
constexpr std::uint64_t pause_request_lifetime_ms = 60'000;
constexpr std::uint64_t default_pull_limit = 100;
constexpr std::uint64_t max_pull_limit = 1000;
// How long a presence that stopped playing is offered as "recent".
constexpr std::uint64_t recent_lifetime_ms = 30'000;

// Returns null both for a missing key and for a value that is not an object, so callers can probe
// unchecked input. A key that is present with JSON null gives a non-null pointer, a difference
// sibling() and actions() rely on. The pointer leads into the object and must not outlive it.
const Value* member(const Value& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member of another type counts as missing, so one null check covers absence and wrong type. The
// string still belongs to the object passed in.
const std::string* string_member(const Value& object, const char* key) {
    const Value* value = member(object, key);
    return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Negative numbers, fractions and numeric strings all give nullopt, so a caller needs no range
// check before it uses the value as a cursor or sequence number.
std::optional<std::uint64_t> unsigned_member(const Value& object, const char* key) {
    const Value* value = member(object, key);
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 is below the
    // 64-bit maximum of 18446744073709551615, while some twenty-digit numbers are above it.
    // Leading zeros are accepted here; misframed() refuses them separately.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Gives the decoded value, and the first one if the key is repeated. A key present with no value
// is not the same as nullopt, which means the key does not occur.
std::optional<std::string> query_value(const std::string& query, std::string_view key) {
    for (auto& [name, value] : base::form_urldecode(query)) {
        if (name == key) return value;
    }
    return std::nullopt;
}

}  // namespace

// --- Answers -----------------------------------------------------------------------------------

namespace {

SyncServer::Reply ok(const Value& value) {
    return {200, base::json::json_value_text(value)};
}

// Refusals share one shape, {"error":{"code":...,"message":...}}: the code is the fixed word for
// programs, the message is for people.
SyncServer::Reply error(int status, std::string_view code, std::string_view message) {
    Value body = Value::object();
    body["error"]["code"] = code;
    body["error"]["message"] = message;
    return {status, base::json::json_value_text(body)};
}

SyncServer::Reply invalid_request(std::string_view message) {
    return error(400, "invalid_request", message);
}

// Bad syntax and valid JSON that is not an object both end as nullopt, so the endpoints answer
// them alike. This parse tolerates a repeated key; misframed() is where that is refused.
std::optional<Value> parse_body(const std::string& body) {
    auto value = base::json::parse_json(body);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value).value();
}

}  // namespace

// --- Set-up ------------------------------------------------------------------------------------

SyncServer::SyncServer(std::string default_library_name) {
    // add_library() always creates a library that is not the default, so the flag is set
    // afterwards. No lock is needed for that because no handler thread exists until listen(),
    // which has to stay last.
    const std::string id = add_library(std::move(default_library_name));
    libraries_.find(id)->second.is_default = true;
    listen(0);
}

// Handlers parked on a hold are woken first, so that the listener is not taken down while they
// still wait. Libraries, devices and port_ are kept, which lets restart() bring the same server
// back.
void SyncServer::stop() {
    release();
    http_.reset();
}

void SyncServer::restart() {
    http_.reset();
    // Listening on the earlier port again keeps URLs already handed out by url() valid.
    listen(port_);
}

void SyncServer::listen(int port) {
    const auto routes = [this](httplib::Server& server) {
        server.set_tcp_nodelay(true);
        const auto serve = [this](const httplib::Request& req, httplib::Response& res) {
            // Delays, holds, canned answers and lost answers are all looked up by the path without
            // its query, so a setting for /v1/ops applies whatever cursor a pull carries.
            const std::size_t mark = req.target.find('?');
            const std::string path = req.target.substr(0, mark);
            const std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
            std::optional<std::string> authorization;
            if (req.has_header("Authorization")) {
                authorization = req.get_header_value("Authorization");
            }

            std::optional<std::chrono::milliseconds> wait;
            {
                std::lock_guard lock(mutex_);
                // The request's own path is tried first, then the empty string, whose delay
                // applies to every path that has none of its own.
                for (const std::string& key : {path, std::string()}) {
                    if (auto found = delays_.find(key); found != delays_.end()) {
                        wait = found->second;
                        break;
                    }
                }
            }
            // The sleep happens with the mutex released, so a delayed request does not stall other
            // requests or calls into the server meanwhile.
            if (wait) std::this_thread::sleep_for(*wait);

            // From here to the end of the handler the mutex is held, apart from the wait below, so
            // requests are handled one at a time and each protocol method sees and changes the
            // state as one step.
            std::unique_lock lock(mutex_);
            if (auto held = holds_.find(path); held != holds_.end() && held->second > 0) {
                --held->second;
                ++holding_;
                // The waiter remembers the current release number and sleeps until it changes, so
                // a spurious wake-up does not let it through. Waiting gives up the mutex, and
                // release() clears holds_ in that time, so `held` must not be used after the wait.
                const std::uint64_t release = releases_;
                hold_ended_.wait(lock, [&] { return releases_ != release; });
                --holding_;
            }
            Reply reply;
            std::string content_type = "application/json";
            // A GET that announces a body carries one, whether or not the body was read.
            const bool announces_body =
                req.has_header("Transfer-Encoding") ||
                (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
            // Looked up only after any hold has ended, so a canned answer set while the request
            // was held still applies to it.
            const auto canned = canned_.find({req.method, path});
            if (auto refused = misframed(
                    req.method, path, query, req.get_header_value("User-Agent"), authorization,
                    req.get_header_value("Content-Type"), announces_body, req.body)) {
                // Even a canned answer is given only to a request the client could have sent.
                reply = std::move(*refused);
            } else if (canned != canned_.end() && canned->second.times != 0 &&
                       canned->second.passed > 0) {
                // The first `passed` requests get real answers before the canned one starts. With
                // passed = 2 and times = 1, requests one and two reach handle(), the third gets
                // the canned reply and the fourth reaches handle() again.
                --canned->second.passed;
                reply = handle(req.method, path, query, authorization, req.body);
            } else if (canned != canned_.end() && canned->second.times != 0) {
                Canned& answer = canned->second;
                // Only a positive count is used up. Zero means the canned answer is spent, and a
                // negative count never runs out.
                if (answer.times > 0) --answer.times;
                reply = Reply{answer.status, answer.body};
                content_type = answer.content_type;
                for (const auto& [name, value] : answer.headers)
                    res.set_header(name, value);
            } else {
                reply = handle(req.method, path, query, authorization, req.body);
                if (auto lost = lost_answers_.find(path);
                    lost != lost_answers_.end() && lost->second > 0) {
                    // handle() has already run, so its effects stay although the client sees a
                    // 502: a push is in the log and a sign-in code is spent. This is the case that
                    // resends have to cope with. Canned and misframed requests do not use up the
                    // count.
                    --lost->second;
                    reply = Reply{502, "<html><body>Bad gateway</body></html>"};
                    content_type = "text/html";
                }
            }
            // Recorded when the answer is ready, not on arrival: a held request does not show in
            // requests() until it is released, and the status is the one sent, also for refused,
            // canned and lost answers.
            requests_.push_back(Request{req.method, path, query, authorization,
                                        req.get_header_value("Content-Type"), req.body,
                                        reply.status});
            res.status = reply.status;
            res.set_content(reply.body, content_type);
        };
        // One pattern takes every path, so that unknown paths and unsupported methods get the
        // protocol's own 404 and 405 from handle() instead of the HTTP library's reply.
        server.Get(".*", serve);
        server.Post(".*", serve);
        server.Put(".*", serve);
        server.Delete(".*", serve);
    };
    // The port may still be held for a moment after the earlier listener closed.
    for (int attempt = 0;; ++attempt) {
        try {
            http_ = std::make_unique<base::testing::HttpServer>(routes, port);
            break;
        } catch (const std::runtime_error&) {
            // Port 0 asks the system for a free port, so a failure there is not a port still being
            // released and is passed on at once. A fixed port is tried 101 times with 50 ms
            // between tries, about five seconds in all, before the error is thrown.
            if (port == 0 || attempt == 100) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Replaces a requested port 0 by the port actually bound, which url() and a later restart()
    // need.
    port_ = http_->port();
}

SyncServer::~SyncServer() {
    release();
    http_.reset();
}

// Uses the last bound port, so after stop() it still names the address the server had, where a
// client then finds no listener.
std::string SyncServer::url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::string SyncServer::default_library_id() const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, library] : libraries_) {
        if (library.is_default) return id;
    }
    return {};
}

// The number comes from the counter that sign-in codes use too, so ids do not repeat within a
// server but are not consecutive per kind. library_order_ keeps the order of creation for the
// listing in libraries().
std::string SyncServer::add_library(std::string name) {
    std::lock_guard lock(mutex_);
    std::string id = fmt::format("lib-{}", next_id_++);
    library_order_.push_back(id);
    libraries_.emplace(id, Library{id, std::move(name), false, {}});
    return id;
}

// Ties a new code to one library, the default one if none is named. The code stays valid until
// devices() redeems it.
std::string SyncServer::issue_code(std::optional<std::string> library_id) {
    std::lock_guard lock(mutex_);
    std::string code = fmt::format("code-{}", next_id_++);
    std::string target;
    for (const auto& [id, library] : libraries_) {
        if (library_id ? id == *library_id : library.is_default) target = id;
    }
    codes_.emplace(code, target);
    return code;
}

// Enrols a device directly, without a code. Choosing the library and locking happen here; the rest
// is in enroll_locked(), which devices() also calls while its handler already holds the mutex.
SyncServer::Enrolment SyncServer::enroll(std::string device_name,
                                         std::optional<std::string> library_id) {
    std::lock_guard lock(mutex_);
    std::string target = library_id.value_or("");
    if (!library_id) {
        for (const auto& [id, library] : libraries_) {
            if (library.is_default) target = id;
        }
    }
    return enroll_locked(std::move(device_name), target);
}

SyncServer::Enrolment SyncServer::enroll_locked(std::string device_name,
                                                const std::string& library_id) {
    Device device;
    device.id = base::new_uuid_v4();
    device.name = std::move(device_name);
    device.token = "token-" + base::sha256_hex(base::new_uuid_v4());
    device.library_id = library_id;
    // The result is copied out before the device is moved into the map; after the move its id and
    // token can no longer be read.
    Enrolment enrolment{device.id, device.token, library_id};
    devices_.emplace(device.id, std::move(device));
    return enrolment;
}

// The entry is marked and not erased: device_for() then ignores its token, so its requests get
// 401, while json_device() can still show its name and its operations remain in the log.
void SyncServer::revoke(std::string_view device_id) {
    std::lock_guard lock(mutex_);
    if (auto found = devices_.find(device_id); found != devices_.end())
        found->second.revoked = true;
}

// The identity is the show, the byte 0x1e and the publisher id joined, as handoff_state() builds
// it. A title stored under any other spelling is not found there.
void SyncServer::set_episode_title(std::string identity, std::string title) {
    std::lock_guard lock(mutex_);
    episode_titles_[std::move(identity)] = std::move(title);
}

std::vector<Op> SyncServer::operations(std::string_view library_id) const {
    std::lock_guard lock(mutex_);
    const Library* found = library(library_id);
    return found ? found->log : std::vector<Op>{};
}

// Adds an operation as if some device had pushed it. With no author given, any device id is
// accepted, but the sequence, context and schema rules still hold. Returns false for an unknown
// library or a refused operation, and true without adding anything if the log already holds the
// identical one.
bool SyncServer::append(std::string_view library_id, const Op& op) {
    std::lock_guard lock(mutex_);
    Library* found = library(library_id);
    return found && !append_locked(*found, {op}, std::nullopt);
}

std::optional<std::uint64_t> SyncServer::acknowledged(std::string_view device_id) const {
    std::lock_guard lock(mutex_);
    const auto found = acknowledged_.find(device_id);
    if (found == acknowledged_.end()) return std::nullopt;
    return found->second;
}

Snapshot SyncServer::snapshot(std::string_view library_id) const {
    std::lock_guard lock(mutex_);
    const Library* found = library(library_id);
    return found ? snapshot_of(*found) : Snapshot{};
}

// Replaces any earlier canned answer for the same method and path, including what was left of its
// counts.
void SyncServer::answer(std::string method, std::string path, Canned canned) {
    std::lock_guard lock(mutex_);
    canned_[{std::move(method), std::move(path)}] = std::move(canned);
}

// Makes the next `times` well-formed pulls fail with snapshot_required, whatever their cursor;
// pull() counts them down.
void SyncServer::require_snapshot(int times) {
    std::lock_guard lock(mutex_);
    snapshot_required_ = times;
}

// While on, each pull reports more operations even at the end of the log, so a client that trusts
// the flag alone keeps asking for pages.
void SyncServer::endless_more(bool on) {
    std::lock_guard lock(mutex_);
    endless_more_ = on;
}

void SyncServer::delay(std::chrono::milliseconds duration, std::string path) {
    std::lock_guard lock(mutex_);
    delays_[std::move(path)] = duration;
}

// Sets how many coming requests to this path are parked, replacing an earlier count. They stay
// parked until release(), which frees them all together.
void SyncServer::hold(std::string path, int times) {
    std::lock_guard lock(mutex_);
    holds_[std::move(path)] = times;
}

std::size_t SyncServer::holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
}

void SyncServer::release() {
    {
        std::lock_guard lock(mutex_);
        // Holds that no request has reached yet are dropped as well, so later requests to those
        // paths run straight through. The counter is what the parked handlers watch, and the
        // notification comes after the lock is given up so that they can take it at once.
        holds_.clear();
        ++releases_;
    }
    hold_ended_.notify_all();
}

void SyncServer::lose_answers(std::string path, int times) {
    std::lock_guard lock(mutex_);
    lost_answers_[std::move(path)] = times;
}

// Moves only this server's clock, so the 30 s and 60 s limits on presences and pause requests can
// be passed without waiting. It does not shorten delays or holds, which use real time.
void SyncServer::advance_clock(std::chrono::milliseconds duration) {
    std::lock_guard lock(mutex_);
    clock_offset_ += duration;
}

// Reads clock_offset_ without locking, so the caller must hold the mutex, as handoff_state() and
// actions() do.
std::uint64_t SyncServer::now_ms() const {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch() + clock_offset_;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::vector<SyncServer::Request> SyncServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void SyncServer::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// --- The protocol ------------------------------------------------------------------------------

SyncServer::Library* SyncServer::library(std::string_view id) {
    // The pointer is good only while the caller holds the mutex. Null means an unknown id, which
    // endpoints taking an id from the client turn into a 404.
    const auto found = libraries_.find(id);
    return found == libraries_.end() ? nullptr : &found->second;
}

const SyncServer::Library* SyncServer::library(std::string_view id) const {
    const auto found = libraries_.find(id);
    return found == libraries_.end() ? nullptr : &found->second;
}

// A missing header, another scheme, an unknown token and a revoked device all give null, and the
// client cannot tell them apart from the 401. The scheme is compared exactly, including case and
// its one space.
SyncServer::Device* SyncServer::device_for(const std::optional<std::string>& authorization) {
    constexpr std::string_view scheme = "Bearer ";
    if (!authorization || !authorization->starts_with(scheme)) return nullptr;
    const std::string_view token = std::string_view(*authorization).substr(scheme.size());
    for (auto& [id, device] : devices_) {
        if (device.token == token && !device.revoked) return &device;
    }
    return nullptr;
}

SyncServer::Reply SyncServer::handle(const std::string& method, const std::string& path,
                                     const std::string& query,
                                     const std::optional<std::string>& authorization,
                                     const std::string& body) {
    struct Route {
        std::string_view method;
        std::string_view path;
    };
    static constexpr Route routes[] = {
        {"POST", "/v1/devices"}, {"GET", "/v1/libraries"}, {"POST", "/v1/devices/sibling"},
        {"POST", "/v1/ops"},     {"GET", "/v1/ops"},       {"GET", "/v1/snapshot"},
        {"POST", "/v1/ack"},     {"GET", "/v1/state"},     {"POST", "/v1/actions"},
    };
    // Path and method are checked apart so that a known path with a wrong method gets 405 and not
    // 404: PUT /v1/ops matches a path here but no route below.
    const bool known_path = std::any_of(std::begin(routes), std::end(routes),
                                        [&](const Route& r) { return r.path == path; });
    if (!known_path) return error(404, "not_found", "no such endpoint");
    const bool known = std::any_of(std::begin(routes), std::end(routes), [&](const Route& r) {
        return r.path == path && r.method == method;
    });
    if (!known) return error(405, "method_not_allowed", "method not allowed");
    if (body.size() > max_request_bytes) {
        return error(413, "payload_too_large", "request body is too large");
    }

    // Sign-in comes before the token check because it is the request that produces the token.
    // Every endpoint below this point can count on a device that is enrolled and not revoked.
    if (path == "/v1/devices") return devices(body);
    Device* device = device_for(authorization);
    if (!device) return error(401, "unauthorized", "missing or invalid device token");
    if (path == "/v1/libraries") return libraries();
    if (path == "/v1/devices/sibling") return sibling(body);
    if (path == "/v1/ops") return method == "POST" ? push(*device, body) : pull(*device, query);
    if (path == "/v1/snapshot") return snapshot_reply(*device);
    if (path == "/v1/ack") return ack(*device, body);
    if (path == "/v1/state") return handoff_state(*device, query);
    // Reached only for /v1/actions, the one route left. A route added to the table needs its own
    // line above, or its requests end up here.
    return actions(*device, body);
}

namespace {

// The keys of an object in their order.
std::vector<std::string> keys_of(const Value& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    return keys;
}

// The keys of a query in their order.
std::vector<std::string> query_keys(const std::string& query) {
    std::vector<std::string> keys;
    if (query.empty()) return keys;
    for (auto& [name, value] : base::form_urldecode(query))
        keys.push_back(std::move(name));
    return keys;
}

// Expects dashes at positions 8, 13, 18 and 23 and lower-case hex elsewhere. Position 14 holds the
// version, which must be 4, and position 19 the variant, whose two top bits 10 leave only 8, 9, a
// or b.
bool is_uuid_v4(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (c == '-')) return false;
        if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

using Keys = std::vector<std::string>;

// The operations of one push, and the operations of one pulled page, that the client asks for.
constexpr std::size_t client_batch_limit = 100;
constexpr std::uint64_t client_page_limit = 100;

bool is_digits(std::string_view text) {
    // Empty text is refused, which is what makes is_client_agent() turn down versions such as
    // "1..2" or "1.".
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "Quillora/{version} ({platform})", the version dotted numbers: what the client names itself.
bool is_client_agent(std::string_view agent) {
    constexpr std::string_view product = "Quillora/";
    if (!agent.starts_with(product)) return false;
    agent.remove_prefix(product.size());
    const std::size_t space = agent.find(' ');
    if (space == std::string_view::npos) return false;
    const std::string_view version = agent.substr(0, space);
    std::size_t start = 0;
    while (true) {
        // Takes the version apart at its dots: "1.4.2" gives "1", "4" and "2". For the last part
        // `dot` is npos and the length becomes huge, which substr cuts to the end of the text.
        const std::size_t dot = version.find('.', start);
        if (!is_digits(version.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    const std::string_view platform = agent.substr(space + 1);
    // More than two characters means something must stand between the parentheses, and no further
    // parenthesis may occur inside, so "(linux)" passes while "()" and "(a(b))" do not.
    return platform.size() > 2 && platform.front() == '(' && platform.back() == ')' &&
           platform.substr(1, platform.size() - 2).find_first_of("()") == std::string_view::npos;
}

// The id the handoff wire names an episode by: the lower-case hex SHA-256 of its identity.
bool is_wire_episode_id(std::string_view id) {
    return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

// Returns a refusal for a request the client would not write, or nullopt to let it go on. Nullopt
// does not mean the request is valid: malformed bodies, unknown paths and wrong methods are passed
// on so that handle() can give its own answer. It uses no server state, so the counters for staged
// failures are untouched by a refusal.
std::optional<SyncServer::Reply> SyncServer::misframed(
    const std::string& method, const std::string& path, const std::string& query,
    const std::string& user_agent, const std::optional<std::string>& authorization,
    const std::string& content_type, bool announces_body, const std::string& body) {
    if (!is_client_agent(user_agent)) {
        return invalid_request("requests must name the client in their User-Agent");
    }
    // Sign-in is the one request made without a device token.
    if (path == "/v1/devices" && authorization) {
        return invalid_request("a sign-in carries no Authorization header");
    }
    if (method == "GET") {
        if (announces_body || !body.empty() || !content_type.empty()) {
            return invalid_request("a GET request carries no body");
        }
        // The query as the client writes it: its own keys in its order; a pull with plain
        // digits, nothing percent-encoded, for pages of the client's one size.
        const Keys keys = query_keys(query);
        if (path == "/v1/ops") {
            const auto after = query_value(query, "after");
            // Keys are compared with their order, so limit before after is refused. The cursor
            // must also be in its shortest form: "0" and "70" pass, "070" does not, although
            // parse_decimal() would read it.
            if (keys != Keys{"after", "limit"} || query.find_first_of("%+") != std::string::npos ||
                !after || !parse_decimal(*after) || (after->size() > 1 && after->front() == '0')) {
                return invalid_request("unexpected query");
            }
            // Compared as text, so only the exact digits pass; pull() by itself would take other
            // page sizes.
            if (query_value(query, "limit") != std::to_string(client_page_limit)) {
                return invalid_request(
                    fmt::format("the client pulls pages of {} operations", client_page_limit));
            }
            return std::nullopt;
        }
        const bool sound =
            path == "/v1/state" ? keys.empty() || keys == Keys{"library"} : keys.empty();
        if (!sound) return invalid_request("unexpected query");
        return std::nullopt;
    }
    // PUT and DELETE are left to handle(), which has no route for them and answers 404 or 405.
    if (method != "POST") return std::nullopt;
    if (content_type != "application/json") {
        return invalid_request("a POST request carries application/json");
    }
    if (!query.empty()) return invalid_request("unexpected query");
    // An oversized body is refused for its size; one that does not read, for its content.
    if (body.size() > max_request_bytes) return std::nullopt;
    // The client writes each body once, compactly, every key once: the body is the compact text of
    // what it holds.
    auto strict = base::json::parse_json(body, base::json::DuplicateKeys::Refused);
    // The strict parse fails for a repeated key and for broken syntax alike. Parsing again with
    // repeats allowed tells them apart: if that works, the repeat was the fault; if not, the
    // endpoint reports the unreadable body.
    if (!strict) {
        if (base::json::parse_json(body)) {
            return invalid_request("a key is repeated in the body: " + strict.error().to_string());
        }
        return std::nullopt;
    }
    // Writing the parsed value again must give the same bytes, so {"cursor":5} passes and
    // {"cursor": 5} with a space does not.
    if (base::json::json_value_text(*strict) != body) {
        return invalid_request("the body is not compact JSON");
    }
    const auto request = parse_body(body);
    if (!request) return std::nullopt;
    // The key lists are in the order the client writes them and are compared that way. A new POST
    // endpoint without an entry here gets no check of its keys.
    static const std::map<std::string, Keys, std::less<>> expected = {
        {"/v1/devices", {"code", "name"}},
        {"/v1/devices/sibling", {"library_id", "library_name"}},
        {"/v1/ops", {"ops"}},
        {"/v1/ack", {"cursor"}},
        {"/v1/actions", {"request_id", "library", "action"}},
    };
    const auto found = expected.find(path);
    if (found == expected.end()) return std::nullopt;
    if (keys_of(*request) != found->second) {
        return invalid_request("the body's keys are not the protocol's");
    }
    if (path == "/v1/actions") {
        const std::string* request_id = string_member(*request, "request_id");
        if (!request_id || !is_uuid_v4(*request_id)) {
            return invalid_request("request_id must be a lower-case UUID version 4");
        }
        const Value* action = member(*request, "action");
        // Stays null if the action is not an object or has no string type; the check below then
        // uses the report's keys, and a non-object is refused before its keys are read.
        const std::string* type = action ? string_member(*action, "type") : nullptr;
        const Keys report = {"episode_id", "session_id", "position_ms", "speed", "playing", "type"};
        // A takeover has no playing member because it implies playing; actions() relies on the
        // same difference.
        const Keys takeover = {"episode_id", "session_id", "position_ms", "speed", "type"};
        if (!action || !action->is_object() ||
            keys_of(*action) != (type && *type == "playback.takeover" ? takeover : report)) {
            return invalid_request("the action's keys are not the protocol's");
        }
    }
    return std::nullopt;
}

SyncServer::Reply SyncServer::devices(const std::string& body) {
    const auto request = parse_body(body);
    if (!request) return invalid_request("the body must be a JSON object");
    const std::string* code = string_member(*request, "code");
    const std::string* name = string_member(*request, "name");
    if (!code || !name) return invalid_request("a sign-in needs a code and a device name");
    const auto found = codes_.find(*code);
    if (found == codes_.end()) return error(400, "invalid_code", "sign-in code is not valid");
    // Copied before the erase, which destroys the entry it comes from. Erasing makes the code good
    // for one sign-in; a request refused above for its form leaves the code unspent.
    const std::string library_id = found->second;
    codes_.erase(found);
    const Enrolment enrolment = enroll_locked(*name, library_id);
    Value reply = Value::object();
    reply["device_id"] = enrolment.device_id;
    reply["token"] = enrolment.token;
    reply["library_id"] = library_id;
    reply["library_name"] = library(library_id)->name;
    return ok(reply);
}

// Lists every library in order of creation, not just the one the asking device belongs to.
SyncServer::Reply SyncServer::libraries() const {
    Value list = Value::array();
    for (const std::string& id : library_order_) {
        const Library& entry = libraries_.find(id)->second;
        Value item = Value::object();
        item["id"] = entry.id;
        item["name"] = entry.name;
        item["is_default"] = entry.is_default;
        list.push_back(std::move(item));
    }
    Value reply = Value::object();
    reply["libraries"] = std::move(list);
    return ok(reply);
}

// Issues a code with which another device can sign in, either to an existing library or to one
// created here. JSON null counts as an absent member, and if an id is given it decides and the
// name is ignored.
SyncServer::Reply SyncServer::sibling(const std::string& body) {
    const auto request = parse_body(body);
    if (!request) return invalid_request("the body must be a JSON object");
    const Value* id = member(*request, "library_id");
    const Value* name = member(*request, "library_name");
    if ((id && !id->is_null() && !id->is_string()) ||
        (name && !name->is_null() && !name->is_string())) {
        return invalid_request("library_id and library_name must be strings or null");
    }
    std::string target;
    if (id && id->is_string()) {
        target = id->get<std::string>();
        if (!library(target)) return error(404, "unknown_library", "no such library");
    } else {
        if (!name || !name->is_string() || name->get<std::string>().empty()) {
            return invalid_request("a new library needs a name");
        }
        // The library is built in place because add_library() takes the mutex, which the handler
        // already holds. With the counter at 5, this makes lib-5 and the code below becomes
        // code-6.
        target = fmt::format("lib-{}", next_id_++);
        library_order_.push_back(target);
        libraries_.emplace(target, Library{target, name->get<std::string>(), false, {}});
    }
    const std::string code = fmt::format("code-{}", next_id_++);
    codes_.emplace(code, target);
    Value reply = Value::object();
    reply["code"] = code;
    reply["library_id"] = target;
    reply["library_name"] = library(target)->name;
    return ok(reply);
}

// Checks a batch and adds it to the log all or not at all: operations are collected in `accepted`
// and moved over only after the last one passes. Returns nullopt on success, also when everything
// was a resend, and otherwise the refusal to send. The caller must hold the mutex.
std::optional<SyncServer::Reply> SyncServer::append_locked(
    Library& library, const std::vector<Op>& ops, const std::optional<std::string>& author) {
    // The last sequence number of each device, as the log plus the operations accepted so far,
    // and the id of each operation by its device and sequence number.
    std::map<std::string, std::uint64_t, std::less<>> last;
    std::map<std::pair<std::string, std::uint64_t>, const Op*> held;
    for (const Op& op : library.log) {
        last[op.device] = std::max(last[op.device], op.seq);
        // These pointers lead into the log, which must not grow until the checking loop is done.
        held[{op.device, op.seq}] = &op;
    }
    std::vector<Op> accepted;
    accepted.reserve(ops.size());  // `held` points into it
    for (const Op& op : ops) {
        if (op.schema_version != Op::current_schema_version) {
            return error(400, "unsupported_schema",
                         fmt::format("operation schema {} is not supported", op.schema_version));
        }
        if (author && op.device != *author) {
            return error(403, "wrong_device", "operation belongs to another device");
        }
        if (op.seq == 0) return invalid_request("sequence numbers begin at 1");
        // A device not seen before starts at 0 here, so its first operation must be number 1.
        const std::uint64_t previous = last[op.device];
        if (op.seq <= previous) {
            // A resend of what the log holds (its answer was lost) is acknowledged again;
            // another operation under a used sequence number is refused, also one under the same
            // id whose content changed after it was first sent.
            const Op* before = held[{op.device, op.seq}];
            if (before && *before == op) continue;
            return error(409, "sequence_reuse",
                         before && before->id == op.id
                             ? fmt::format("operation {} was sent before with other content", op.id)
                             : fmt::format("sequence {} of this device is taken", op.seq));
        }
        // Numbers of one device have no holes: after 4 only 5 is accepted, and 6 gets a 409. Other
        // devices' operations in between do not matter, since the count is kept per device.
        if (op.seq != previous + 1) {
            return error(409, "sequence_gap",
                         fmt::format("sequence {} does not follow {}", op.seq, previous));
        }
        // The context must say that the author had seen exactly its own earlier operations: number
        // 5 needs a context that holds 4 for its device.
        if (op.context.get(op.device) + 1 != op.seq) {
            return invalid_request("operation context does not match its sequence");
        }
        last[op.device] = op.seq;
        accepted.push_back(op);
        held[{op.device, op.seq}] = &accepted.back();
    }
    for (Op& op : accepted)
        library.log.push_back(std::move(op));
    return std::nullopt;
}

SyncServer::Reply SyncServer::push(const Device& device, const std::string& body) {
    const auto request = parse_body(body);
    const Value* elements = request ? member(*request, "ops") : nullptr;
    if (!elements || !elements->is_array())
        return invalid_request("the body must hold an ops array");
    if (elements->size() > client_batch_limit) {
        return error(413, "payload_too_large",
                     fmt::format("a push holds at most {} operations", client_batch_limit));
    }
    std::vector<Op> ops;
    for (const Value& element : *elements) {
        // The schema is looked at first: an operation of a later schema may not read at all.
        if (auto schema = unsigned_member(element, "schema_version");
            schema && *schema != Op::current_schema_version) {
            return error(400, "unsupported_schema",
                         fmt::format("operation schema {} is not supported", *schema));
        }
        auto op = read_op_from_value(element);
        if (!op) return invalid_request("not an operation: " + op.error().to_string());
        // Each operation in the one text the client writes for it: its keys in their order,
        // none unknown, every value in its own form.
        if (base::json::json_value_text(element) != op_to_json(*op)) {
            return invalid_request("an operation is not in its canonical form");
        }
        ops.push_back(std::move(op).value());
    }
    Library& target = *library(device.library_id);
    // Passing the device's id as author restricts a push to the device's own operations, unlike
    // append().
    if (auto refused = append_locked(target, ops, device.id)) return *refused;
    // Taken from the whole log and not from this push, so a resend gets a full answer: with 1 to 3
    // in the log, pushing 3 and 4 adds only 4 and answers 4, and pushing 1 again still answers 4.
    std::uint64_t acked = 0;
    for (const Op& op : target.log) {
        if (op.device == device.id) acked = std::max(acked, op.seq);
    }
    Value reply = Value::object();
    reply["acked_seq"] = acked;
    return ok(reply);
}

// The cursor is the number of log operations the client already has, which is also the index of
// the next one. With 250 in the log, after=100 and limit=100 give indexes 100 to 199, next 200 and
// more true; after=200 gives the last 50, next 250 and more false.
SyncServer::Reply SyncServer::pull(const Device& device, const std::string& query) {
    const auto after = parse_decimal(query_value(query, "after").value_or(""));
    if (!after) return invalid_request("after must be a cursor");
    std::uint64_t limit = default_pull_limit;
    if (auto text = query_value(query, "limit")) {
        const auto parsed = parse_decimal(*text);
        if (!parsed || *parsed == 0) return invalid_request("limit must be a positive number");
        limit = std::min(*parsed, max_pull_limit);
    }
    const Library& source = *library(device.library_id);
    // Tested after the query has been read, so a malformed pull does not use up one of the forced
    // refusals.
    if (snapshot_required_ > 0) {
        --snapshot_required_;
        return error(409, "snapshot_required", "fetch a snapshot before pulling");
    }
    // A cursor equal to the log's size is valid and gives an empty page. This check also keeps the
    // sum below from overflowing, as the cursor is at most the log's size there.
    if (*after > source.log.size()) {
        return error(409, "snapshot_required", "the cursor is unknown here; fetch a snapshot");
    }
    const std::uint64_t end = std::min<std::uint64_t>(source.log.size(), *after + limit);
    Value ops = Value::array();
    for (std::uint64_t i = *after; i < end; ++i)
        ops.push_back(op_to_value(source.log[i]));
    Value reply = Value::object();
    reply["ops"] = std::move(ops);
    reply["next"] = end;
    reply["more"] = endless_more_ || end < source.log.size();
    return ok(reply);
}

Snapshot SyncServer::snapshot_of(const Library& library) const {
    // The log is in causal order for devices that pull before they push; the snapshot ends before
    // the first operation that is not ready, so that its cursor covers exactly what it holds.
    Snapshot snapshot;
    snapshot.schema_version = Op::current_schema_version;
    for (const Op& op : library.log) {
        auto outcome = snapshot.state.apply(op);
        // Only NotReady ends the replay. An operation refused for another reason changes the
        // cursor all the same, because the cursor is a position in the log. If the seventh of ten
        // is not ready, the cursor is 6 and a pull with after=6 starts at that seventh operation.
        if (!outcome && outcome.error().kind == ApplyError::Kind::NotReady) break;
        ++snapshot.cursor;
    }
    return snapshot;
}

SyncServer::Reply SyncServer::snapshot_reply(const Device& device) const {
    const Snapshot snapshot = snapshot_of(*library(device.library_id));
    // The state is already JSON text from write_state_json(), so the object around it is formatted
    // by hand; doubled braces are how fmt writes a single one.
    return {200, fmt::format(R"({{"schema_version":{},"cursor":{},"state":{}}})",
                             snapshot.schema_version, snapshot.cursor,
                             write_state_json(snapshot.state))};
}

SyncServer::Reply SyncServer::ack(const Device& device, const std::string& body) {
    const auto request = parse_body(body);
    const auto cursor = request ? unsigned_member(*request, "cursor") : std::nullopt;
    if (!cursor) return invalid_request("the body must hold a cursor");
    // A cursor equal to the log's size is allowed: it means that everything has been received.
    if (*cursor > library(device.library_id)->log.size()) {
        return error(400, "invalid_cursor", "the cursor is beyond the log");
    }
    // The latest value replaces the earlier one, also if it is lower, so acknowledged() tells what
    // the device said last and not its highest cursor.
    acknowledged_[device.id] = *cursor;
    Value reply = Value::object();
    reply["cursor"] = *cursor;
    return ok(reply);
}

Value SyncServer::json_device(const std::string& device_id, bool current) const {
    Value device = Value::object();
    device["kind"] = "desktop";
    device["id"] = device_id;
    const auto found = devices_.find(device_id);
    // An id that is not enrolled gets an empty name and no error, which can happen for a device id
    // that has no entry in devices_.
    device["name"] = found == devices_.end() ? std::string() : found->second.name;
    device["current"] = current;
    return device;
}

SyncServer::Reply SyncServer::handoff_state(const Device& device, const std::string& query) {
    // The query may name a library, but only the device's own is served; an id that does not exist
    // gets 404 and another library's id gets 403.
    if (auto named = query_value(query, "library"); named && *named != device.library_id) {
        if (!library(*named)) return error(404, "unknown_library", "no such library");
        return error(403, "wrong_library", "the device belongs to another library");
    }
    // The episodes the library knows, by the id the handoff wire names them with.
    std::map<std::string, std::string> identities;
    const Snapshot known = snapshot_of(*library(device.library_id));
    const auto note = [&](const EpisodeKey& key) {
        std::string identity = key.show + '\x1e' + key.publisher_id;
        // The map leads from hash back to identity, since the hash cannot be reversed. The hash
        // argument is computed before emplace moves the string, and an episode noted twice keeps
        // its first entry.
        identities.emplace(base::sha256_hex(identity), std::move(identity));
    };
    for (const auto& [key, episode] : known.state.episodes)
        note(key);
    // A queued episode need not appear among the state's episodes, so the queue is noted as well.
    for (const QueueEntry& entry : known.state.queue_entries())
        note(entry.episode);
    const auto episode = [&](const std::string& id) {
        Value ref = Value::object();
        ref["id"] = id;
        const auto found = identities.find(id);
        // An id no operation in the snapshot accounts for is still reported, with an empty
        // identity, so the client sees that something plays even if the library does not know the
        // episode.
        const std::string identity = found == identities.end() ? "" : found->second;
        ref["identity"] = identity;
        const auto title = episode_titles_.find(identity);
        ref["title"] = title == episode_titles_.end() ? "" : title->second;
        return ref;
    };

    Value reply = Value::object();
    // Both members are always in the reply, as null when there is nothing to tell.
    reply["now_playing"] = nullptr;
    reply["pause_request"] = nullptr;
    // What another device plays or played last: the latest presence of another device, one that
    // stopped playing only for 30 s after it stopped.
    const std::uint64_t now = now_ms();
    const std::pair<const std::string, Presence>* chosen = nullptr;
    for (const auto& entry : presence_[device.library_id]) {
        const Presence& presence = entry.second;
        if (entry.first == device.id) continue;
        // A playing presence has no age limit. A stopped one last updated at 100000 is offered up
        // to and including 130000 and dropped from 130001.
        if (!presence.playing && now > presence.updated_at_ms + recent_lifetime_ms) continue;
        if (!chosen || presence.updated_at_ms > chosen->second.updated_at_ms) chosen = &entry;
    }
    if (chosen) {
        const Presence& presence = chosen->second;
        Value now_playing = Value::object();
        now_playing["episode"] = episode(presence.episode_id);
        now_playing["device"] = json_device(chosen->first, false);
        now_playing["session_id"] = presence.session_id;
        now_playing["position_ms"] = presence.position_ms;
        now_playing["speed"] = presence.speed;
        now_playing["status"] = presence.playing ? "playing" : "recent";
        now_playing["updated_at_ms"] = presence.updated_at_ms;
        reply["now_playing"] = std::move(now_playing);
    }
    const PauseRequest* latest = nullptr;
    for (const PauseRequest& request : pauses_) {
        // Requests are filtered when read and not removed, so repeated polls get the same one
        // until it expires. Created at 1000, it expires at 61000: it is offered at 60999 and no
        // longer at 61000.
        if (request.target_device != device.id || request.expires_at_ms <= now) continue;
        if (!latest || request.created_at_ms > latest->created_at_ms) latest = &request;
    }
    if (latest) {
        Value pause = Value::object();
        pause["episode"] = episode(latest->episode_id);
        pause["by_device"] = json_device(latest->by_device, false);
        pause["session_id"] = latest->session_id;
        pause["created_at_ms"] = latest->created_at_ms;
        pause["expires_at_ms"] = latest->expires_at_ms;
        reply["pause_request"] = std::move(pause);
    }
    return ok(reply);
}

// Takes a playback report or a takeover. All checks come before the first change of state, so a
// refused action leaves presences, pause requests and request ids as they were.
SyncServer::Reply SyncServer::actions(const Device& device, const std::string& body) {
    const auto request = parse_body(body);
    if (!request) return invalid_request("the body must be a JSON object");
    const std::string* request_id = string_member(*request, "request_id");
    const Value* library_id = member(*request, "library");
    const Value* action = member(*request, "action");
    // The library member must be present but may be null, which stands for the device's own
    // library.
    if (!request_id || !library_id || !(library_id->is_null() || library_id->is_string()) ||
        !action || !action->is_object()) {
        return invalid_request("an action needs a request_id, a library and an action");
    }
    const std::string* type = string_member(*action, "type");
    const std::string* episode_id = string_member(*action, "episode_id");
    const std::string* session_id = string_member(*action, "session_id");
    const auto position = unsigned_member(*action, "position_ms");
    const Value* speed = member(*action, "speed");
    const Value* playing = member(*action, "playing");
    const bool takeover = type && *type == "playback.takeover";
    // These tests also guard the dereferences further down; `playing` may still be null after
    // them, but only for a takeover.
    if (!type || (!takeover && *type != "playback.report") || !episode_id || !session_id ||
        !position || !speed || !speed->is_number() ||
        (!takeover && (!playing || !playing->is_boolean()))) {
        return invalid_request("not a playback report or takeover");
    }
    // What the client checks before it sends a presence, and the episode id it names.
    const double rate = speed->get<double>();
    // The range is written as a negated "inside", so that a value that compares false with
    // everything would be refused too.
    if (session_id->empty() || !(rate >= 0.5 && rate <= 3.0) || !is_wire_episode_id(*episode_id)) {
        return invalid_request("invalid playback presence");
    }
    if (library_id->is_string() && library_id->get<std::string>() != device.library_id) {
        if (!library(library_id->get<std::string>())) {
            return error(404, "unknown_library", "no such library");
        }
        return error(403, "wrong_library", "the device belongs to another library");
    }
    Value reply = Value::object();
    reply["ok"] = true;
    // A request sent again (its answer was lost) is not applied twice.
    if (!request_ids_.insert(*request_id).second) return ok(reply);

    const std::uint64_t now = now_ms();
    auto& presences = presence_[device.library_id];
    if (takeover) {
        for (auto& [other, presence] : presences) {
            if (other == device.id || !presence.playing) continue;
            // Keeps creation times strictly rising even within one millisecond, so the newest
            // request is never in doubt: two requests made at 5000 get 5000 and 5001.
            last_pause_at_ms_ = std::max(now, last_pause_at_ms_ + 1);
            pauses_.push_back(PauseRequest{other, device.id, presence.episode_id,
                                           presence.session_id, last_pause_at_ms_,
                                           last_pause_at_ms_ + pause_request_lifetime_ms});
            // Marks the other device as stopped straight away, so it is offered as recent and a
            // further takeover does not ask it to pause again unless it reports playing in
            // between.
            presence.playing = false;
        }
    }
    presences[device.id] = Presence{
        *episode_id, *session_id, *position, speed->get<double>(), takeover || playing->get<bool>(),
        now};
    return ok(reply);
}

}  // namespace quillora::sync::testing
