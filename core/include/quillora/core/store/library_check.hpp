#pragma once

// SQLite's quick check of a library file (every page read once), run on a thread of its own over
// a connection of its own while the library is already in use, so that nobody waits for it
// before the library is shown.
//
// From the start of the check until it answers, every commit of a Store of this process into the
// file waits for it, so nothing is written into a file before the check has spoken. When the
// check finds the file damaged, those commits are refused from then on, for as long as the
// process runs, with one plain line ("the library file is damaged: changes to it are not saved";
// the verdict keeps SQLite's own finding): a damaged library is never written into silently. A
// check that could not run at all (the file could not be read) lets the commits go and says why in
// its verdict.

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "quillora/base/result.hpp"

namespace quillora::core {

class LibraryCheck {
  public:
    // Starts the check of the library at `path`, the file of an open Store. The commits are held
    // when this returns.
    static std::shared_ptr<LibraryCheck> start(const std::filesystem::path& path);

    // The verdict once the check has answered: success, "the library file is damaged: {SQLite's
    // first finding}", or "check the library file: {why it could not be read}". None while the
    // check runs; never waits.
    std::optional<base::Status> verdict() const;
    // Waits for the verdict.
    base::Status wait() const;
    // Whether the check found the file damaged (so that commits into it are refused); false while
    // it runs.
    bool found_damage() const;

  private:
    void answer(base::Status verdict, bool damaged);

    mutable std::mutex mutex_;
    mutable std::condition_variable answered_;
    std::optional<base::Status> verdict_;
    bool damaged_ = false;
};

}  // namespace quillora::core
