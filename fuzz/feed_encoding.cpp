// A feed as the fetch hands it to the parser: the input's first line is the response's
// Content-Type, whose charset (when it names one) goes with the rest, the body, into the parser.
// A failure that concerns the encoding has its kind; a feed that reads has UTF-8 texts.

#include <string>

#include "quillora/base/unicode.hpp"
#include "quillora/feed/document.hpp"
#include "support.hpp"
#include "text_encoding.hpp"

namespace quillora::feed {
namespace {

using fuzz::require;

void parse(std::string_view input) {
    const std::size_t line_end = input.find('\n');
    const std::string_view content_type = input.substr(0, line_end);
    const std::string_view body =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    const auto charset = encoding::charset_of(content_type);
    const auto parsed = parse_feed_text(body, "https://feeds.example.com/feed.xml", charset);
    if (!parsed) {
        const std::string text = parsed.error().error.to_string();
        if (text.starts_with("feed must be UTF-8")) {
            require(parsed.error().encoding_refused, "a feed that is not UTF-8 says so", text);
        }
        return;
    }
    require(base::is_valid_utf8(parsed->document.title), "the title is UTF-8");
    for (const auto& episode : parsed->document.episodes)
        require(base::is_valid_utf8(episode.title), "episode titles are UTF-8");
}

}  // namespace
}  // namespace quillora::feed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::feed::parse(quillora::fuzz::text_of(data, size));
    return 0;
}
