#pragma once

// Pictures from files, decoded off the UI thread and scaled to cover the pixel size they are
// drawn at. Entries are keyed by path and pixel size and remember the file's modification time
// and size, so a file replaced in place is decoded again.

#include <QImage>
#include <QObject>
#include <QThreadPool>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "quillora/ui/element.hpp"

namespace quillora::ui::detail {

struct DecodedImage {
    QImage image;  // exactly the requested pixel size
};

// Decodes `path` and scales it to cover `width` x `height` pixels, cropping the excess evenly.
// Refuses pictures larger than 16,384 pixels on a side before decoding them.
std::shared_ptr<const DecodedImage> decode_cover(const std::string& path, int width, int height);

class ImageCache {
  public:
    struct Lookup {
        ImageState state = ImageState::Loading;
        std::shared_ptr<const DecodedImage> image;
    };

    // `on_loaded` runs on the UI thread after a decode finished.
    explicit ImageCache(std::function<void()> on_loaded);
    ~ImageCache();
    ImageCache(const ImageCache&) = delete;
    ImageCache& operator=(const ImageCache&) = delete;

    // The picture for `path` at a pixel size, starting its decode when needed.
    Lookup get(const std::string& path, int width, int height);
    // Waits until no decode is pending; false when the timeout passed first.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Ends a frame: drops the least recently used pictures beyond the memory budget.
    void end_frame();

    std::size_t entry_count() const;

  private:
    using Key = std::tuple<std::string, int, int>;
    struct Stamp {
        std::int64_t modified = -1;
        std::int64_t size = -1;
        bool operator==(const Stamp&) const = default;
    };
    struct Entry {
        ImageState state = ImageState::Loading;
        Stamp stamp;
        std::shared_ptr<const DecodedImage> image;
        std::uint64_t last_used = 0;
    };
    struct Shared {
        mutable std::mutex mutex;
        std::condition_variable idle;
        std::map<Key, Entry> entries;
        int pending = 0;
    };

    static Stamp stamp_of(const std::string& path);

    std::shared_ptr<Shared> shared_;
    std::function<void()> on_loaded_;
    QObject context_;  // queued completions die with the cache
    QThreadPool pool_;
    std::uint64_t frame_ = 0;
};

}  // namespace quillora::ui::detail
