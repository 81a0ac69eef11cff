/*
 * Fetches side files such as transcripts and chapters from local servers and decodes their bytes
 * into text. Ordinary answers and redirects come from sidecar_server, while ScriptedServer writes
 * raw responses where a test needs repeated headers or a length that does not fit the body. The
 * byte cap and the label given to fetch_sidecar reappear in its error texts. The charset it keeps
 * from the answer has the same meaning as the optional second argument of sidecar_text.
 */
#include "quillora/core/sidecar/sidecar.hpp"

#include <gtest/gtest.h>

#include "quillora/base/percent_encoding.hpp"
#include "quillora/base/testing/http_server.hpp"
#include "quillora/base/testing/scripted_server.hpp"
#include "quillora/feed/user_agent.hpp"
#include "support.hpp"

namespace quillora::core::sidecar {
namespace {

using base::testing::raw_response;
using testing::must;

// Caps are passed in bytes but reported in whole MiB, so the tests use multiples of this.
constexpr std::uint64_t kMiB = 1024 * 1024;

// /hop/N redirects (302) to hop/N-1 relative to its directory; /hop/0 answers the transcript.
// /to?location=X redirects to X.
base::testing::HttpServer sidecar_server() {
    return base::testing::HttpServer([](httplib::Server& s) {
        s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
            const int n = std::stoi(req.matches[1]);
            if (n == 0) {
                res.set_content("WEBVTT\n", "text/vtt");
                return;
            }
            res.status = 302;
            // From /hop/3 the header is just "2", which resolves to /hop/2. A client that accepted
            // only absolute addresses would fail on the first step.
            res.set_header("Location", std::to_string(n - 1));
        });
        s.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
            res.status = 301;
            // The parameter arrives already decoded once, so a target with its own query or
            // reserved characters has to be encoded by the test.
            res.set_header("Location", req.get_param_value("location"));
        });
        s.Get("/status", [](const httplib::Request& req, httplib::Response& res) {
            // No Location is ever set here, which makes s=302 a redirect that leads nowhere.
            res.status = std::stoi(req.get_param_value("s"));
        });
        s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
            // A chunked answer announces no length, so the cap can only take effect during
            // reading. The 17 pieces of 64 KiB make 1088 KiB, 64 KiB more than the 1 MiB cap.
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                const std::string piece(64 * 1024, 'x');
                for (int i = 0; i < 17; ++i)
                    sink.write(piece.data(), piece.size());
                sink.done();
                return true;
            });
        });
        s.Get("/exact", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(kMiB, 'x'), "text/plain");
        });
    });
}

std::string error_text(const base::Result<SidecarResponse>& result) {
    EXPECT_FALSE(result);
    // An unexpected success fails the test but still returns an empty string, because a successful
    // result has no error to read.
    return result ? std::string() : result.error().to_string();
}

TEST(SidecarFetch, ReturnsBodyFinalAddressAndBareType) {
    auto server = sidecar_server();
    // Ten redirects are the most that are followed, and /hop/11 is refused in the next test. The
    // blanks around the address must be dropped before the request.
    const auto fetched =
        must(fetch_sidecar("  " + server.url("/hop/10") + " ", kMiB, "transcript"));
    EXPECT_EQ(fetched.body, "WEBVTT\n");
    EXPECT_EQ(fetched.final_url, server.url("/hop/0"));
    EXPECT_EQ(fetched.content_type, "text/vtt");

    // A missing header gives no type at all, while a header with nothing before the semicolon
    // gives an empty one.
    struct Case {
        std::string type;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"Text/VTT; charset=UTF-8", "text/vtt"},
        {"none", std::nullopt},
        {";charset=utf-8", ""},
    };
    // The first Content-Type counts; the request carries the application's user agent.
    base::testing::ScriptedServer typed_server(
        [](const base::testing::RawRequest& request, base::testing::Connection& connection) {
            // The request path carries the header value to send back: the leading slash goes and
            // the rest is decoded.
            const std::string type = base::percent_decode(request.target.substr(1));
            std::vector<std::string> headers;
            if (type != "none") headers = {"Content-Type: " + type, "Content-Type: text/html"};
            // Echoing the user agent as the body lets the test see what the client sent.
            connection.send(raw_response(200, headers, request.header("user-agent").value_or("")));
        });
    for (const Case& c : cases) {
        const auto typed = must(fetch_sidecar(
            typed_server.url("/" + base::form_urlencode_component(c.type)), kMiB, "chapters"));
        EXPECT_EQ(typed.content_type, c.expected) << c.type;
        EXPECT_EQ(typed.body, feed::user_agent::app());
    }
}

TEST(SidecarFetch, RefusesBadAddressesRedirectsAndStatuses) {
    auto server = sidecar_server();
    const std::string to = server.url("/to?location=");
    struct Case {
        std::string url;
        std::string error;
    };
    // The nested case takes two redirects: the first decodes to /to?location=/status%3Fs%3D404,
    // the second to /status?s=404, and the final status is reported. A 304 counts as a failed
    // request, not as a redirect.
    const Case cases[] = {
        {"example.com/t.vtt", "enter a complete HTTP or HTTPS URL"},
        {server.url("/hop/11"), "transcript redirects more than 10 times"},
        {to + "ftp://example.com/t.vtt",
         "transcript redirect target is not http/https: only HTTP and HTTPS feed/media URLs are "
         "supported"},
        {to + base::form_urlencode_component("http://user:pw@127.0.0.1/t.vtt"),
         "transcript redirect target is not http/https: URLs with embedded credentials are not "
         "supported"},
        {server.url("/status?s=304"), "transcript request failed with HTTP status 304"},
        {to + base::form_urlencode_component("/to?location=/status%3Fs%3D404"),
         "transcript request failed with HTTP status 404"},
        {server.url("/status?s=302"), "redirect response has no Location header"},
        {server.url("/big"), ""},
        {"http://127.0.0.1:1/t.vtt", ""},
    };
    for (const Case& c : cases) {
        const std::string text = error_text(fetch_sidecar(c.url, kMiB, "transcript"));
        // The read and connection failures end in text from the transport, so only their prefix is
        // fixed. Their empty error field would match any text in the last branch, hence the
        // separate branches.
        if (c.url.ends_with("/big")) {
            EXPECT_TRUE(text.starts_with("read transcript (1 MiB maximum): ")) << text;
        } else if (c.url.ends_with(":1/t.vtt")) {
            EXPECT_TRUE(text.starts_with("download transcript: ")) << text;
        } else {
            EXPECT_TRUE(text.starts_with(c.error)) << c.url << "\n" << text;
        }
    }
}

TEST(SidecarFetch, AnnouncedLengthIsCheckedBeforeReading) {
    base::testing::ScriptedServer scripted(
        [](const base::testing::RawRequest& request, base::testing::Connection& connection) {
            const std::string length = request.target.substr(1);
            connection.send(raw_response(200, {"Content-Length: " + length}, "short"));
        });
    // 10485761 is 10 x 1024 x 1024 + 1. The body is only five bytes, so this error can come from
    // the header alone.
    EXPECT_EQ(error_text(fetch_sidecar(scripted.url("/10485761"), 10 * kMiB, "transcript")),
              "transcript exceeds 10 MiB");
    // Equal to the cap passes the check; the short body then fails while reading.
    EXPECT_TRUE(error_text(fetch_sidecar(scripted.url("/10485760"), 10 * kMiB, "transcript"))
                    .starts_with("read transcript (10 MiB maximum)"));
    base::testing::ScriptedServer garbled([](const base::testing::RawRequest&,
                                             base::testing::Connection& connection) {
        connection.send(raw_response(200, {"Content-Length: lots", "Content-Type: \x01"}, "ok"));
    });
    auto ignored = fetch_sidecar(garbled.url("/"), kMiB, "chapters");
    // Either outcome is accepted for the unreadable length; if the fetch succeeds, the control
    // character must not come through as a type.
    if (ignored) {
        EXPECT_EQ(ignored->content_type, std::nullopt);
    }

    auto server = sidecar_server();
    // The cap is inclusive: a body of exactly 1 MiB arrives whole.
    EXPECT_EQ(must(fetch_sidecar(server.url("/exact"), kMiB, "chapters")).body.size(), kMiB);
}

// A side file's bytes become text as the feed reader reads feeds: a byte-order mark decides and
// goes, then the answer's charset, then UTF-8, then windows-1252; what the encoding does not
// define becomes U+FFFD.
TEST(SidecarText, ReadsTheEncodingTheMarkOrTheAnswerNames) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        std::optional<std::string_view> charset;
        std::string text;
    };
    // Literals are split after some hex escapes because a following b or C would be read as
    // another hex digit, and the s suffix keeps zero bytes that would otherwise end the string.
    // Only one mark is removed, so a doubled one leaves the second in the text. FF FE 00 00 also
    // begins with the UTF-16 mark, so the longer mark has to win. In UTF-16 the pair D83C DF99
    // joins into U+1F399, while a lone D800 becomes U+FFFD.
    const Case cases[] = {
        {"\xEF\xBB\xBFWEBVTT", {}, "WEBVTT"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFx", {}, "\xEF\xBB\xBFx"},
        {"\xEF\xBB\xBF"
         "a\xFF"
         "b",
         "windows-1252",
         "a\uFFFD"
         "b"},
        {"", {}, ""},
        // Byte-order marks of UTF-16 and UTF-32, which win over the answer's charset.
        {"\xFF\xFE"
         "C\0\xE9\0\x3C\xD8\x99\xDF"s,
         {},
         "C\u00e9\U0001F399"},
        {"\xFE\xFF"
         "\0C\0\xE9"s,
         "ISO-8859-1", "C\u00e9"},
        {"\xFF\xFE\0\0"
         "C\0\0\0\x99\xF3\x01\0"s,
         {},
         "C\U0001F399"},
        {"\0\0\xFE\xFF"
         "\0\0\0C\0\0\0\xE9"s,
         "utf-8", "C\u00e9"},
        {"\xFF\xFE"
         "C\0\x00\xD8"
         "D\0"s,
         {},
         "C\uFFFD"
         "D"},
        // The answer's charset, named as the feed reader names encodings.
        {"Caf\xE9", "ISO-8859-1", "Caf\u00e9"},
        {"\xCF\xF0\xE8\xE2\xE5\xF2", "cp1251", "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"\x83\x89\x82\xFF", "Shift_JIS", "\u30e9\uFFFD\uFFFD"},
        {"C\0\xE9\0"s, "utf-16le", "C\u00e9"},
        {"\x1B$B?<Lk\x1B(B", "ISO-2022-JP", "\u6df1\u591c"},
        {"a\xFF"
         "b",
         "utf-8",
         "a\uFFFD"
         "b"},
        // Valid UTF-8 stays UTF-8 whatever the answer claims.
        {"Caf\xC3\xA9", "ISO-8859-1", "Caf\u00e9"},
        // Without a name, or under one not read here: UTF-8, else windows-1252.
        {"Caf\xC3\xA9", {}, "Caf\u00e9"},
        {"\x93"
         "Caf\xE9\x94",
         {},
         "\u201c"
         "Caf\u00e9\u201d"},
        {"a\xFF"
         "b",
         "x-no-such-encoding",
         "a\u00ff"
         "b"},
    };
    for (const Case& c : cases) {
        // The bytes are printed in escaped form, since many cases are not valid UTF-8.
        EXPECT_EQ(sidecar_text(c.bytes, c.charset), c.text)
            << ::testing::PrintToString(c.bytes) << " " << c.charset.value_or("(none)");
    }
}

TEST(SidecarFetch, KeepsTheCharsetOfTheAnswer) {
    base::testing::ScriptedServer typed(
        [](const base::testing::RawRequest& request, base::testing::Connection& connection) {
            connection.send(raw_response(
                200,
                {request.target == "/quoted" ? "Content-Type: Text/SRT; charset=\"Shift_JIS\""
                                             : "Content-Type: text/srt"},
                "x"));
        });
    const auto quoted = must(fetch_sidecar(typed.url("/quoted"), kMiB, "transcript"));
    // The type is lowercased, but the charset keeps its case and loses only its quotes.
    EXPECT_EQ(quoted.content_type, "text/srt");
    EXPECT_EQ(quoted.charset, "Shift_JIS");
    EXPECT_EQ(must(fetch_sidecar(typed.url("/plain"), kMiB, "transcript")).charset, std::nullopt);
}

}  // namespace
}  // namespace quillora::core::sidecar
