// The OPML reader. Expat checks the XML (and expands the predefined entities and character
// references in attribute values); the handlers below keep the stack of open elements and take
// the feed outlines out of the body.

#include <expat.h>
#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "quillora/base/ascii.hpp"
#include "quillora/base/percent_encoding.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/opml/opml.hpp"
#include "quillora/feed/address.hpp"
#include "titles.hpp"

namespace quillora::core::opml {

namespace {

using base::Error;
using base::Result;

constexpr std::size_t max_open_elements = 64;

// What follows the first ":" of an element name, or the whole name.
std::string_view local_part(std::string_view name) {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::string readable_title(std::string title) {
    if (title.find('%') == std::string::npos) return title;
    for (std::size_t at = title.find('%'); at != std::string::npos; at = title.find('%', at + 1)) {
        if (at + 2 >= title.size() || base::hex_digit_value(title[at + 1]) < 0 ||
            base::hex_digit_value(title[at + 2]) < 0) {
            return title;
        }
    }
    const std::string decoded = base::percent_decode(title);
    if (!base::is_valid_utf8(decoded)) return title;
    for (const char c : decoded) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return title;
    }
    const std::string_view trimmed = base::trim_white_space(decoded);
    return trimmed.empty() ? title : std::string(trimmed);
}

namespace {

// The attributes of one start tag as expat hands them over: name, value, name, value, ..., null.
class Attributes {
  public:
    explicit Attributes(const XML_Char** pairs) : pairs_(pairs) {}

    // The value of the first attribute whose name matches, ignoring ASCII case.
    std::optional<std::string_view> get(std::string_view name) const {
        for (const XML_Char** pair = pairs_; *pair; pair += 2) {
            if (base::equals_ignoring_ascii_case(pair[0], name)) return std::string_view(pair[1]);
        }
        return std::nullopt;
    }

    // The trimmed value when it is not empty after trimming.
    std::optional<std::string> non_blank(std::string_view name) const {
        const auto value = get(name);
        if (!value) return std::nullopt;
        const std::string_view trimmed = base::trim_white_space(*value);
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }

    // The outline's "title", else its "text", readable; none when both are blank.
    std::optional<std::string> title() const {
        auto title = non_blank("title");
        if (!title) title = non_blank("text");
        if (!title) return std::nullopt;
        return readable_title(std::move(*title));
    }

  private:
    const XML_Char** pairs_;
};

struct OpenElement {
    std::string name;                  // local part
    std::optional<std::string> label;  // a folder outline's name
};

class Reader {
  public:
    explicit Reader(std::string_view text) : text_(text) {
        // Naming the encoding makes expat read the text as the UTF-8 it is, whatever the XML
        // declaration claims.
        parser_ = XML_ParserCreate("UTF-8");
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
        XML_SetStartDoctypeDeclHandler(parser_, &Reader::on_doctype);
        XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    }
    ~Reader() { XML_ParserFree(parser_); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Result<OpmlDocument> read() {
        // The text is not marked final: a document cut off before its end tags is incomplete
        // (judged below), not an XML error.
        const auto status =
            XML_Parse(parser_, text_.data(), static_cast<int>(text_.size()), XML_FALSE);
        if (failure_) return *failure_;
        if (status == XML_STATUS_ERROR && !root_closed_) return xml_error();
        if (!root_seen_ || !body_seen_ || !open_.empty()) {
            return Error("OPML document is incomplete");
        }
        if (document_.feeds.empty()) {
            return Error::format("OPML contains no importable podcast feeds ({} outlines skipped)",
                                 document_.skipped);
        }
        return std::move(document_);
    }

  private:
    // Expat may still report an event or two after being stopped; they are not read.
    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* reader = static_cast<Reader*>(data);
        if (!reader->stopped()) reader->start(local_part(name), Attributes(attributes));
    }
    static void on_end(void* data, const XML_Char*) {
        auto* reader = static_cast<Reader*>(data);
        if (!reader->stopped()) reader->end();
    }
    static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Reader*>(data)->fail(Error("DTD declarations are not supported"));
    }

    bool stopped() const { return failure_ || root_closed_; }

    void start(std::string_view name, const Attributes& attributes) {
        const bool empty_element = is_empty_element_tag();
        if (open_.empty()) {
            if (name != "opml") {
                return fail(Error("expected an OPML document, not a feed or HTML page"));
            }
            root_seen_ = true;
        } else if (name == "body" && open_.back().name == "opml") {
            body_seen_ = true;
        }
        std::optional<std::string> label;
        if (name == "outline" && inside_body()) label = read_outline(attributes);

        if (empty_element) {
            // Expat reports an empty-element tag as a start and an end; it opens nothing.
            skip_next_end_ = true;
            return;
        }
        if (open_.size() >= max_open_elements) return fail(Error("OPML nesting exceeds limit"));
        open_.push_back(OpenElement{std::string(name), std::move(label)});
    }

    void end() {
        if (skip_next_end_) {
            skip_next_end_ = false;
            return;
        }
        if (open_.empty()) return fail(Error("unbalanced OPML XML"));
        open_.pop_back();
        if (open_.empty()) {
            // The document ends with its root: whatever follows it is not read.
            root_closed_ = true;
            XML_StopParser(parser_, XML_FALSE);
        }
    }

    // A folder outline gives its label; a feed outline is added to the document (or counted).
    std::optional<std::string> read_outline(const Attributes& attributes) {
        const auto xml_url = attributes.get("xmlUrl");
        if (!xml_url) return attributes.title();
        auto feed_url = feed::http_url(*xml_url);
        if (!feed_url) {
            ++document_.skipped;
            return std::nullopt;
        }
        if (!feed_urls_.insert(*feed_url).second) {
            ++document_.skipped;
            ++document_.duplicates;
            return std::nullopt;
        }
        OpmlFeed feed;
        feed.title = attributes.title().value_or(*feed_url);
        if (const auto html_url = attributes.non_blank("htmlUrl")) {
            if (auto site_url = feed::http_url(*html_url)) feed.site_url = std::move(*site_url);
        }
        feed.group = innermost_label();
        feed.feed_url = std::move(*feed_url);
        document_.feeds.push_back(std::move(feed));
        return std::nullopt;
    }

    bool inside_body() const {
        for (const auto& element : open_) {
            if (element.name == "body") return true;
        }
        return false;
    }

    std::optional<std::string> innermost_label() const {
        for (auto element = open_.rbegin(); element != open_.rend(); ++element) {
            if (element->label) return element->label;
        }
        return std::nullopt;
    }

    // Whether the start tag being reported ends with "/>". Expat tells where the tag lies in the
    // text it was given, which is `text_` itself.
    bool is_empty_element_tag() const {
        const auto offset = XML_GetCurrentByteIndex(parser_);
        const int length = XML_GetCurrentByteCount(parser_);
        if (offset < 0 || length < 2) return false;
        const auto end = static_cast<std::size_t>(offset) + static_cast<std::size_t>(length);
        return end <= text_.size() && text_.substr(end - 2, 2) == "/>";
    }

    void fail(Error error) {
        if (!failure_) failure_ = std::move(error);
        XML_StopParser(parser_, XML_FALSE);
    }

    Error xml_error() const {
        const XML_Error code = XML_GetErrorCode(parser_);
        return Error::format("{} at line {}, column {}", XML_ErrorString(code),
                             XML_GetCurrentLineNumber(parser_),
                             XML_GetCurrentColumnNumber(parser_) + 1)
            .context("invalid OPML XML");
    }

    std::string_view text_;
    XML_Parser parser_ = nullptr;
    std::vector<OpenElement> open_;
    bool root_seen_ = false;
    bool body_seen_ = false;
    bool root_closed_ = false;
    bool skip_next_end_ = false;
    std::optional<Error> failure_;
    OpmlDocument document_;
    std::unordered_set<std::string> feed_urls_;
};

}  // namespace

Result<OpmlDocument> parse(std::string_view text) {
    if (text.size() > max_document_bytes) {
        return Error::format("OPML file exceeds {}", max_document_size);
    }
    return Reader(text).read();
}

}  // namespace quillora::core::opml
