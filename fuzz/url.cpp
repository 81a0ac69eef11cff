// URLs, and the addresses made of them. A URL that parses serialises to a text that parses back
// to itself, also after a join, a new path or a cleared fragment. The input is a URL; after a
// line feed, a reference to join to it and a path to set follow, each on its own line.

#include "quillora/base/url.hpp"

#include "quillora/base/percent_encoding.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/identity.hpp"
#include "support.hpp"

using quillora::base::Url;
using quillora::fuzz::require;

namespace {

void require_round_trip(const Url& url, const char* what) {
    auto again = Url::parse(url.href());
    require(again.has_value(), what, url.href());
    require(again->href() == url.href(), what, again->href(), url.href());
}

// Cuts the text before the first line feed off `rest`.
std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = quillora::fuzz::text_of(data, size);
    std::string_view rest = input;
    const std::string_view first = next_line(rest);
    const std::string_view reference = next_line(rest);
    const std::string_view path = next_line(rest);

    auto url = Url::parse(first);
    if (url) {
        require_round_trip(*url, "a parsed URL reads back as itself");
        if (auto joined = url->join(reference)) {
            require_round_trip(*joined, "a joined URL reads back as itself");
        }
        Url with_path = *url;
        with_path.set_path(path);
        require_round_trip(with_path, "a URL with a new path reads back as itself");
        with_path.clear_fragment();
        require_round_trip(with_path, "a URL without its fragment reads back as itself");
        require(!with_path.fragment(), "a cleared fragment is gone");
    }

    // The whole input as one address, the way feeds and answers give them.
    if (auto address = quillora::feed::http_url(input)) {
        auto again = quillora::feed::http_url(*address);
        require(again.has_value(), "an http address reads again", *address);
        require(*again == *address, "an http address is its own address", *again, *address);
    }
    if (auto normalized = quillora::feed::identity::normalize_feed_url(input)) {
        auto again = quillora::feed::identity::normalize_feed_url(*normalized);
        require(again.has_value(), "a normalised feed address normalises again", *normalized);
        require(*again == *normalized, "normalising a feed address twice changes nothing", *again,
                *normalized);
    }
    (void)quillora::base::percent_decode(input);
    (void)quillora::base::form_urldecode(input);
    return 0;
}
