// The library registry file as the application loads it at start: the input is the file
// "libraries.json" beside the base database, read by LibraryRegistry::load_or_create. A loaded
// registry has at least one library, the base database among them, a last-used library it holds,
// and a text that reads back to itself.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillora/core/libraries/libraries.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using fuzz::require;

const fs::path& folder() {
    return fuzz::process_folder("registry");
}

void load(std::string_view text) {
    const fs::path file = folder() / "libraries.json";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const fs::path base = folder() / "library.sqlite";
    auto registry = LibraryRegistry::load_or_create(base);
    if (!registry) return;
    require(!registry->libraries.empty(), "a loaded registry has a library");
    require(registry->current().id == registry->last_used, "the last-used library is one of its");
    auto written = registry->to_json();
    if (!written) return;  // a path that is not UTF-8 is not written
    auto again = LibraryRegistry::from_json(*written);
    require(again.has_value(), "a written registry reads back", *written);
    auto rewritten = again->to_json();
    require(rewritten.has_value() && *rewritten == *written,
            "a written registry reads back to the same text", *written);
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::load(quillora::fuzz::text_of(data, size));
    return 0;
}
