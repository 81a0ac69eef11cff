// Feed documents, with the charset of the HTTP answer chosen by the input's length, and the
// preview made of what they give.

#include <array>
#include <optional>
#include <string_view>

#include "quillora/feed/document.hpp"
#include "quillora/feed/preview.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static constexpr std::array<std::optional<std::string_view>, 6> charsets = {
        std::nullopt, std::nullopt, "utf-8", "iso-8859-1", "windows-1252", "utf-16"};
    const auto charset = charsets[size % charsets.size()];
    auto parsed = quillora::feed::parse_document(quillora::fuzz::text_of(data, size),
                                                 "https://example.com/shows/feed.xml", charset);
    if (parsed) (void)quillora::feed::FeedPreview::from_feed(parsed->document);
    return 0;
}
