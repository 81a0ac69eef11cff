// The library registry file as start-up reads it (LibraryRegistry::load_at_start): a damaged file
// is put aside and the libraries found beside it listed, a missing current library avoided, an
// older layout moved. The input is "libraries.json" in a folder of its own. A start that
// succeeds has libraries, the base database among them, a last-used library it holds, and leaves
// a file that the next start reads.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "path_parts.hpp"
#include "quillora/core/libraries/libraries.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using fuzz::require;

const fs::path& folder() {
    return fuzz::process_folder("start");
}

void start(std::string_view text) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder(), ignored))
        fs::remove_all(entry.path(), ignored);
    {
        std::ofstream out(folder() / "libraries.json", std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const fs::path base = folder() / "quillora.sqlite";
    auto registry = LibraryRegistry::load_at_start(base);
    if (!registry) return;
    require(!registry->libraries.empty(), "a started registry has a library");
    bool has_base = false;
    for (const LibraryEntry& entry : registry->libraries)
        has_base = has_base || same_path(entry.path, base);
    require(has_base, "a started registry holds the base library");
    require(registry->current().id == registry->last_used, "the last-used library is one of its");
    // What start-up saved, the next start reads.
    auto again = LibraryRegistry::load_or_create(base);
    require(again.has_value(), "the next start reads what this one left",
            again ? "" : again.error().to_string());
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::start(quillora::fuzz::text_of(data, size));
    return 0;
}
