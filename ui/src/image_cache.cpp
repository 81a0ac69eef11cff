/*
 * Serves pictures by path and pixel size, decoding them on a small thread pool so that the caller
 * never waits for a decode. A lookup compares the file's current stamp with the stored one, then
 * answers from the entry or queues a job that fills it in later. Callers and jobs share the entry
 * map and the pending count under one mutex. Calling end_frame after a frame's lookups advances
 * the frame counter by which unused entries are told apart and dropped.
 */
#include "image_cache.hpp"

#include <pthread.h>

#include <QImageReader>
#include <QMetaObject>
#include <algorithm>
#include <filesystem>
#include <vector>

namespace quillora::ui::detail {

namespace {

constexpr int largest_side = 16384;
// 100,663,296 bytes; a 1000 x 1000 picture at four bytes a pixel takes 4,000,000, so 25 of them
// fit.
constexpr std::size_t memory_budget = 96u << 20;

}  // namespace

std::shared_ptr<const DecodedImage> decode_cover(const std::string& path, int width, int height) {
    if (width <= 0 || height <= 0) return nullptr;
    QImageReader reader(QString::fromStdString(path));
    reader.setAutoTransform(true);
    const QSize header = reader.size();
    if (!header.isValid() || header.width() > largest_side || header.height() > largest_side) {
        return nullptr;
    }
    QImage source = reader.read();
    if (source.isNull()) return nullptr;
    const QImage scaled =
        source.scaled(width, height, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    // Scaling by expanding leaves at most one side too long, and half its excess is cut from each
    // end: a 400 x 200 source for 100 x 100 becomes 200 x 100, giving x = 50 and y = 0.
    const int x = (scaled.width() - width) / 2;
    const int y = (scaled.height() - height) / 2;
    auto decoded = std::make_shared<DecodedImage>();
    decoded->image =
        scaled.copy(x, y, width, height).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    return decoded;
}

ImageCache::ImageCache(std::function<void()> on_loaded)
    : shared_(std::make_shared<Shared>()), on_loaded_(std::move(on_loaded)) {
    pool_.setMaxThreadCount(2);
}

ImageCache::~ImageCache() {
    // Jobs not yet started are dropped and running ones waited for, because a job uses the address
    // of context_.
    pool_.clear();
    pool_.waitForDone();
}

ImageCache::Stamp ImageCache::stamp_of(const std::string& path) {
    std::error_code error;
    const auto modified = std::filesystem::last_write_time(path, error);
    // A failure yields the default stamp of -1 and -1, which get() takes as an unreadable file; an
    // empty file has size 0 and stays distinct.
    if (error) return {};
    const auto size = std::filesystem::file_size(path, error);
    if (error) return {};
    return {static_cast<std::int64_t>(modified.time_since_epoch().count()),
            static_cast<std::int64_t>(size)};
}

ImageCache::Lookup ImageCache::get(const std::string& path, int width, int height) {
    const Stamp stamp = stamp_of(path);
    Key key{path, width, height};
    std::lock_guard lock(shared_->mutex);
    Entry& entry = shared_->entries[key];
    entry.last_used = frame_;
    if (stamp == Stamp{}) {
        entry = Entry{ImageState::Failed, stamp, nullptr, frame_};
        return {ImageState::Failed, nullptr};
    }
    // An unchanged stamp also covers Loading and Failed, so a picture is neither queued twice nor
    // retried while its entry stays.
    if (entry.stamp == stamp) return {entry.state, entry.image};

    entry = Entry{ImageState::Loading, stamp, nullptr, frame_};
    ++shared_->pending;
    pool_.start(
        [shared = shared_, key = std::move(key), stamp, context = &context_, notify = on_loaded_] {
            pthread_setname_np(pthread_self(), "ui-image-decode");
            auto image = decode_cover(std::get<0>(key), std::get<1>(key), std::get<2>(key));
            {
                std::lock_guard lock(shared->mutex);
                auto it = shared->entries.find(key);
                // If the file changed during the decode, the entry carries a newer stamp and this
                // result is discarded.
                if (it != shared->entries.end() && it->second.stamp == stamp) {
                    it->second.state = image ? ImageState::Ready : ImageState::Failed;
                    it->second.image = std::move(image);
                }
                --shared->pending;
            }
            shared->idle.notify_all();
            if (notify) QMetaObject::invokeMethod(context, notify, Qt::QueuedConnection);
        });
    return {ImageState::Loading, nullptr};
}

bool ImageCache::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mutex);
    return shared_->idle.wait_for(lock, timeout, [&] { return shared_->pending == 0; });
}

void ImageCache::end_frame() {
    std::lock_guard lock(shared_->mutex);
    auto& entries = shared_->entries;
    std::erase_if(entries, [&](const auto& item) {
        const Entry& e = item.second;
        return e.last_used < frame_ && e.state == ImageState::Failed;
    });
    std::size_t total = 0;
    std::vector<std::pair<std::uint64_t, Key>> unused;
    for (const auto& [key, entry] : entries) {
        if (!entry.image) continue;
        total += static_cast<std::size_t>(entry.image->image.sizeInBytes());
        // Pictures looked up in the current frame are never candidates, so the total may stay
        // above the budget.
        if (entry.last_used < frame_) unused.emplace_back(entry.last_used, key);
    }
    std::sort(unused.begin(), unused.end());
    for (const auto& [age, key] : unused) {
        if (total <= memory_budget) break;
        auto it = entries.find(key);
        total -= static_cast<std::size_t>(it->second.image->image.sizeInBytes());
        entries.erase(it);
    }
    ++frame_;
}

std::size_t ImageCache::entry_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->entries.size();
}

}  // namespace quillora::ui::detail
