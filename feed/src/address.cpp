#include "quillora/feed/address.hpp"

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"

namespace quillora::feed {

base::Result<base::Url> parse_http_url(std::string_view address) {
    auto parsed = base::Url::parse(base::trim_white_space(address));
    if (!parsed) return std::move(parsed).error().context("enter a complete HTTP or HTTPS URL");
    base::Url url = std::move(parsed).value();
    const std::string_view scheme = url.scheme();
    if ((scheme != "http" && scheme != "https") || url.host().empty()) {
        return base::Error("only HTTP and HTTPS feed/media URLs are supported");
    }
    if (!url.username().empty() || !url.password().empty()) {
        return base::Error("URLs with embedded credentials are not supported");
    }
    url.clear_fragment();
    return url;
}

base::Result<std::string> http_url(std::string_view address) {
    QUILLORA_TRY(base::Url url, parse_http_url(address));
    return url.href();
}

std::string bare_mime(std::string_view content_type) {
    const std::string_view type =
        base::trim_white_space(content_type.substr(0, content_type.find(';')));
    std::string bare(type);
    base::lower_ascii_in_place(bare);
    return bare;
}

}  // namespace quillora::feed
