// The feed parser: one pass over the XML events with a stack of open elements. Show fields are
// collected from the children of `channel` (RSS) or `feed` (Atom), episodes from `item` and
// `entry`. Unknown elements are ignored and several spellings of a field are accepted, while the
// XML itself is read strictly.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillora/base/ascii.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/url.hpp"
#include "quillora/feed/address.hpp"
#include "quillora/feed/document.hpp"
#include "quillora/feed/feed_values.hpp"
#include "quillora/feed/summary.hpp"
#include "quillora/feed/xml_reader.hpp"
#include "text_encoding.hpp"

namespace quillora::feed {

namespace {

using base::Error;
using base::Result;
using base::Status;

constexpr std::size_t kMaxDepth = 64;

enum class Namespace { Other, Itunes, Podcasting };

Namespace classify_namespace(std::string_view address) {
    // Apple's own early feeds wrote the address as ".../DTDs/Podcast-1.0.dtd"; every spelling is
    // in use.
    if (base::equals_ignoring_ascii_case(address, "http://www.itunes.com/dtds/podcast-1.0.dtd") ||
        base::equals_ignoring_ascii_case(address, "https://www.itunes.com/dtds/podcast-1.0.dtd")) {
        return Namespace::Itunes;
    }
    while (address.ends_with('/'))
        address.remove_suffix(1);
    if (address == "https://podcastindex.org/namespace/1.0" ||
        address == "https://github.com/Podcastindex-org/podcast-namespace/blob/main/docs/1.0.md") {
        return Namespace::Podcasting;
    }
    return Namespace::Other;
}

std::string_view trim(std::string_view text) {
    return base::trim_white_space(text);
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names) {
    for (auto candidate : names) {
        if (name == candidate) return true;
    }
    return false;
}

// Local names of item children whose text is a field of the episode.
bool is_episode_text_field(std::string_view local) {
    return is_one_of(local, {"id", "guid", "title", "description", "summary", "encoded", "content",
                             "pubDate", "published", "updated", "duration"});
}

// Local names of channel children whose text is a field of the show.
bool is_show_text_field(std::string_view local) {
    return is_one_of(local, {"title", "author", "summary", "creator", "subtitle", "language",
                             "description", "new-feed-url", "managingEditor", "logo", "icon"});
}

bool is_item_name(std::string_view name) {
    return name == "item" || name == "entry";
}
bool is_channel_name(std::string_view name) {
    return name == "channel" || name == "feed";
}

// Enclosure types that may be audio: none given, any audio type, or the generic binary type.
// Compared as written, so "Audio/MPEG" is refused.
bool is_playable_type(std::optional<std::string_view> type) {
    return !type || type->empty() || type->starts_with("audio/") ||
           *type == "application/octet-stream";
}

// One open element.
struct Frame {
    std::string name;  // qualified name as written
    std::size_t colon = std::string::npos;
    std::size_t base = 0;           // index into the parser's base addresses
    std::size_t first_binding = 0;  // prefix bindings this element declared start here
    std::size_t first_base = 0;     // base addresses this element declared start here
    std::string text;
    bool collects = false;

    std::string_view local() const {
        return colon == std::string::npos ? std::string_view(name)
                                          : std::string_view(name).substr(colon + 1);
    }
    std::string_view prefix() const {
        return colon == std::string::npos ? std::string_view()
                                          : std::string_view(name).substr(0, colon);
    }
    bool prefixed() const { return colon != std::string::npos; }
};

struct PrefixBinding {
    std::string prefix;
    Namespace ns;
};

class FeedParser {
  public:
    explicit FeedParser(base::Url document_url) { bases_.push_back(std::move(document_url)); }

    Result<ParsedFeed> run(std::string_view text);

  private:
    Status handle(const xml::Event& event);
    Status start_element(const xml::Event& event);
    Status end_element();
    Status text(std::string_view text);
    Result<ParsedFeed> finish();

    Status read_attributes(Frame& frame, const xml::Event& event);
    void start_item_child(const Frame& frame, const xml::Event& event);
    void apply_episode_field(const Frame& frame, std::string value);
    void apply_show_field(const Frame& frame, std::string value);
    void end_item();
    void offer_show_image(const Frame& frame, std::string_view value, int priority);

    Frame& top() { return frames_[depth_ - 1]; }
    const Frame* parent() const { return depth_ >= 2 ? &frames_[depth_ - 2] : nullptr; }
    // The local name of the enclosing element; empty for the root.
    std::string_view parent_name() const {
        const Frame* p = parent();
        return p ? p->local() : std::string_view();
    }
    // Whether an element with this local name and parent starts an item of this document.
    bool starts_item(std::string_view local, std::string_view parent) const {
        return atom_ ? local == "entry" && parent == "feed"
                     : local == "item" && parent == "channel";
    }
    Namespace namespace_of(std::string_view prefix) const;
    // `reference` resolved against the element's base and checked as an http(s) address.
    std::optional<std::string> usable_address(const Frame& frame, std::string_view reference) const;

    std::vector<base::Url> bases_;
    std::vector<PrefixBinding> bindings_;
    std::vector<Frame> frames_;  // frames_[0 .. depth_) are open; the rest keep their buffers
    std::size_t depth_ = 0;

    std::optional<FeedEpisode> current_;
    std::vector<FeedEpisode> episodes_;
    std::uint64_t skipped_ = 0;

    std::string title_;
    std::string description_;  // description or subtitle
    std::string summary_;      // summary, used when there is no description
    std::string author_;
    std::string new_feed_url_;
    std::string language_;
    std::optional<std::string> image_url_;
    int image_priority_ = 0;

    bool atom_ = false;
    bool root_seen_ = false;
    bool channel_seen_ = false;
};

Namespace FeedParser::namespace_of(std::string_view prefix) const {
    if (prefix.empty()) return Namespace::Other;  // a default namespace does not count
    for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
        if (binding->prefix == prefix) return binding->ns;
    }
    // Feeds that use these prefixes without declaring them mean the usual namespaces, as their
    // other elements (read by local name) already are taken to.
    if (prefix == "itunes") return Namespace::Itunes;
    if (prefix == "podcast") return Namespace::Podcasting;
    return Namespace::Other;
}

std::optional<std::string> FeedParser::usable_address(const Frame& frame,
                                                      std::string_view reference) const {
    // An absolute address written as the parser would give it back is itself, whatever the base.
    if (is_plain_http_url(reference)) return std::string(reference);
    auto resolved = bases_[frame.base].join(reference);
    if (!resolved) return std::nullopt;
    // What http_url would say of the resolved address's text, without parsing it a second time
    // (a feed holds thousands of addresses): http or https, a host, no credentials, no fragment.
    bool http = resolved->scheme() == "http" || resolved->scheme() == "https";
    if (!http || !resolved->has_host() || !resolved->username().empty() ||
        !resolved->password().empty()) {
        return std::nullopt;
    }
    resolved->clear_fragment();
    return resolved->href();
}

Result<ParsedFeed> FeedParser::run(std::string_view document) {
    // The reader hands the events over as expat reads them; the first failure of one stops it.
    std::optional<Error> failure;
    auto read = xml::read_events(document, [&](const xml::Event& event) {
        Status handled = handle(event);
        if (handled) return true;
        failure = std::move(handled).error();
        return false;
    });
    if (failure) return *std::move(failure);
    if (!read) {
        const xml::ReadError& error = read.error();
        switch (error.kind) {
            case xml::ReadErrorKind::UndefinedEntity:
                return Error("unsupported XML entity");
            case xml::ReadErrorKind::TextOutsideRoot:
                return Error("text outside feed root");
            case xml::ReadErrorKind::ElementAfterRoot:
                return Error("feed has multiple root elements");
            case xml::ReadErrorKind::BadCharacterReference:
            case xml::ReadErrorKind::DuplicateAttribute:
                return Error(error.message);
            case xml::ReadErrorKind::Syntax:
                return Error(error.message).context("invalid feed XML");
        }
    }
    return finish();
}

Status FeedParser::handle(const xml::Event& event) {
    switch (event.kind) {
        case xml::EventKind::StartElement:
            return start_element(event);
        case xml::EventKind::EndElement:
            return end_element();
        case xml::EventKind::Text:
            return text(event.text);
        case xml::EventKind::DocumentType:
            // One without an internal subset declares nothing and is skipped by the reader.
            if (event.internal_subset) return Error("DTD declarations are not supported");
            return {};
        case xml::EventKind::EndOfInput:
            return {};
    }
    return {};
}

Status FeedParser::text(std::string_view text) {
    if (depth_ == 0) {
        if (!trim(text).empty()) return Error("text outside feed root");
        return {};
    }
    if (top().collects) top().text.append(text);
    return {};
}

Status FeedParser::start_element(const xml::Event& event) {
    std::string_view name = event.name;
    auto colon = name.find(':');
    std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (depth_ == 0) {
        if (root_seen_) return Error("feed has multiple root elements");
        if (local == "feed") {
            atom_ = true;
        } else if (local != "rss") {
            return Error("expected an RSS or Atom podcast feed");
        }
        root_seen_ = true;
    }
    if (depth_ == kMaxDepth) return Error("feed XML nesting exceeds limit");

    if (frames_.size() == depth_) frames_.emplace_back();
    Frame& frame = frames_[depth_];
    frame.name.assign(name);
    frame.colon = colon;
    frame.base = depth_ == 0 ? 0 : frames_[depth_ - 1].base;
    frame.first_binding = bindings_.size();
    frame.first_base = bases_.size();
    frame.text.clear();
    frame.collects = false;
    ++depth_;
    QUILLORA_CHECK(read_attributes(frame, event));

    const Frame* up = parent();
    std::string_view up_name = parent_name();
    if (starts_item(local, up_name)) current_.emplace();
    if (!atom_ && local == "channel" && depth_ == 2) channel_seen_ = true;

    if (local == "image" && namespace_of(frame.prefix()) == Namespace::Itunes) {
        if (auto href = event.attribute("href")) {
            if (auto address = usable_address(frame, trim(*href))) {
                if (current_ && is_item_name(up_name)) {
                    current_->image_url = std::move(*address);
                } else if (is_channel_name(up_name)) {
                    image_url_ = std::move(*address);
                    image_priority_ = 3;
                }
            }
        }
    }
    if (current_ && is_item_name(up_name)) start_item_child(frame, event);

    if (is_item_name(up_name)) {
        // A Media RSS `media:content url="..."` names a media file; it is not the notes.
        bool media_reference = local == "content" && event.attribute("url");
        frame.collects = is_episode_text_field(local) && !media_reference;
    } else if (is_channel_name(up_name)) {
        frame.collects = is_show_text_field(local);
    } else if (local == "url" && up_name == "image") {
        frame.collects = true;
    } else {
        frame.collects = up && up->collects;
    }
    return {};
}

Status FeedParser::read_attributes(Frame& frame, const xml::Event& event) {
    for (const auto& attribute : event.attributes) {
        if (attribute.name.starts_with("xmlns:")) {
            bindings_.push_back(
                {std::string(attribute.name.substr(6)), classify_namespace(attribute.value)});
        } else if (attribute.name == "xml:base") {
            QUILLORA_TRY(base::Url base, bases_[frame.base].join(attribute.value));
            frame.base = bases_.size();
            bases_.push_back(std::move(base));
        }
    }
    return {};
}

// Enclosures, transcripts and chapters: attributes of the current item's direct children.
void FeedParser::start_item_child(const Frame& frame, const xml::Event& event) {
    std::string_view local = frame.local();
    FeedEpisode& episode = *current_;
    bool enclosure = (!atom_ && local == "enclosure") ||
                     (atom_ && local == "link" && event.attribute("rel") == "enclosure");
    if (enclosure) {
        auto type = event.attribute("type");
        if (!is_playable_type(type) || !episode.enclosure_url.empty()) return;
        auto reference = event.attribute(atom_ ? "href" : "url");
        if (!reference) return;
        auto address = usable_address(frame, *reference);
        if (!address) return;
        episode.enclosure_url = std::move(*address);
        episode.enclosure_type.reset();
        if (type && !type->empty()) episode.enclosure_type = bare_mime(*type);
        return;
    }
    Namespace ns = namespace_of(frame.prefix());
    if (ns != Namespace::Podcasting) return;
    if (local == "transcript" && episode.transcripts.size() < kMaxTranscriptsPerEpisode) {
        auto reference = event.attribute("url");
        if (!reference) return;
        auto address = usable_address(frame, trim(*reference));
        if (!address) return;
        for (const auto& known : episode.transcripts) {
            if (known.url == *address) return;
        }
        auto optional_text = [&](std::string_view name) -> std::optional<std::string> {
            auto value = event.attribute(name);
            if (!value || trim(*value).empty()) return std::nullopt;
            return std::string(trim(*value));
        };
        episode.transcripts.push_back(
            FeedTranscript{std::move(*address), bare_mime(event.attribute("type").value_or("")),
                           optional_text("language"), optional_text("rel")});
    } else if (local == "chapters" && !episode.chapters_url) {
        std::string type = bare_mime(event.attribute("type").value_or(""));
        if (!type.empty() && type.find("json") == std::string::npos) return;
        auto reference = event.attribute("url");
        if (!reference) return;
        episode.chapters_url = usable_address(frame, trim(*reference));
    }
}

Status FeedParser::end_element() {
    if (depth_ == 0) return Error("unbalanced XML");
    Frame& frame = top();
    const Frame* up = parent();
    // The element's value is its text trimmed. The untrimmed text still goes to a collecting
    // parent; otherwise the buffer itself becomes the value, saving a copy of large notes.
    std::string value;
    if (up && up->collects) {
        value = trim(frame.text);
    } else if (!frame.text.empty()) {
        std::string_view trimmed = trim(frame.text);
        auto begin = static_cast<std::size_t>(trimmed.data() - frame.text.data());
        frame.text.resize(begin + trimmed.size());
        frame.text.erase(0, begin);
        value = std::move(frame.text);
        frame.text.clear();
    }
    std::string_view up_name = parent_name();
    std::string_view local = frame.local();

    if (current_ && starts_item(local, up_name)) {
        end_item();
    } else if (current_ && is_item_name(up_name)) {
        if (frame.collects) apply_episode_field(frame, std::move(value));
    } else if (!current_ && is_channel_name(up_name) &&
               is_one_of(local, {"title", "description", "subtitle", "summary", "author", "creator",
                                 "managingEditor", "new-feed-url", "language"})) {
        apply_show_field(frame, std::move(value));
    } else if (atom_ && up_name == "feed" && (local == "logo" || local == "icon")) {
        offer_show_image(frame, value, local == "logo" ? 2 : 1);
    } else if (!atom_ && local == "url" && depth_ == 4 && frames_[1].local() == "channel" &&
               frames_[2].local() == "image") {
        offer_show_image(frame, value, 1);
    }

    --depth_;
    bindings_.resize(frame.first_binding);
    bases_.erase(bases_.begin() + static_cast<std::ptrdiff_t>(frame.first_base), bases_.end());
    if (depth_ > 0 && top().collects) top().text.append(frame.text);
    return {};
}

void FeedParser::apply_episode_field(const Frame& frame, std::string value) {
    FeedEpisode& episode = *current_;
    std::string_view local = frame.local();
    if (local == "guid" || local == "id") {
        episode.publisher_id = std::move(value);
    } else if (local == "title") {
        if (atom_ || !frame.prefixed() || episode.title.empty()) episode.title = std::move(value);
    } else if (local == "encoded" || local == "content") {
        episode.show_notes = std::move(value);
    } else if (local == "description" || local == "summary") {
        if (episode.show_notes.empty()) episode.show_notes = std::move(value);
    } else if (local == "pubDate") {
        episode.published_at = parse_rfc2822_date(value);
    } else if (local == "published") {
        episode.published_at = parse_rfc3339_date(value);
    } else if (local == "updated") {
        if (!episode.published_at) episode.published_at = parse_rfc3339_date(value);
    } else if (local == "duration") {
        episode.duration_ms = parse_duration_ms(value);
    }
}

void FeedParser::apply_show_field(const Frame& frame, std::string value) {
    std::string_view local = frame.local();
    auto fill = [&](std::string& field) {
        if (field.empty()) field = std::move(value);
    };
    if (local == "title") {
        if (atom_ || !frame.prefixed() || title_.empty()) title_ = std::move(value);
    } else if (local == "description" || local == "subtitle") {
        fill(description_);
    } else if (local == "summary") {
        fill(summary_);
    } else if (local == "author" || local == "creator" || local == "managingEditor") {
        fill(author_);
    } else if (local == "new-feed-url") {
        fill(new_feed_url_);
    } else if (local == "language") {
        fill(language_);
    }
}

void FeedParser::end_item() {
    FeedEpisode episode = std::move(*current_);
    current_.reset();
    if (episode.publisher_id.empty()) episode.publisher_id = episode.enclosure_url;
    if (episode.title.empty() || episode.enclosure_url.empty()) {
        ++skipped_;
        return;
    }
    episodes_.push_back(std::move(episode));
}

// Show images compete by priority: the iTunes image (3), the Atom logo (2), the Atom icon and the
// RSS image (1). An offer of at least the current priority replaces the address.
void FeedParser::offer_show_image(const Frame& frame, std::string_view value, int priority) {
    if (priority < image_priority_) return;
    auto address = usable_address(frame, value);
    if (!address) return;
    image_url_ = std::move(*address);
    image_priority_ = priority;
}

Result<ParsedFeed> FeedParser::finish() {
    if (depth_ != 0 || !root_seen_ || !(atom_ || channel_seen_) || title_.empty()) {
        return Error("feed is incomplete or has no title");
    }
    if (episodes_.empty()) {
        return Error::format("feed contains no playable audio episodes ({} items skipped)",
                             skipped_);
    }
    std::string language(trim(language_));
    if (!language.empty()) {
        for (auto& episode : episodes_)
            episode.show_language = language;
    }
    ParsedFeed parsed;
    FeedDocument& document = parsed.document;
    document.title = std::move(title_);
    document.description =
        std::string(trim(summary::plain_text(description_.empty() ? summary_ : description_)));
    base::for_each_word(author_, [&](std::string_view word) {
        if (!document.author.empty()) document.author += ' ';
        document.author += word;
    });
    document.episodes = std::move(episodes_);
    document.image_url = std::move(image_url_);
    document.skipped = skipped_;
    if (!new_feed_url_.empty()) parsed.new_feed_url = std::move(new_feed_url_);
    return parsed;
}

// Whether the document is an HTML page: its first markup, after white space, byte-order marks,
// comments and processing instructions, is an `html` element, or an HTML document type that no
// `rss` or `feed` root follows (feeds with a stray XHTML document type exist). Names in any case:
// HTML pages are rarely XML, so the XML reader would only say what is malformed.
bool is_web_page(std::string_view text) {
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    // `text` without what may come before the first element or document type.
    auto skip_prolog = [&](std::string_view rest) {
        while (!rest.empty()) {
            std::size_t skip = 0;
            if (is_space(rest.front())) {
                skip = 1;
            } else if (rest.starts_with("\xEF\xBB\xBF")) {
                skip = 3;
            } else if (rest.starts_with("<!--")) {
                skip = rest.find("-->", 4);
                if (skip != std::string_view::npos) skip += 3;
            } else if (rest.starts_with("<?")) {
                skip = rest.find("?>", 2);
                if (skip != std::string_view::npos) skip += 2;
            } else {
                break;
            }
            if (skip == std::string_view::npos) return std::string_view();
            rest.remove_prefix(skip);
        }
        return rest;
    };
    auto starts_with_name = [&](std::string_view rest, std::string_view markup) {
        return rest.size() > markup.size() &&
               base::equals_ignoring_ascii_case(rest.substr(0, markup.size()), markup) &&
               (rest[markup.size()] == '>' || rest[markup.size()] == '/' ||
                is_space(rest[markup.size()]));
    };
    text = skip_prolog(text);
    if (starts_with_name(text, "<html")) return true;
    if (!starts_with_name(text, "<!doctype html")) return false;
    auto end = text.find('>');
    if (end == std::string_view::npos) return true;
    std::string_view root = skip_prolog(text.substr(end + 1));
    if (!root.starts_with('<')) return true;
    root.remove_prefix(1);
    std::size_t name_end = 0;
    while (name_end < root.size() && !is_space(root[name_end]) && root[name_end] != '>' &&
           root[name_end] != '/')
        ++name_end;
    std::string_view name = root.substr(0, name_end);
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    return name != "rss" && name != "feed";
}

}  // namespace

Result<ParsedFeed, DocumentFailure> parse_feed_text(std::string_view text,
                                                    std::string_view document_url,
                                                    std::optional<std::string_view> charset) {
    const auto not_a_feed = [](Error error) { return DocumentFailure{false, std::move(error)}; };
    if (text.size() > kMaxFeedBytes) return not_a_feed(Error("feed exceeds 10 MiB"));
    auto base = base::Url::parse(document_url);
    if (!base) return not_a_feed(std::move(base).error());
    if (is_web_page(text)) {
        return not_a_feed(Error("expected an RSS or Atom podcast feed")
                              .context("the address is a web page, not a podcast feed"));
    }
    std::string converted;
    auto utf8 = encoding::to_utf8(text, charset, converted);
    if (!utf8) return DocumentFailure{true, std::move(utf8).error()};
    auto parsed = FeedParser(std::move(*base)).run(*utf8);
    if (!parsed) return not_a_feed(std::move(parsed).error());
    return std::move(*parsed);
}

Result<ParsedFeed> parse_document(std::string_view text, std::string_view document_url,
                                  std::optional<std::string_view> charset) {
    auto parsed = parse_feed_text(text, document_url, charset);
    if (!parsed) return std::move(parsed).error().error;
    return std::move(*parsed);
}

}  // namespace quillora::feed
