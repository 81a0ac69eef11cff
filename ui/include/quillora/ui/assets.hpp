#pragma once

// Where the window reads the files its SVG elements name ("icons/play.svg"). The application
// installs one source, usually serving texts built into the program.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::ui {

class AssetSource {
  public:
    virtual ~AssetSource() = default;
    // The bytes of the asset at `path`, or nothing when there is none. The bytes stay valid as
    // long as the source lives.
    virtual std::optional<std::string_view> load(std::string_view path) const = 0;
    // Every asset path that begins with `prefix`.
    virtual std::vector<std::string> list(std::string_view prefix) const = 0;
};

}  // namespace quillora::ui
