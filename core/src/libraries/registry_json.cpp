// The registry file: pretty-printed JSON with two spaces of indentation and no final line feed.
// Keys are written in a fixed order with every optional text present (null when absent); reading
// accepts keys in any order, skips unknown ones, and takes each record as an object or as an
// array of its values.

#include <nlohmann/json.hpp>

#include "quillora/base/json_reader.hpp"
#include "quillora/base/unicode.hpp"
#include "quillora/core/libraries/libraries.hpp"

namespace quillora::core {
namespace {

using base::Error;
using base::Ok;
using base::Result;
using base::Status;
using base::json::read_optional;
using base::json::read_record;
using base::json::read_sequence;
using base::json::read_string;
using base::json::RecordInfo;
using base::json::TextReader;
using nlohmann::ordered_json;

ordered_json optional_text(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

Result<ordered_json> entry_json(const LibraryEntry& entry) {
    if (!base::is_valid_utf8(entry.path.native())) {
        return Error("path contains invalid UTF-8 characters");
    }
    ordered_json object = ordered_json::object();
    object["id"] = entry.id;
    object["name"] = entry.name;
    object["path"] = entry.path.native();
    object["server_library_id"] = optional_text(entry.server_library_id);
    object["last_page"] = optional_text(entry.last_page);
    object["last_source"] = optional_text(entry.last_source);
    object["last_selected"] = optional_text(entry.last_selected);
    return object;
}

Status read_entry(TextReader& reader, LibraryEntry& entry) {
    static constexpr std::string_view kFields[] = {
        "id", "name", "path", "server_library_id", "last_page", "last_source", "last_selected",
    };
    static constexpr RecordInfo kInfo{"struct LibraryEntry", "struct LibraryEntry with 7 elements",
                                      kFields, 0b1111000};
    std::optional<std::string>* const optional_texts[] = {
        &entry.server_library_id, &entry.last_page, &entry.last_source, &entry.last_selected};
    return read_record(reader, kInfo, [&](std::size_t i, TextReader& r) -> Status {
        if (i >= 3) return read_optional(r, *optional_texts[i - 3], read_string<TextReader>);
        if (i < 2) return read_string(r, i == 0 ? entry.id : entry.name);
        std::string path;
        QUILLORA_CHECK(read_string(r, path));
        entry.path = std::move(path);
        return Ok{};
    });
}

Status read_server_library(TextReader& reader, ServerLibraryRef& server) {
    static constexpr std::string_view kFields[] = {"id", "name"};
    static constexpr RecordInfo kInfo{"struct ServerLibraryRef",
                                      "struct ServerLibraryRef with 2 elements", kFields};
    return read_record(reader, kInfo, [&](std::size_t i, TextReader& r) {
        return read_string(r, i == 0 ? server.id : server.name);
    });
}

}  // namespace

Result<std::string> LibraryRegistry::to_json() const {
    ordered_json document = ordered_json::object();
    ordered_json& entries = document["libraries"] = ordered_json::array();
    for (const LibraryEntry& entry : libraries) {
        QUILLORA_TRY(ordered_json object, entry_json(entry));
        entries.push_back(std::move(object));
    }
    ordered_json& servers = document["server_only"] = ordered_json::array();
    for (const ServerLibraryRef& server : server_only)
        servers.push_back(ordered_json{{"id", server.id}, {"name", server.name}});
    document["last_used"] = last_used;
    // Texts from this device are UTF-8; replacement only guards against a stray byte.
    return document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Result<LibraryRegistry> LibraryRegistry::from_json(std::string_view text) {
    static constexpr std::string_view kFields[] = {"libraries", "server_only", "last_used"};
    static constexpr RecordInfo kInfo{"struct LibraryRegistry",
                                      "struct LibraryRegistry with 3 elements", kFields, 0b010};
    TextReader reader(text);
    LibraryRegistry registry;
    QUILLORA_CHECK(read_record(reader, kInfo, [&](std::size_t i, TextReader& r) -> Status {
        switch (i) {
            case 0:
                registry.libraries.clear();
                return read_sequence(r, [&](TextReader& in) {
                    return read_entry(in, registry.libraries.emplace_back());
                });
            case 1:
                registry.server_only.clear();
                return read_sequence(r, [&](TextReader& in) {
                    return read_server_library(in, registry.server_only.emplace_back());
                });
            default:
                return read_string(r, registry.last_used);
        }
    }));
    QUILLORA_CHECK(reader.finish());
    // The account's libraries are what the last pairing kept, and the next one lists again: one
    // that a file written elsewhere gives an unusable id or name is left out, not refused with
    // the file.
    std::vector<ServerLibraryRef> server_only;
    for (const ServerLibraryRef& server : registry.server_only) {
        if (auto kept = server_library_ref(server.id, server.name)) {
            server_only.push_back(std::move(*kept));
        }
    }
    registry.server_only = std::move(server_only);
    return registry;
}

}  // namespace quillora::core
