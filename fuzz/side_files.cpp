// The files a library keeps beside its database and media, as it reads them back: a download's
// resume metadata and the device token file. The first byte of the input chooses the file, the
// rest is its content. Read metadata writes back to a file that reads the same, and the
// validator it gives for a request holds no byte that would end a header line; a token read is
// not blank and has no white space at its ends.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "quillora/core/downloads/resume.hpp"
#include "quillora/core/sync_client/token_store.hpp"
#include "support.hpp"

namespace quillora::core {
namespace {

namespace fs = std::filesystem;
using fuzz::require;

const fs::path& folder() {
    return fuzz::process_folder("side");
}

void write(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

void read_back(std::string_view input) {
    const bool token = !input.empty() && (static_cast<unsigned char>(input.front()) & 1) != 0;
    if (!input.empty()) input.remove_prefix(1);
    if (token) {
        const fs::path database = folder() / "library.sqlite";
        write(sync_client::token_path_beside(database), input);
        auto read = sync_client::FileTokenStore().get(database);
        if (!read || !*read) return;
        const std::string& value = **read;
        require(!value.empty(), "a token read is not blank");
        require(!is_space(value.front()) && !is_space(value.back()),
                "a token read has no white space at its ends", value);
        return;
    }
    const fs::path file = folder() / "episode.mp3.json";
    write(file, input);
    const auto metadata = downloads::resume::read_metadata(file);
    if (!metadata) return;
    if (const auto validator = metadata->validator()) {
        require(validator->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                "a validator holds no line break or NUL", *validator);
    }
    const fs::path copy = folder() / "copy.json";
    require(downloads::resume::save_metadata(copy, *metadata).has_value(),
            "read metadata is written back");
    const auto again = downloads::resume::read_metadata(copy);
    require(again && *again == *metadata, "written metadata reads the same", metadata->to_json());
}

}  // namespace
}  // namespace quillora::core

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quillora::core::read_back(quillora::fuzz::text_of(data, size));
    return 0;
}
