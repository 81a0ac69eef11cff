#include "quillora/core/store.hpp"

namespace quillora::core {
namespace {

// Whether `bytes` is well-formed UTF-8: shortest encodings only, no surrogates, nothing above
// U+10FFFF.
bool is_utf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (bytes.size() - i < length) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

Status Store::upsert_download_partial(std::string_view episode_id,
                                      const std::filesystem::path& part_path,
                                      const std::filesystem::path& metadata_path,
                                      const std::filesystem::path& lock_path) {
    if (!is_utf8(part_path.native())) return Error("partial path must be UTF-8");
    if (!is_utf8(metadata_path.native())) return Error("metadata path must be UTF-8");
    if (!is_utf8(lock_path.native())) return Error("lock path must be UTF-8");
    return connection_.execute(
        "INSERT INTO download_partials (episode_id, part_path, metadata_path, lock_path) "
        "VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(episode_id) DO UPDATE SET part_path = excluded.part_path, "
        "metadata_path = excluded.metadata_path, lock_path = excluded.lock_path",
        episode_id, part_path.native(), metadata_path.native(), lock_path.native());
}

}  // namespace quillora::core
