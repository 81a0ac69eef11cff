// The replies of the sync server as a sync pass reads them: the snapshot, the answers to a push,
// the pulled pages and failed replies of every status, through a loopback server that answers
// every request of the pass with the input (its first byte chooses the status and whether the
// pass starts with a snapshot). The pass must end, and no text it keeps for showing or storing
// may hold the device token or a control character.

#include <mutex>
#include <string>

#include "quillora/base/testing/http_server.hpp"
#include "quillora/core/sync_client/sync_pass.hpp"
#include "quillora/sync/op_json.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

using fuzz::require;

// The device token of the pass; the seeds hold it where servers echo texts.
constexpr std::string_view kToken = "fuzz-device-token-5b1e7c0d";

struct Reply {
    std::mutex mutex;
    int status = 200;
    std::string body;
};

Reply& reply() {
    static Reply current;
    return current;
}

base::testing::HttpServer& server() {
    static base::testing::HttpServer loopback([](httplib::Server& s) {
        const auto answer = [](const httplib::Request&, httplib::Response& res) {
            Reply& r = reply();
            std::lock_guard lock(r.mutex);
            res.status = r.status;
            res.set_content(r.body, "application/json");
        };
        s.Get(".*", answer);
        s.Post(".*", answer);
    });
    return loopback;
}

// One operation to push, so that the answer to a push is read too.
std::vector<std::vector<sync::Op>> one_push() {
    static const auto op = sync::read_op_json(
        R"({"schema_version":1,"id":"u1","device":"fuzz-device","seq":1,"context":{},)"
        R"("wall_time_ms":9000,"kind":{"type":"set_played",)"
        R"("episode":{"show":"s1","publisher_id":"p1"},"played":true}})");
    if (!op) return {};
    return {{*op}};
}

void check_text(std::string_view text) {
    require(text.find(kToken) == std::string_view::npos, "no kept text shows the token", text);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        require(byte >= 0x20 && byte != 0x7F, "no kept text holds a control character", text);
    }
}

void run_pass(std::string_view input) {
    static constexpr int kStatuses[] = {200, 200, 200, 200, 400, 401, 404, 409, 413, 500, 503, 302};
    const auto first = input.empty() ? 0U : static_cast<unsigned char>(input.front());
    if (!input.empty()) input.remove_prefix(1);
    {
        Reply& r = reply();
        std::lock_guard lock(r.mutex);
        r.status = kStatuses[(first & 0x7F) % std::size(kStatuses)];
        r.body.assign(input);
    }
    SyncPlan plan;
    plan.server_url = server().url("");
    plan.token = std::string(kToken);
    plan.batches = one_push();
    plan.needs_snapshot = (first & 0x80) != 0;
    const SyncOutcome outcome = std::move(plan).execute();
    if (outcome.error) check_text(outcome.error->message);
    if (outcome.signed_out) check_text(*outcome.signed_out);
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::run_pass(quillora::fuzz::text_of(data, size));
    return 0;
}
