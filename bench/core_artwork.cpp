// Validating a freshly downloaded artwork image and making its three size variants: the work the
// artwork cache pass does for each new address. Peak memory is the process's high-water resident
// set during the runs, beside the resident set they started from.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vips/vips8>

#include "quillora/core/artwork/artwork.hpp"

namespace {

namespace fs = std::filesystem;
namespace artwork = quillora::core::artwork;

// A photographic-looking image: smooth gradients with noise, so encoders see realistic detail.
std::string make_image(int side, const char* suffix) {
    static const bool started = VIPS_INIT("bench") == 0;
    if (!started) std::abort();
    vips::VImage x = vips::VImage::xyz(side, side);
    vips::VImage noise = vips::VImage::gaussnoise(side, side);
    vips::VImage red = (x[0] * 255.0 / side) + noise;
    vips::VImage green = (x[1] * 255.0 / side) + noise;
    vips::VImage blue = ((x[0] + x[1]) * 127.0 / side) + noise;
    vips::VImage image = red.bandjoin({green, blue}).cast(VIPS_FORMAT_UCHAR);
    void* buffer = nullptr;
    std::size_t size = 0;
    image.write_to_buffer(suffix, &buffer, &size);
    std::string bytes(static_cast<const char*>(buffer), size);
    g_free(buffer);
    return bytes;
}

// A "Vm...:" line of /proc/self/status in megabytes.
double status_megabytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field)) return std::stod(line.substr(field.size())) / 1024.0;
    }
    return 0;
}

// Starts the peak resident set (VmHWM) again from the current resident set.
void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void validate_and_make_variants(benchmark::State& state, int side, const char* suffix,
                                const char* content_type) {
    const std::string bytes = make_image(side, suffix);
    const fs::path dir =
        fs::temp_directory_path() / ("quillora-bench-artwork-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path full = dir / (std::string("full") + suffix);
    std::ofstream(full, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The peak resident set of the work alone: the image generation above is forgotten.
    ::malloc_trim(0);
    const double resident_before = status_megabytes("VmRSS:");
    reset_peak_resident();
    for (auto _ : state) {
        auto extension = artwork::validate_artwork(bytes, std::string(content_type));
        if (!extension) state.SkipWithError(extension.error().to_string().c_str());
        for (std::uint32_t size : artwork::kVariantSizes) {
            fs::remove(artwork::variant_path(full, size));
        }
        auto created = artwork::ensure_variants(full);
        if (!created || *created != 3) state.SkipWithError("variants were not made");
    }
    state.counters["resident_before_MB"] = resident_before;
    state.counters["peak_resident_MB"] = status_megabytes("VmHWM:");
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    fs::remove_all(dir);
}

void BM_Jpeg3000(benchmark::State& state) {
    validate_and_make_variants(state, 3000, ".jpg", "image/jpeg");
}
void BM_Png1400(benchmark::State& state) {
    validate_and_make_variants(state, 1400, ".png", "image/png");
}

BENCHMARK(BM_Jpeg3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Png1400)->Unit(benchmark::kMillisecond);

}  // namespace
