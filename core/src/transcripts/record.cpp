/*
 * Turns a transcript into JSON text and back, the form in which it is cached. Writing builds
 * ordered objects, so the keys come out in the order they are set. Reading checks presence and
 * type before it takes a value, and the first mismatch returns an error instead of a half-filled
 * transcript. Both directions spell out the same keys, so a change to one needs the other, and
 * text stored earlier must still be readable.
 */
#include "quillora/core/transcripts/record.hpp"

#include "json/value.hpp"

namespace quillora::core::transcripts {
namespace {

using json::Json;
using OrderedJson = nlohmann::ordered_json;

// An absent value is written as null and not left out; the readers treat the two alike.
template <typename T>
OrderedJson optional_value(const std::optional<T>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The body becomes an object with a single key that names its kind, which is what read_body
// expects.
OrderedJson body_json(const TranscriptBody& body) {
    OrderedJson object = OrderedJson::object();
    if (const std::string* text = body.text()) {
        object["Text"] = *text;
        return object;
    }
    // The reference points into the object. An ordered_json object keeps its members in a vector,
    // so adding another key while the list is filled could leave it dangling.
    OrderedJson& list = object["Segments"] = OrderedJson::array();
    // Reached only when text() gave null; the segments are then dereferenced without a check.
    for (const Segment& segment : *body.segments()) {
        OrderedJson item = OrderedJson::object();
        item["start_ms"] = segment.start_ms;
        item["end_ms"] = optional_value(segment.end_ms);
        item["speaker"] = optional_value(segment.speaker);
        item["text"] = segment.text;
        list.push_back(std::move(item));
    }
    return object;
}

base::Status require(const Json& object, std::initializer_list<std::string_view> keys) {
    if (!object.is_object()) return base::Error("invalid type: expected a map");
    for (std::string_view key : keys) {
        if (json::member(object, key) == nullptr) {
            return base::Error::format("missing field `{}`", key);
        }
    }
    return base::Ok{};
}

base::Result<std::int64_t> integer(const Json& value, std::string_view key) {
    // A number written as 1.0 is refused, as it is parsed as floating point. So is
    // 9223372036854775808, one above INT64_MAX, which the conversion below would turn negative.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX)) {
        return base::Error::format("invalid type for `{}`, expected i64", key);
    }
    return value.get<std::int64_t>();
}

base::Result<std::string> text(const Json& value, std::string_view key) {
    if (!value.is_string())
        return base::Error::format("invalid type for `{}`, expected a string", key);
    return value.get<std::string>();
}

// Missing and null both give none; a value of another type is an error.
base::Result<std::optional<std::string>> optional_text(const Json& object, std::string_view key) {
    const Json* value = json::member(object, key);
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    QUILLORA_TRY(std::string found, text(*value, key));
    return std::optional(std::move(found));
}

base::Result<Segment> read_segment(const Json& object) {
    // Has to run first: operator[] on a const object requires the key to exist.
    QUILLORA_CHECK(require(object, {"start_ms", "text"}));
    Segment segment;
    QUILLORA_TRY(segment.start_ms, integer(object["start_ms"], "start_ms"));
    if (const Json* end = json::member(object, "end_ms"); end != nullptr && !end->is_null()) {
        QUILLORA_TRY(segment.end_ms, integer(*end, "end_ms"));
    }
    QUILLORA_TRY(segment.speaker, optional_text(object, "speaker"));
    QUILLORA_TRY(segment.text, text(object["text"], "text"));
    return segment;
}

base::Result<TranscriptBody> read_body(const Json& object) {
    // Exactly one key is allowed, which also makes begin() valid for the error message below.
    if (!object.is_object() || object.size() != 1) {
        return base::Error("invalid type: expected enum TranscriptBody");
    }
    if (const Json* text_value = json::member(object, "Text")) {
        QUILLORA_TRY(std::string body_text, text(*text_value, "Text"));
        return TranscriptBody::of_text(std::move(body_text));
    }
    const Json* list = json::member(object, "Segments");
    if (list == nullptr) {
        return base::Error::format("unknown variant `{}`, expected `Segments` or `Text`",
                                   object.begin().key());
    }
    if (!list->is_array()) return base::Error("invalid type for `Segments`, expected a sequence");
    std::vector<Segment> segments;
    segments.reserve(list->size());
    for (const Json& item : *list) {
        // One bad segment fails the whole body, unlike the feed's JSON transcript, where such
        // elements are skipped.
        QUILLORA_TRY(Segment segment, read_segment(item));
        segments.push_back(std::move(segment));
    }
    return TranscriptBody::of_segments(std::move(segments));
}

}  // namespace

std::string transcript_to_json(const Transcript& transcript) {
    OrderedJson object = OrderedJson::object();
    object["url"] = transcript.url;
    object["format"] = format_id(transcript.format);
    object["language"] = optional_value(transcript.language);
    object["body"] = body_json(transcript.body);
    // The replace handler writes a substitute character for invalid UTF-8, where the default
    // handler would throw. The output is compact, on one line.
    return object.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Repeated keys are refused. The language may be missing; the url, format and body may not.
base::Result<Transcript> transcript_from_json(std::string_view stored) {
    QUILLORA_TRY(Json object, base::json::parse_json(stored, base::json::DuplicateKeys::Refused));
    QUILLORA_CHECK(require(object, {"url", "format", "body"}));
    Transcript transcript;
    QUILLORA_TRY(transcript.url, text(object["url"], "url"));
    QUILLORA_TRY(std::string format, text(object["format"], "format"));
    // An id that kIds doesn't list makes the whole record unreadable.
    QUILLORA_TRY(transcript.format, format_from_id(format));
    QUILLORA_TRY(transcript.language, optional_text(object, "language"));
    QUILLORA_TRY(transcript.body, read_body(object["body"]));
    return transcript;
}

}  // namespace quillora::core::transcripts
