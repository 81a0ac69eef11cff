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
using base::json::Field;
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

Result<LibraryEntry> read_entry(TextReader& reader) {
    static constexpr Field kFields[] = {
        {"id"},
        {"name"},
        {"path"},
        {"server_library_id", false},
        {"last_page", false},
        {"last_source", false},
        {"last_selected", false},
    };
    LibraryEntry entry;
    std::optional<std::string>* const optional_texts[] = {
        &entry.server_library_id, &entry.last_page, &entry.last_source, &entry.last_selected};
    const auto read_field = [&](std::size_t i) -> Status {
        if (i >= 3) {
            QUILLORA_TRY(*optional_texts[i - 3], reader.read_optional_string());
            return Ok{};
        }
        QUILLORA_TRY(std::string text, reader.read_string());
        if (i == 2) {
            entry.path = std::move(text);
        } else {
            (i == 0 ? entry.id : entry.name) = std::move(text);
        }
        return Ok{};
    };
    QUILLORA_CHECK(base::json::read_record(reader, "LibraryEntry", kFields, read_field));
    return entry;
}

Result<ServerLibraryRef> read_server_library(TextReader& reader) {
    static constexpr Field kFields[] = {{"id"}, {"name"}};
    ServerLibraryRef server;
    const auto read_field = [&](std::size_t i) -> Status {
        QUILLORA_TRY(std::string text, reader.read_string());
        (i == 0 ? server.id : server.name) = std::move(text);
        return Ok{};
    };
    QUILLORA_CHECK(base::json::read_record(reader, "ServerLibraryRef", kFields, read_field));
    return server;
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
    static constexpr Field kFields[] = {{"libraries"}, {"server_only", false}, {"last_used"}};
    TextReader reader(text);
    LibraryRegistry registry;
    const auto read_field = [&](std::size_t i) -> Status {
        switch (i) {
            case 0:
                registry.libraries.clear();
                return base::json::read_list(reader, [&]() -> Status {
                    QUILLORA_TRY(LibraryEntry entry, read_entry(reader));
                    registry.libraries.push_back(std::move(entry));
                    return Ok{};
                });
            case 1:
                registry.server_only.clear();
                return base::json::read_list(reader, [&]() -> Status {
                    QUILLORA_TRY(ServerLibraryRef server, read_server_library(reader));
                    registry.server_only.push_back(std::move(server));
                    return Ok{};
                });
            default: {
                QUILLORA_TRY(registry.last_used, reader.read_string());
                return Ok{};
            }
        }
    };
    QUILLORA_CHECK(base::json::read_record(reader, "LibraryRegistry", kFields, read_field));
    QUILLORA_CHECK(reader.finish());
    return registry;
}

}  // namespace quillora::core
