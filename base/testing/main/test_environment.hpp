#pragma once

// The environment every test runs in, whatever runs it: HOME and the XDG folders point into a
// fresh folder of its own under the build tree, so that nothing a test (or Qt, or a library under
// it) reads or writes there is the real home's or that of another test running at the same time.
// Qt draws off screen, playback goes to the null audio output, and loopback addresses never go
// through a proxy.

#include <filesystem>
#include <string>

namespace quillora::base::testing {

class TestEnvironment {
  public:
    // Makes the folder (named after `name`) and sets the variables; on failure, says why on
    // standard error and leaves `ok()` false.
    explicit TestEnvironment(const std::string& name);
    // Removes the folder when the test passed; keeps it, saying where, when it failed.
    void finish(bool passed) const;

    bool ok() const { return !folder_.empty(); }

  private:
    std::filesystem::path folder_;
};

}  // namespace quillora::base::testing
