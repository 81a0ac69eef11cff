#include <nlohmann/json.hpp>

#include "quillora/base/files.hpp"
#include "quillora/base/http.hpp"
#include "quillora/base/json_reader.hpp"
#include "quillora/core/downloads/resume.hpp"
#include "quillora/feed/feed_values.hpp"

namespace quillora::core::downloads::resume {
namespace {

using base::Error;
using base::Result;
using base::Status;

// The metadata record: "url" is required, the others may be missing or null; keys in any order,
// unknown ones skipped, a repeated one refused.
Status read_metadata_record(base::json::TextReader& reader, Metadata& metadata) {
    using base::json::read_string;
    using base::json::TextReader;
    static constexpr std::string_view kFields[] = {"url", "etag", "last_modified", "total"};
    static constexpr base::json::RecordInfo kInfo{
        "struct Metadata", "struct Metadata with 4 elements", kFields, 0b1110};
    return base::json::read_record(reader, kInfo, [&](std::size_t i, TextReader& r) -> Status {
        switch (i) {
            case 0:
                return read_string(r, metadata.url);
            case 1:
                return base::json::read_optional(r, metadata.etag, read_string<TextReader>);
            case 2:
                return base::json::read_optional(r, metadata.last_modified,
                                                 read_string<TextReader>);
            default:
                return base::json::read_optional(r, metadata.total,
                                                 [](TextReader& in, std::uint64_t& total) {
                                                     return base::json::read_u64(in, total);
                                                 });
        }
    });
}

// A strong entity tag: quoted, and so not a weak W/"..." one.
bool is_strong_etag(std::string_view tag) {
    return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

// Only header text is sent as a validator: the metadata file is read back from the disk, where
// something else may have written a value that would break the request's head.
bool is_header_text(std::string_view value) {
    return base::http::is_visible_ascii(value);
}

}  // namespace

std::optional<std::string> Metadata::validator() const {
    if (etag && is_strong_etag(*etag) && is_header_text(*etag)) return etag;
    if (last_modified && is_header_text(*last_modified) &&
        feed::parse_rfc2822_date(*last_modified)) {
        return last_modified;
    }
    return std::nullopt;
}

std::string Metadata::to_json() const {
    nlohmann::ordered_json object;
    object["url"] = url;
    object["etag"] = etag ? nlohmann::ordered_json(*etag) : nullptr;
    object["last_modified"] = last_modified ? nlohmann::ordered_json(*last_modified) : nullptr;
    object["total"] = total ? nlohmann::ordered_json(*total) : nullptr;
    // Invalid UTF-8 is replaced rather than thrown on; the values come from checked header text.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Metadata> read_metadata(const std::filesystem::path& metadata_path) {
    // A file over the limit, a link or anything but a regular file reads as no metadata.
    auto read = base::read_file(metadata_path, kMaxMetadataBytes);
    if (!read) return std::nullopt;
    const std::string text = std::move(read).value();
    auto metadata = base::json::read_whole_text<Metadata>(text, read_metadata_record);
    if (!metadata) return std::nullopt;
    return std::move(metadata).value();
}

Status save_metadata(const std::filesystem::path& metadata_path, const Metadata& metadata) {
    return base::replace_file(metadata_path, metadata.to_json());
}

}  // namespace quillora::core::downloads::resume
