// A whole sync pass of a library (Store::sync_once: push, snapshot, pull, merge, acknowledgement
// and what the library records of it) against a loopback server whose answers are the input:
// the parts between "\n=====\n" answer the requests of the pass in turn, the last part every
// request after it. A part that starts with three digits and a space gives its status, else 200.
// Each input starts from a library signed in with an empty merged state and one change to send.
// The pass ends; the failure it reports holds neither the device token nor a control character;
// the merged state it leaves loads.

#include "quillora/core/sync_client/sync_pass.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/store/store.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using fuzz::require;

// The device token of the pass; the seeds hold it where servers echo texts.
constexpr std::string_view kToken = "fuzz-device-token-5b1e7c0d";
constexpr std::string_view kSeparator = "\n=====\n";

const fs::path& folder() {
    return fuzz::process_folder("pass");
}

struct Answers {
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> parts;
    std::size_t served = 0;
};

Answers& answers() {
    static Answers current;
    return current;
}

base::testing::HttpServer& server() {
    static base::testing::HttpServer loopback([](httplib::Server& s) {
        // An answer's head and body leave in two writes; without this the body waits for the
        // client's delayed acknowledgement of the head, some 40 ms per request.
        s.set_tcp_nodelay(true);
        const auto answer = [](const httplib::Request&, httplib::Response& res) {
            Answers& a = answers();
            std::lock_guard lock(a.mutex);
            if (a.parts.empty()) {
                res.status = 500;
                return;
            }
            const auto& [status, body] = a.parts[std::min(a.served++, a.parts.size() - 1)];
            res.status = status;
            res.set_content(body, "application/json");
        };
        s.Get(".*", answer);
        s.Post(".*", answer);
    });
    return loopback;
}

std::vector<std::pair<int, std::string>> parts_of(std::string_view input) {
    std::vector<std::pair<int, std::string>> parts;
    while (true) {
        const std::size_t end = input.find(kSeparator);
        std::string_view part = input.substr(0, end);
        int status = 200;
        if (part.size() >= 4 && part[3] == ' ' && part[0] >= '1' && part[0] <= '5' &&
            part[1] >= '0' && part[1] <= '9' && part[2] >= '0' && part[2] <= '9') {
            status = (part[0] - '0') * 100 + (part[1] - '0') * 10 + (part[2] - '0');
            part.remove_prefix(4);
        }
        parts.emplace_back(status, std::string(part));
        if (end == std::string_view::npos) return parts;
        input.remove_prefix(end + kSeparator.size());
    }
}

const fs::path& database() {
    static const fs::path path = folder() / "library.sqlite";
    return path;
}

// Runs `sql` on a connection of the target's own, opened once: opening one reads the whole
// schema, which would cost more than most inputs.
void run_sql(const char* sql) {
    static sqlite3* const db = [] {
        sqlite3* opened = nullptr;
        require(sqlite3_open(database().c_str(), &opened) == SQLITE_OK, "the library opens");
        sqlite3_busy_timeout(opened, 5000);
        return opened;
    }();
    require(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK, "SQL runs", sql);
}

Store& library() {
    static Store store = [] {
        auto opened = Store::open(database());
        require(opened.has_value(), "the library opens");
        return std::move(opened).value();
    }();
    return store;
}

void check_text(std::string_view text) {
    require(text.find(kToken) == std::string_view::npos, "no reported text shows the token", text);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte != 0x7F, "no reported text holds a control character", text);
    }
}

void pass(std::string_view input) {
    Store& store = library();
    sync_client::FileTokenStore tokens;
    // Signed in afresh: a pass may have signed the library out, and adopting a new identity
    // starts the merged state, the cursor and what waits over.
    (void)tokens.remove(database());
    run_sql("DELETE FROM sync_pending; DELETE FROM sync_outbox; DELETE FROM sync_meta");
    require(store
                .sync_adopt_credentials(
                    server().url(""),
                    sync_client::DeviceCredentials{"fuzz-device", std::string(kToken),
                                                   std::string("lib-1"), std::string("Home")},
                    tokens, database())
                .has_value(),
            "the library signs in");
    require(store
                .record_operation(sync::OpKind{
                    sync::OpKind::Subscribe{"https://feeds.example.com/show", "A show"}})
                .has_value(),
            "a change is recorded");
    {
        Answers& a = answers();
        std::lock_guard lock(a.mutex);
        a.parts = parts_of(input);
        a.served = 0;
    }
    const SyncReport report = store.sync_once(std::nullopt, tokens, database());
    if (report.error) check_text(report.error->message);
    require(store.load_sync_state().has_value(), "the merged state loads after a pass");
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::pass(quillora::fuzz::text_of(data, size));
    return 0;
}
