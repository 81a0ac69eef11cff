#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>

namespace quillora::core {

// An optional file path that copies share: a copy holds the same immutable path, not a copy of
// its text. Listings give every episode of a show its show's cover, so tens of thousands of rows
// name the same few hundred files; each keeps a pointer instead of a path of its own. It reads as
// an std::optional<std::filesystem::path> and compares by the path it holds, not by whom.
class SharedPath {
  public:
    // Made from a path, an optional one or none without a cast, as an optional path is.
    SharedPath() = default;
    SharedPath(std::nullopt_t) {}
    SharedPath(std::filesystem::path path)
        : path_(std::make_shared<const std::filesystem::path>(std::move(path))) {}
    SharedPath(std::optional<std::filesystem::path> path) {
        if (path) path_ = std::make_shared<const std::filesystem::path>(std::move(*path));
    }

    bool has_value() const { return path_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    // The path; only with has_value().
    const std::filesystem::path& operator*() const { return *path_; }
    const std::filesystem::path* operator->() const { return path_.get(); }
    // A copy of the path, for the calls that take an optional one.
    std::optional<std::filesystem::path> optional() const {
        return path_ ? std::optional<std::filesystem::path>(*path_) : std::nullopt;
    }

    friend bool operator==(const SharedPath& a, const SharedPath& b) {
        if (a.path_ == b.path_) return true;
        return a.path_ && b.path_ && *a.path_ == *b.path_;
    }
    friend bool operator==(const SharedPath& a, const std::optional<std::filesystem::path>& b) {
        return a.has_value() ? b.has_value() && *a.path_ == *b : !b.has_value();
    }
    friend bool operator==(const SharedPath& a, const std::filesystem::path& b) {
        return a.has_value() && *a.path_ == b;
    }
    friend bool operator==(const SharedPath& a, std::nullopt_t) { return !a.has_value(); }

    friend std::ostream& operator<<(std::ostream& out, const SharedPath& path) {
        if (!path) return out << "(none)";
        return out << *path;
    }

  private:
    std::shared_ptr<const std::filesystem::path> path_;
};

}  // namespace quillora::core
