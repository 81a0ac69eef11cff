#pragma once

// Texts as the window and its logs show them: feed addresses, paths and byte counts.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillora::desktop {

// A feed address without its query and fragment, as logs show it: private feeds carry their
// tokens in the query.
std::string address_without_query(std::string_view feed_url);

// `path` shortened to about `max_chars` characters by leaving out whole folders in its middle
// ("/home/me/…/libraries/work.sqlite"), keeping its file name and the folders nearest it; a path
// that fits is kept as it is.
std::string shorten_path_middle(std::string_view path, std::size_t max_chars);
// `text` with each absolute path in it (from a "/" that begins a word to the next space, less the
// punctuation of the sentence) shortened by shorten_path_middle.
std::string shorten_paths(std::string_view text, std::size_t max_chars);

// A byte count as the status bar shows it: "1023 B", "2 KB", "1.0 MB".
std::string byte_size_text(std::uint64_t bytes);

}  // namespace quillora::desktop
