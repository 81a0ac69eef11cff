#pragma once

// Where the window reads the files its SVG elements name ("icons/play.svg"). The application
// installs one source, usually serving texts built into the program.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Assets held in memory: a fixed list of paths and their bytes (for instance texts compiled into
// the program). Paths compare byte for byte; listing keeps the list's order.
class StaticAssets : public AssetSource {
  public:
    using Entry = std::pair<std::string_view, std::string_view>;  // path, bytes

    explicit StaticAssets(std::vector<Entry> entries) : entries_(std::move(entries)) {}

    std::optional<std::string_view> load(std::string_view path) const override;
    std::vector<std::string> list(std::string_view prefix) const override;

  private:
    std::vector<Entry> entries_;
};

}  // namespace quillora::ui
