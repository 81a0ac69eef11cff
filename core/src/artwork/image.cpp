#include "image.hpp"

#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

namespace quillora::core::artwork {
namespace {

constexpr std::string_view kDecodeContext =
    "invalid artwork or artwork exceeds decode/dimension limits";

// Starts libvips once per process. Its operation cache stays off: every image is decoded once
// and dropped, and cached results would only hold pixel memory.
base::Status start_vips() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        started = VIPS_INIT("quillora") == 0;
        if (started) vips_cache_set_max(0);
    });
    if (!started) return base::Error("image library failed to start");
    return base::Ok{};
}

// The libvips error text of a failed call, without its trailing line break. The library keeps
// its messages in one process-wide buffer that only grows, so it is emptied for the next call.
base::Error vips_error(const vips::VError& error) {
    vips_error_clear();
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty()) text = "image library error";
    return base::Error(std::move(text));
}

// A blob owning a copy of the bytes, released with the scope.
class Blob {
  public:
    explicit Blob(std::string_view bytes) : blob_(vips_blob_copy(bytes.data(), bytes.size())) {}
    ~Blob() { vips_area_unref(VIPS_AREA(blob_)); }
    Blob(const Blob&) = delete;
    Blob& operator=(const Blob&) = delete;
    VipsBlob* get() const { return blob_; }

  private:
    VipsBlob* blob_;
};

// The loader of `format`, reading the header only; pixels are decoded when first read, in one
// top-to-bottom pass, and truncated or damaged data fails the read. A JPEG is decoded at
// 1/`shrink` of its size when `shrink` is above 1.
vips::VImage open_image(std::string_view bytes, ImageFormat format, int shrink = 1) {
    const Blob blob(bytes);
    auto options = [] {
        return vips::VImage::option()
            ->set("access", VIPS_ACCESS_SEQUENTIAL)
            ->set("fail_on", VIPS_FAIL_ON_ERROR);
    };
    switch (format) {
        case ImageFormat::Png:
            return vips::VImage::pngload_buffer(blob.get(), options());
        case ImageFormat::Jpeg:
            if (shrink > 1) {
                return vips::VImage::jpegload_buffer(blob.get(), options()->set("shrink", shrink));
            }
            return vips::VImage::jpegload_buffer(blob.get(), options());
        default:
            return vips::VImage::webpload_buffer(blob.get(), options());
    }
}

base::Status check_limits(const vips::VImage& image) {
    const int width = image.width();
    const int height = image.height();
    if (width > kMaxDecodedSide || height > kMaxDecodedSide) {
        return base::Error::format("image is {}x{} pixels, more than {}x{}", width, height,
                                   kMaxDecodedSide, kMaxDecodedSide);
    }
    const std::uint64_t bytes =
        static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) *
        static_cast<std::uint64_t>(image.bands()) * vips_format_sizeof(image.format());
    if (bytes > kMaxDecodedBytes) {
        return base::Error::format("decoding needs {} bytes, more than {}", bytes,
                                   kMaxDecodedBytes);
    }
    return base::Ok{};
}

// Every pixel of `image` decoded into a new memory image with its header, in the calling thread.
// libvips would otherwise compute the strips on the worker threads of its pool, and a loader that
// fails on damaged data there (a bad checksum, a short strip) can leave the workers in a state
// that trips one of libvips' assertions and aborts the whole process, or lets a damaged image
// through. Here one thread asks for the strips in order, so the first damaged one fails the
// decode and nothing else runs.
vips::VImage decode_in_this_thread(const vips::VImage& image) {
    VipsImage* in = image.get_image();
    VipsImage* out = vips_image_new_memory();
    VipsRegion* region = vips_region_new(in);
    const auto release = [&] {
        g_object_unref(region);
        g_object_unref(out);
    };
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, in, nullptr) != 0 ||
        vips_image_write_prepare(out) != 0) {
        release();
        throw vips::VError();
    }
    const auto line_bytes = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(in));
    // Strips of the height libvips' own loaders read at once.
    constexpr int kStrip = 16;
    for (int top = 0; top < in->Ysize; top += kStrip) {
        VipsRect strip{0, top, in->Xsize, std::min(kStrip, in->Ysize - top)};
        if (vips_region_prepare(region, &strip) != 0) {
            release();
            throw vips::VError();
        }
        for (int y = strip.top; y < VIPS_RECT_BOTTOM(&strip); ++y) {
            std::memcpy(VIPS_IMAGE_ADDR(out, 0, y), VIPS_REGION_ADDR(region, 0, y), line_bytes);
        }
    }
    g_object_unref(region);
    return vips::VImage(out);
}

// A memory image with the header and metadata of `opened`, ready to be written into.
VipsImage* memory_image_like(const vips::VImage& opened) {
    VipsImage* out = vips_image_new_memory();
    if (vips_image_pipelinev(out, VIPS_DEMAND_STYLE_THINSTRIP, opened.get_image(), nullptr) != 0 ||
        vips_image_write_prepare(out) != 0) {
        g_object_unref(out);
        throw vips::VError();
    }
    return out;
}

// Every pixel of the WebP image in `bytes` decoded in the calling thread, into a memory image
// with the header of `opened` (3 bands, or 4 with alpha). libvips' own WebP loader writes the
// whole image through the worker threads of its pool before a single strip can be asked for, so
// that a damaged body would be judged on those threads; here libwebp decodes it at once, without
// threads of its own, and its answer alone is the verdict. An animation gives its first frame on
// the canvas, as the loader does.
vips::VImage decode_webp_in_this_thread(std::string_view bytes, const vips::VImage& opened) {
    const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
    const std::unique_ptr<WebPDemuxer, decltype(&WebPDemuxDelete)> demux(WebPDemux(&data),
                                                                         WebPDemuxDelete);
    if (!demux) throw vips::VError("webp: unable to parse image");
    const int width = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH));
    const int height = static_cast<int>(WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT));
    const int bands = opened.bands();
    if (width != opened.width() || height != opened.height() || (bands != 3 && bands != 4) ||
        opened.format() != VIPS_FORMAT_UCHAR) {
        throw vips::VError("webp: image header changed between reads");
    }
    VipsImage* out = memory_image_like(opened);
    const auto line_bytes = static_cast<std::size_t>(VIPS_IMAGE_SIZEOF_LINE(out));
    const auto fail = [&](const char* message) {
        g_object_unref(out);
        throw vips::VError(message);
    };

    if (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) {
        WebPAnimDecoderOptions options;
        if (!WebPAnimDecoderOptionsInit(&options)) fail("webp: unable to start the decoder");
        options.color_mode = MODE_RGBA;
        options.use_threads = 0;
        const std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(
            WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!decoder || !WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp)) {
            fail("webp2vips: unable to read pixels");
        }
        for (int y = 0; y < height; ++y) {
            const std::uint8_t* from = canvas + static_cast<std::size_t>(y) * width * 4;
            VipsPel* to = VIPS_IMAGE_ADDR(out, 0, y);
            if (bands == 4) {
                std::memcpy(to, from, line_bytes);
            } else {
                for (int x = 0; x < width; ++x, from += 4, to += 3)
                    std::memcpy(to, from, 3);
            }
        }
        return vips::VImage(out);
    }

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) fail("webp: unable to start the decoder");
    config.options.use_threads = 0;
    config.output.colorspace = bands == 4 ? MODE_RGBA : MODE_RGB;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = VIPS_IMAGE_ADDR(out, 0, 0);
    config.output.u.RGBA.stride = static_cast<int>(line_bytes);
    config.output.u.RGBA.size = line_bytes * static_cast<std::size_t>(height);
    const VP8StatusCode status = WebPDecode(data.bytes, data.size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status != VP8_STATUS_OK) fail("webp2vips: unable to read pixels");
    return vips::VImage(out);
}

// The bytes of a libvips blob as a string; the blob is released.
std::string take_blob(VipsBlob* blob) {
    std::size_t length = 0;
    const void* data = vips_blob_get(blob, &length);
    std::string bytes(static_cast<const char*>(data), length);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

}  // namespace

base::Result<ImageFormat> artwork_format(std::string_view bytes) {
    const auto format = sniff_image_format(bytes);
    if (!format) {
        return base::Error("image format could not be determined")
            .context("artwork has no recognized image signature");
    }
    if (!artwork_extension(*format)) return base::Error("artwork must be PNG, JPEG, or WebP");
    return *format;
}

base::Result<vips::VImage> open_artwork(std::string_view bytes, ImageFormat format) {
    auto opened = [&]() -> base::Result<vips::VImage> {
        QUILLORA_CHECK(start_vips());
        try {
            vips::VImage image = open_image(bytes, format);
            QUILLORA_CHECK(check_limits(image));
            return image;
        } catch (const vips::VError& error) {
            return vips_error(error);
        }
    }();
    return std::move(opened).context(std::string(kDecodeContext));
}

base::Result<vips::VImage> decode_pixels(const vips::VImage& opened) {
    try {
        return decode_in_this_thread(opened);
    } catch (const vips::VError& error) {
        return vips_error(error).context(std::string(kDecodeContext));
    }
}

base::Result<vips::VImage> decode_artwork(std::string_view bytes, ImageFormat format) {
    QUILLORA_TRY(const vips::VImage opened, open_artwork(bytes, format));
    if (format != ImageFormat::Webp) return decode_pixels(opened);
    try {
        return decode_webp_in_this_thread(bytes, opened);
    } catch (const vips::VError& error) {
        return vips_error(error).context(std::string(kDecodeContext));
    }
}

base::Result<vips::VImage> decode_artwork_shrunk(std::string_view bytes, ImageFormat format,
                                                 int shrink) {
    if (format != ImageFormat::Jpeg || shrink <= 1) return decode_artwork(bytes, format);
    try {
        return decode_in_this_thread(open_image(bytes, format, shrink));
    } catch (const vips::VError& error) {
        return vips_error(error).context(std::string(kDecodeContext));
    }
}

base::Result<vips::VImage> reduce_artwork(const vips::VImage& image, int width, int height) {
    try {
        vips::VImage reduced =
            image.reduce(static_cast<double>(image.width()) / width,
                         static_cast<double>(image.height()) / height,
                         vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
        if (reduced.width() != width || reduced.height() != height) {
            return base::Error::format("reduced to {}x{} pixels instead of {}x{}", reduced.width(),
                                       reduced.height(), width, height)
                .context("resize artwork variant");
        }
        return reduced;
    } catch (const vips::VError& error) {
        return vips_error(error).context("resize artwork variant");
    }
}

base::Result<vips::VImage> resize_artwork(const vips::VImage& image, std::uint32_t size) {
    const double longer = std::max(image.width(), image.height());
    const double scale = static_cast<double>(size) / longer;
    try {
        return image.resize(
            scale,
            vips::VImage::option()->set("vscale", scale)->set("kernel", VIPS_KERNEL_LANCZOS3));
    } catch (const vips::VError& error) {
        return vips_error(error).context("resize artwork variant");
    }
}

base::Result<std::string> encode_artwork(const vips::VImage& image, ImageFormat format) {
    try {
        switch (format) {
            case ImageFormat::Png:
                return take_blob(image.pngsave_buffer(
                    vips::VImage::option()->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL)));
            case ImageFormat::Jpeg:
                return take_blob(image.jpegsave_buffer(vips::VImage::option()->set("Q", 75)));
            default:
                return take_blob(
                    image.webpsave_buffer(vips::VImage::option()->set("lossless", true)));
        }
    } catch (const vips::VError& error) {
        return vips_error(error).context("encode artwork variant");
    }
}

}  // namespace quillora::core::artwork
