// The OPML files the user chooses in the import and export dialogs.

#include "quillora/base/files.hpp"

#include "quillora/base/unicode.hpp"
#include "quillora/core/opml/opml.hpp"

namespace quillora::core::opml {

base::Result<std::string> read_file(const std::filesystem::path& path) {
    // The user chose the file, so a link is followed; what it names must still be a regular file.
    QUILLORA_TRY(base::ReadableFile file,
                 base::ReadableFile::open(path, base::Links::follow).context("open OPML file"));
    // One byte more than a document may hold, so that the reader refuses a longer file.
    QUILLORA_TRY(std::string text,
                 file.read_up_to(max_document_bytes + 1).context("read OPML file"));
    if (text.size() <= max_document_bytes && !base::is_valid_utf8(text)) {
        return base::Error("stream did not contain valid UTF-8").context("read OPML file");
    }
    return text;
}

base::Status write_file(const std::filesystem::path& path, std::string_view text) {
    return base::replace_file(path, text).context("write OPML file");
}

}  // namespace quillora::core::opml
