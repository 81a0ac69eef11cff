// The Podcasting 2.0 JSON chapters file, the stored chapter lists, and chapter positions.

#include <algorithm>
#include <array>

#include "json/value.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/base/url.hpp"
#include "quillora/core/chapters/lists.hpp"
#include "quillora/feed/address.hpp"

namespace quillora::core::chapters {
namespace {

using json::Json;

// The stored names of the sources. source_text writes from this table and stored_chapter reads
// with it, which keeps the two in agreement.
constexpr std::array<std::pair<std::string_view, ChapterSource>, 3> kSources = {{
    {"feed", ChapterSource::Feed},
    {"file", ChapterSource::File},
    {"notes", ChapterSource::Notes},
}};

// A link of a chapter: trimmed, resolved against the file's address, and kept only as an
// http or https address.
std::optional<std::string> chapter_link(const Json* value, const std::optional<base::Url>& base) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view text = base::trim_white_space(value->get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    // With the file's address a link may be relative; without it the text must parse by itself.
    auto resolved = base ? base->join(text) : base::Url::parse(text);
    if (!resolved) return std::nullopt;
    auto checked = feed::http_url(resolved->href());
    if (!checked) return std::nullopt;
    return std::move(checked).value();
}

// Gives nullopt for an element that has no place in the list: not an object, excluded by "toc", or
// without a usable "startTime". A bad title or link only leaves that field empty, so the chapter
// is not lost over it.
std::optional<Chapter> file_chapter(const Json& element, const std::optional<base::Url>& base) {
    if (!element.is_object()) return std::nullopt;
    const Json* toc = json::member(element, "toc");
    // Only the boolean false excludes a chapter. A missing "toc" or one of another type, such as
    // the text "false", keeps it.
    if (toc != nullptr && toc->is_boolean() && !toc->get<bool>()) return std::nullopt;
    const Json* start = json::member(element, "startTime");
    if (start == nullptr) return std::nullopt;
    const auto seconds = json::number_or_numeric_text(*start);
    if (!seconds) return std::nullopt;
    const auto start_ms = json::seconds_to_ms(*seconds);
    if (!start_ms) return std::nullopt;
    Chapter chapter;
    chapter.start_ms = *start_ms;
    const Json* title = json::member(element, "title");
    if (title != nullptr && title->is_string()) {
        chapter.title = base::trim_white_space(title->get_ref<const std::string&>());
    }
    chapter.url = chapter_link(json::member(element, "url"), base);
    chapter.image_url = chapter_link(json::member(element, "img"), base);
    // Chapters from this file count as Feed, the source whose rows store_chapter_link deletes when
    // the episode's chapters address changes.
    chapter.source = ChapterSource::Feed;
    return chapter;
}

// Sorted by start (equal starts in their order), without negative starts, at most 2000.
void normalise(std::vector<Chapter>& chapters) {
    // Negative starts go before the cut, so they use up none of the allowed places.
    std::erase_if(chapters, [](const Chapter& chapter) { return chapter.start_ms < 0; });
    std::stable_sort(chapters.begin(), chapters.end(),
                     [](const Chapter& a, const Chapter& b) { return a.start_ms < b.start_ms; });
    // Cutting after the sort keeps the earliest chapters.
    if (chapters.size() > kMaxChapters) chapters.resize(kMaxChapters);
}

// A missing key and null both mean no link, while another type is an error. The text is taken as
// stored, without the trimming and address check of chapter_link.
base::Result<std::optional<std::string>> stored_link(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return base::Error::format("invalid type for `{}`", key);
    return std::optional<std::string>(value->get<std::string>());
}

// Reads one entry as chapters_to_json writes it. Unlike file_chapter, which skips what it cannot
// use, a single bad field here makes chapters_from_json fail as a whole.
base::Result<Chapter> stored_chapter(const Json& object) {
    if (!object.is_object()) return base::Error("invalid type: expected struct Chapter");
    // Checked up front because the code below dereferences the results of member for these three
    // keys without a test.
    for (std::string_view key : {"start_ms", "title", "source"}) {
        if (json::member(object, key) == nullptr) {
            return base::Error::format("missing field `{}`", key);
        }
    }
    Chapter chapter;
    const Json& start = *json::member(object, "start_ms");
    // Whole numbers can be held as unsigned, and 9223372036854775808 would turn negative when read
    // as a signed value. A number written as 1000.0 is a float and is refused as well.
    if (!start.is_number_integer() ||
        (start.is_number_unsigned() && start.get<std::uint64_t>() > INT64_MAX)) {
        return base::Error("invalid type for `start_ms`, expected i64");
    }
    chapter.start_ms = start.get<std::int64_t>();
    const Json& title = *json::member(object, "title");
    if (!title.is_string()) return base::Error("invalid type for `title`, expected a string");
    chapter.title = title.get<std::string>();
    QUILLORA_TRY(chapter.url, stored_link(object, "url"));
    QUILLORA_TRY(chapter.image_url, stored_link(object, "image_url"));
    const Json& source = *json::member(object, "source");
    const auto found = std::find_if(kSources.begin(), kSources.end(), [&](const auto& entry) {
        // A source that is not a string matches no entry, so the error below reports its JSON text
        // instead.
        return source.is_string() && entry.first == source.get_ref<const std::string&>();
    });
    if (found == kSources.end()) {
        return base::Error::format("unknown variant `{}`, expected one of `feed`, `file`, `notes`",
                                   source.is_string() ? source.get<std::string>() : source.dump());
    }
    chapter.source = found->second;
    return chapter;
}

}  // namespace

std::string_view source_text(ChapterSource source) {
    for (const auto& [text, value] : kSources) {
        if (value == source) return text;
    }
    return "feed";
}

// Unusable elements are skipped one by one, but invalid JSON, a missing list or the old draft
// format fails the whole file. An empty list is a valid result.
base::Result<std::vector<Chapter>> parse_chapters_json(std::string_view text,
                                                       std::string_view file_url) {
    auto value = base::json::parse_json(text);
    if (!value) return std::move(value).error().context("chapters file is not valid JSON");
    const Json* list = json::member(*value, "chapters");
    if (list == nullptr || !list->is_array()) {
        return base::Error("chapters file has no chapters list");
    }
    std::optional<base::Url> base;
    // An address that does not parse is no error: `base` stays empty and the chapters are still
    // read.
    if (auto parsed = base::Url::parse(file_url)) base = std::move(parsed).value();
    std::vector<Chapter> chapters;
    bool start_times = false;
    bool marker_times = false;
    for (const Json& element : *list) {
        if (auto chapter = file_chapter(element, base)) chapters.push_back(std::move(*chapter));
        if (element.is_object()) {
            // Looks at the raw element even if file_chapter rejected it, so a file whose
            // "startTime" values are merely unusable is not taken for the old draft.
            start_times = start_times || json::member(element, "startTime") != nullptr;
            marker_times = marker_times || json::member(element, "marker") != nullptr;
        }
    }
    // The first draft of the format timed chapters with "marker": such a file has chapters, just
    // none this reader can place, which an empty list would hide.
    if (marker_times && !start_times) {
        return base::Error(
            "chapters file is in the old draft format (\"marker\" times, no \"startTime\")");
    }
    normalise(chapters);
    return chapters;
}

// Needs the chapters sorted by start, as normalise leaves them, because it searches by halving.
ChapterPosition chapter_position(const std::vector<Chapter>& chapters, std::int64_t position_ms) {
    const auto after = std::upper_bound(
        chapters.begin(), chapters.end(), position_ms,
        [](std::int64_t position, const Chapter& chapter) { return position < chapter.start_ms; });
    // The number of chapters that start at or before the position. With starts 0, 60000 and
    // 120000, position 60000 gives 2: current is 1, previous_start 0 and next_start 120000. Before
    // the first chapter it is 0 and only next_start is set.
    const auto i = static_cast<std::size_t>(after - chapters.begin());
    ChapterPosition result;
    if (i > 0) result.current = i - 1;
    if (i >= 2) result.previous_start = chapters[i - 2].start_ms;
    if (i < chapters.size()) result.next_start = chapters[i].start_ms;
    return result;
}

// Uses the ordered JSON type so that the keys keep the order in which they are set here. A missing
// link is written as null, which stored_link reads back as none.
std::string chapters_to_json(const std::vector<Chapter>& chapters) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Chapter& chapter : chapters) {
        nlohmann::ordered_json object;
        object["start_ms"] = chapter.start_ms;
        object["title"] = chapter.title;
        object["url"] = chapter.url ? nlohmann::ordered_json(*chapter.url) : nullptr;
        object["image_url"] =
            chapter.image_url ? nlohmann::ordered_json(*chapter.image_url) : nullptr;
        object["source"] = source_text(chapter.source);
        list.push_back(std::move(object));
    }
    // Compact output with non-ASCII text left unescaped. The replace handler turns invalid UTF-8
    // into U+FFFD, where the default one would throw.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Refuses duplicate keys, and returns either the complete list or an error. Nothing is sorted or
// cut again, so the chapters keep their stored order.
base::Result<std::vector<Chapter>> chapters_from_json(std::string_view text) {
    QUILLORA_TRY(Json list, base::json::parse_json(text, base::json::DuplicateKeys::Refused));
    if (!list.is_array()) return base::Error("invalid type: expected a sequence");
    std::vector<Chapter> chapters;
    chapters.reserve(list.size());
    for (const Json& object : list) {
        QUILLORA_TRY(Chapter chapter, stored_chapter(object));
        chapters.push_back(std::move(chapter));
    }
    return chapters;
}

}  // namespace quillora::core::chapters
