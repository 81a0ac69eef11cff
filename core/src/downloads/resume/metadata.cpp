#include <nlohmann/json.hpp>
#include <set>

#include "quillora/base/files.hpp"
#include "quillora/core/downloads/resume.hpp"
#include "quillora/feed/feed_values.hpp"

namespace quillora::core::downloads::resume {
namespace {

using base::Error;
using base::Result;
using base::Status;

// Reads the metadata object with nlohmann's event interface, which lets a repeated key be refused
// (the DOM parser would keep the last one) and checks every known value's type as it arrives.
class MetadataReader final : public nlohmann::json_sax<nlohmann::json> {
  public:
    std::optional<Metadata> result() const {
        if (!complete_ || !url_) return std::nullopt;
        return Metadata{*url_, etag_, last_modified_, total_};
    }

    bool null() override { return value(Value::Null); }
    bool boolean(bool) override { return value(Value::Other); }
    bool number_integer(number_integer_t number) override {
        return number >= 0 ? unsigned_value(static_cast<std::uint64_t>(number))
                           : value(Value::Other);
    }
    bool number_unsigned(number_unsigned_t number) override { return unsigned_value(number); }
    bool number_float(number_float_t, const string_t&) override { return value(Value::Other); }
    bool string(string_t& text) override {
        if (depth_ == 1) text_ = std::move(text);
        return value(Value::Text);
    }
    bool binary(binary_t&) override { return value(Value::Other); }
    bool start_object(std::size_t) override {
        return depth_ == 0 || value(Value::Other) ? open() : false;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override {
        return depth_ > 0 && value(Value::Other) ? open() : false;
    }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (depth_ == 1) {
            if (!keys_.insert(name).second) return false;
            key_ = std::move(name);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    enum class Value { Null, Text, Unsigned, Other };

    bool open() {
        ++depth_;
        return true;
    }
    bool close() {
        if (--depth_ == 0) complete_ = true;
        return true;
    }

    bool unsigned_value(std::uint64_t number) {
        number_ = number;
        return value(Value::Unsigned);
    }

    // A value of the top-level object goes to its field; nested values are skipped. A top-level
    // value that is not an object ends the reading.
    bool value(Value kind) {
        if (depth_ == 0) return false;
        if (depth_ > 1) return true;
        if (key_ == "url") {
            if (kind != Value::Text) return false;
            url_ = std::move(text_);
        } else if (key_ == "etag" || key_ == "last_modified") {
            auto& field = key_ == "etag" ? etag_ : last_modified_;
            if (kind == Value::Text) {
                field = std::move(text_);
            } else if (kind != Value::Null) {
                return false;
            }
        } else if (key_ == "total") {
            if (kind == Value::Unsigned) {
                total_ = number_;
            } else if (kind != Value::Null) {
                return false;
            }
        }
        return true;
    }

    int depth_ = 0;
    bool complete_ = false;
    std::set<std::string> keys_;
    std::string key_;
    std::string text_;
    std::uint64_t number_ = 0;
    std::optional<std::string> url_;
    std::optional<std::string> etag_;
    std::optional<std::string> last_modified_;
    std::optional<std::uint64_t> total_;
};

// A strong entity tag: quoted, and so not a weak W/"..." one.
bool is_strong_etag(std::string_view tag) {
    return tag.size() >= 2 && tag.front() == '"' && tag.back() == '"';
}

}  // namespace

std::optional<std::string> Metadata::validator() const {
    if (etag && is_strong_etag(*etag)) return etag;
    if (last_modified && feed::parse_rfc2822_date(*last_modified)) return last_modified;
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
    MetadataReader reader;
    try {
        if (!nlohmann::json::sax_parse(text, &reader)) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return reader.result();
}

Status save_metadata(const std::filesystem::path& metadata_path, const Metadata& metadata) {
    return base::replace_file(metadata_path, metadata.to_json());
}

}  // namespace quillora::core::downloads::resume
