// An HTTP answer as the project's own client reads it: the input is every byte a loopback server
// sends back (status line, headers, a body plain, chunked or gzip-encoded, or cut short), after
// which it closes the connection. The client must end with a response or a named failure; a body
// is never larger than the cap it was read under, and no header it keeps holds a line break.

#include <mutex>
#include <string>

#include "quillora/base/http.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "support.hpp"

namespace quillora::base::http {
namespace {

using fuzz::require;

constexpr std::uint64_t kCap = 256 * 1024;

struct Answer {
    std::mutex mutex;
    std::string bytes;
};

Answer& answer() {
    static Answer current;
    return current;
}

testing::ScriptedServer& server() {
    static testing::ScriptedServer loopback([](const testing::RawRequest&, testing::Connection& c) {
        std::string bytes;
        {
            Answer& a = answer();
            std::lock_guard lock(a.mutex);
            bytes = a.bytes;
        }
        c.send(bytes);
    });
    return loopback;
}

void read_answer(std::string_view input) {
    {
        Answer& a = answer();
        std::lock_guard lock(a.mutex);
        a.bytes.assign(input);
    }
    Options options;
    options.timeouts.total = std::chrono::seconds(5);
    Client client(options);
    auto response = client.get(server().url("/feed"));
    if (!response) return;
    for (const Header& header : response->headers()) {
        require(header.name.find_first_of("\r\n") == std::string::npos,
                "no header name holds a line break", header.name);
        require(header.value.find_first_of("\r\n") == std::string::npos,
                "no header value holds a line break", header.value);
    }
    auto body = response->read_body(kCap);
    if (body) require(body->size() <= kCap, "a body read whole is within its cap");
}

}  // namespace
}  // namespace quillora::base::http

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::base::http::read_answer(quillora::fuzz::text_of(data, size));
    return 0;
}
