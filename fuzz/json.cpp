// The JSON reader. A value that reads writes a text that reads back to the same text, whichever
// way repeated keys are taken.

#include "quillora/base/json_value.hpp"
#include "support.hpp"

namespace json = quillora::base::json;
using quillora::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = quillora::fuzz::text_of(data, size);
    for (const auto duplicates : {json::DuplicateKeys::KeepLater, json::DuplicateKeys::Refused}) {
        auto value = json::parse_json(text, duplicates);
        if (!value) continue;
        const std::string written = json::json_value_text(*value);
        auto again = json::parse_json(written, json::DuplicateKeys::Refused);
        require(again.has_value(), "a written value reads back", written);
        const std::string rewritten = json::json_value_text(*again);
        require(rewritten == written, "a written value reads back to the same text", rewritten,
                written);
    }
    return 0;
}
