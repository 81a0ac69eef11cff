/*
 * Derives the file names of one download and deletes its partial data. The finished file and its
 * dot-named side files share one directory and one base name, so the same arguments lead back to
 * the same partial data.
 */
#include "quillora/base/files.hpp"
#include "quillora/core/downloads/downloads.hpp"
#include "quillora/core/downloads/resume.hpp"

namespace quillora::core::downloads::resume {

base::Result<PartialPaths> paths(const std::filesystem::path& media_dir,
                                 std::string_view episode_id, std::string_view enclosure_url) {
    std::error_code error;
    std::filesystem::create_directories(media_dir, error);
    if (error) return base::io_error(error, "create media directory", media_dir);
    // Resolved only after the directory was created, since canonical fails on a path that does not
    // exist.
    const std::filesystem::path directory = std::filesystem::canonical(media_dir, error);
    if (error) return base::io_error(error, "resolve media directory", media_dir);
    const std::string name = episode_media_filename(episode_id, enclosure_url);
    return PartialPaths{
        directory / name,
        directory / ("." + name + ".part"),
        directory / ("." + name + ".resume.json"),
        directory / ("." + name + ".lock"),
    };
}

base::Status clear_partial(const PartialPaths& paths) {
    // A file already gone is no error to remove. The lock file is left out: transfer holds its
    // lock while calling this.
    for (const auto* path : {&paths.part_path, &paths.metadata_path}) {
        std::error_code error;
        std::filesystem::remove(*path, error);
        if (error) return base::io_error(error, "delete", *path);
    }
    return {};
}

}  // namespace quillora::core::downloads::resume
