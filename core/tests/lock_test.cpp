/*
 * Checks how LibraryLock::acquire behaves when a library is free, held by another process or held
 * by this one, and when the files beside it are missing, stale or unusable. Tests that need a
 * second holder fork one and wait on a pipe until it has reported, so the parent's own attempt
 * meets a lock that is already taken. The expected results are error kinds, paths and exact
 * message texts, together with the content of the owner file next to the lock file. Each test
 * works in its own temporary directory, so the locks of one never meet those of another.
 */
#include "quillora/core/lock.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "support.hpp"

namespace quillora::core {
namespace {

using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a missing owner file shows up as a
// failed comparison. The trailing newline is kept, which is why callers add "\n" to the expected
// text.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The process id is read at the call, so this must run in the process that is expected to hold the
// lock, not in a forked child.
std::string own_holder(std::string_view label) {
    return fmt::format("{} (pid {})", label, ::getpid());
}

std::string already_open_text(const std::filesystem::path& database, std::string_view holder) {
    return fmt::format(
        "Library \"{}\" is already open in {}. Close it first so both apps do not play audio or "
        "sync as the same device.",
        database.string(), holder);
}

// A child process that takes the lock and holds it until it is killed.
class LockingChild {
  public:
    // Returns in the parent only. The read on the pipe blocks until the child has tried the lock,
    // so the caller needs no sleep or retry.
    explicit LockingChild(const std::filesystem::path& database) {
        int ready[2];
        EXPECT_EQ(::pipe(ready), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            // The endless loop below keeps this object in scope, so the lock lasts until the child
            // is killed, and the child never runs on into the test body.
            auto lock = LibraryLock::acquire(database, LibraryLock::kDesktopOwner);
            // A failed assertion in the child would not reach the parent's test result, so the
            // outcome travels as one byte.
            const char answer = lock ? '1' : '0';
            (void)!::write(ready[1], &answer, 1);
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        // Starts as neither answer: if the read delivers nothing, locked_ stays false and the test
        // stops at its ASSERT.
        char answer = 0;
        EXPECT_EQ(::read(ready[0], &answer, 1), 1);
        ::close(ready[0]);
        locked_ = answer == '1';
    }
    // Also runs when an ASSERT leaves the test early, so no paused child is left behind.
    ~LockingChild() { kill(); }

    // Ends the child abruptly, as a crash would.
    void kill() {
        // Makes a second call harmless, as when the destructor follows an explicit kill. It also
        // covers a failed fork: signalling pid -1 would reach every process this user may signal.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid() const { return pid_; }
    bool locked() const { return locked_; }

  private:
    pid_t pid_ = -1;
    bool locked_ = false;
};

TEST(LibraryLock, ASecondProcessIsRefusedNamingTheHolderUntilTheHolderEnds) {
    TempDir dir;
    const auto database = dir / "library.sqlite";
    LockingChild child(database);
    ASSERT_TRUE(child.locked());

    auto refused = LibraryLock::acquire(database, "another-app");
    ASSERT_FALSE(refused.has_value());
    const LibraryLockError& error = refused.error();
    const std::string holder = fmt::format("quillora-desktop (pid {})", child.pid());
    EXPECT_EQ(error.kind, LibraryLockError::Kind::AlreadyLocked);
    EXPECT_EQ(error.path, database);
    EXPECT_EQ(error.holder, holder);
    EXPECT_EQ(error.to_string(), already_open_text(database, holder));
    // Doubled braces are fmt's escape for single ones, so the text expected is AlreadyLocked {
    // path: "...", holder: "..." }.
    EXPECT_EQ(error.debug_string(), fmt::format("AlreadyLocked {{ path: \"{}\", holder: \"{}\" }}",
                                                database.string(), holder));

    // Waits for the child to be reaped, so its descriptors are closed before the next attempt.
    child.kill();
    auto lock = LibraryLock::acquire(database, "another-app");
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(lock->path(), dir / "library.sqlite.lock");
    EXPECT_EQ(read_file(dir / "library.sqlite.lock.owner"), own_holder("another-app") + "\n");
}

// A holder that started a process of its own and then died: the process it started inherited
// the lock and keeps it, while the owner file still names the dead holder.
TEST(LibraryLock, AnOwnerFileNamingAProcessThatHoldsNothingNamesNoHolder) {
    TempDir dir;
    const auto database = dir / "library.sqlite";
    const auto owner = dir / "library.sqlite.lock.owner";
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::close(report[0]);
        auto lock = LibraryLock::acquire(database, LibraryLock::kDesktopOwner);
        // Three outcomes: 0 in the new process, which pauses below; its pid in the holder, which
        // reports it and exits; -1 if the lock or the fork failed.
        pid_t kept_by = lock ? ::fork() : -1;
        if (kept_by == 0) {
            while (true)
                ::pause();
        }
        (void)!::write(report[1], &kept_by, sizeof kept_by);
        ::_exit(0);
    }
    ::close(report[1]);
    pid_t kept_by = -1;
    EXPECT_EQ(::read(report[0], &kept_by, sizeof kept_by), static_cast<ssize_t>(sizeof kept_by));
    ::close(report[0]);
    ::waitpid(holder, nullptr, 0);
    // Has to come before the keeper is built, because the keeper passes this value to kill, where
    // -1 would address far more than one process.
    ASSERT_GT(kept_by, 0);
    // The process that kept the lock ends with the test, passed or failed.
    const std::unique_ptr<pid_t, void (*)(pid_t*)> keeper(
        &kept_by, [](pid_t* pid) { ::kill(*pid, SIGKILL); });

    const std::string dead_holder = fmt::format("quillora-desktop (pid {})", holder);
    ASSERT_EQ(read_file(owner), dead_holder + "\n");
    // Each case pairs a text put in the owner file with the holder the refusal should name; the
    // lock itself stays with kept_by throughout.
    const struct {
        std::string owner_text;
        std::optional<std::string> named;
    } cases[] = {
        {dead_holder, std::nullopt},
        // Running, but without the lock file open (a process id used again).
        {own_holder("quillora-desktop"), std::nullopt},
        {fmt::format("quillora-desktop (pid {})", kept_by),
         fmt::format("quillora-desktop (pid {})", kept_by)},
        // No process id to check: the text is all there is.
        {"a holder of its own kind", "a holder of its own kind"},
    };
    for (const auto& [owner_text, named] : cases) {
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before acquire looks at it.
        std::ofstream(owner) << owner_text << "\n";
        auto refused = LibraryLock::acquire(database, "second");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().holder, named) << owner_text;
    }
}

// A lock this process holds already (the window's own refresh or sync of the library) is busy
// for a moment: the refusal never names this process as the holder that stands in the way.
TEST(LibraryLock, ALockThisProcessHoldsIsBusyRatherThanHeldByItself) {
    TempDir dir;
    const auto database = dir / "library.sqlite";
    auto first = LibraryLock::acquire(database, LibraryLock::kDesktopOwner);
    ASSERT_TRUE(first.has_value());

    // Also from another thread, as a worker of the window asks.
    std::optional<base::Result<LibraryLock, LibraryLockError>> second;
    // Joined at once, so the result is complete when it is read; the optional outlives the thread.
    std::thread([&] { second.emplace(LibraryLock::acquire(database, "other")); }).join();
    ASSERT_FALSE(second->has_value());
    const LibraryLockError& error = second->error();
    EXPECT_EQ(error.kind, LibraryLockError::Kind::Busy);
    EXPECT_EQ(error.path, database);
    EXPECT_EQ(error.holder, std::nullopt);
    EXPECT_EQ(error.to_string(),
              fmt::format("Library \"{}\" is busy for a moment: this window is refreshing or "
                          "syncing it. Try again in a moment.",
                          database.string()));
    EXPECT_EQ(error.debug_string(), fmt::format("Busy {{ path: \"{}\" }}", database.string()));

    // Moved, it is still held here; dropped, it is free.
    LibraryLock moved = std::move(first).value();
    // The moved-from object still exists here, and the lock must have followed the move.
    EXPECT_EQ(LibraryLock::acquire(database, "other").error().kind, LibraryLockError::Kind::Busy);
    { auto released = std::move(moved); }
    // The block above destroyed the last owner while the moved-from objects are still in scope, so
    // this also shows that they keep nothing locked.
    auto again = LibraryLock::acquire(database, "other");
    ASSERT_TRUE(again.has_value());

    // Another process that meets this one's lock is told who holds it.
    const std::string holder = own_holder("other");
    // The child is a copy of this process, including the object that holds the lock, yet it must
    // get AlreadyLocked and not Busy. Its exit status carries the verdict: 0 only if both kind and
    // holder match.
    const pid_t child = ::fork();
    if (child == 0) {
        auto refused = LibraryLock::acquire(database, "child");
        ::_exit(!refused && refused.error().kind == LibraryLockError::Kind::AlreadyLocked &&
                        refused.error().holder == holder
                    ? 0
                    : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFEXITED comes first because the exit status means something only if the child was not
    // ended by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LibraryLock, AnOwnerFileThatNamesNobodyGivesTheAnonymousText) {
    TempDir dir;
    const auto database = dir / "library.sqlite";
    const auto owner = dir / "library.sqlite.lock.owner";
    LockingChild held(database);
    ASSERT_TRUE(held.locked());

    const std::string anonymous = fmt::format(
        "Library \"{}\" is already open in another Quillora process. Close it first so both apps "
        "do not play audio or sync as the same device.",
        database.string());
    // The order matters: the last state leaves a directory at the owner path, where the blank text
    // of the second could no longer be written.
    const std::function<void()> owner_states[] = {
        [&] { std::filesystem::remove(owner); },
        [&] { std::ofstream(owner) << " \t\n"; },
        // A directory cannot be read as text.
        [&] {
            std::filesystem::remove(owner);
            std::filesystem::create_directory(owner);
        },
    };
    for (const auto& make_state : owner_states) {
        make_state();
        auto refused = LibraryLock::acquire(database, "second");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().holder, std::nullopt);
        EXPECT_EQ(refused.error().to_string(), anonymous);
    }
    // An empty holder gives the same text as no holder at all.
    EXPECT_EQ(LibraryLockError::already_locked(database, "").to_string(), anonymous);
    EXPECT_EQ(LibraryLockError::already_locked(database, std::nullopt).debug_string(),
              fmt::format("AlreadyLocked {{ path: \"{}\", holder: none }}", database.string()));
}

TEST(LibraryLock, AStaleOwnerFileDoesNotBlock) {
    TempDir dir;
    const auto database = dir / "library.sqlite";
    // Process 1 is always running, so the name alone looks alive; with nobody holding the lock,
    // acquire must still succeed and replace the text.
    std::ofstream(dir / "library.sqlite.lock.owner") << "quillora-desktop (pid 1)\n";
    auto lock = LibraryLock::acquire(database, "fresh");
    ASSERT_TRUE(lock.has_value());
    EXPECT_EQ(read_file(dir / "library.sqlite.lock.owner"), own_holder("fresh") + "\n");
}

TEST(LibraryLock, CreatesMissingDirectories) {
    TempDir dir;
    const auto database = dir / "a" / "b" / "library.sqlite";
    auto lock = LibraryLock::acquire(database, "x");
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "a" / "b" / "library.sqlite.lock"));
}

// A bare name has an empty parent path, so there is no directory part to create or to build the
// lock path from.
TEST(LibraryLock, ABareFileNameLocksInTheWorkingDirectory) {
    TempDir dir;
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        // The inner block releases the lock while the relative name still refers to this
        // directory.
        auto lock = LibraryLock::acquire("library.sqlite", "x");
        ASSERT_TRUE(lock.has_value());
        EXPECT_TRUE(std::filesystem::exists(dir / "library.sqlite.lock"));
    }
    std::filesystem::current_path(previous);
}

TEST(LibraryLock, InputOutputFailuresNameTheLockFile) {
    TempDir dir;
    // The lock file cannot be opened for writing.
    std::filesystem::create_directory(dir / "library.sqlite.lock");
    auto refused = LibraryLock::acquire(dir / "library.sqlite", "x");
    ASSERT_FALSE(refused.has_value());
    // For Io errors the path reported is the lock file, while the refusals above report the
    // database.
    const auto lock_file = (dir / "library.sqlite.lock").string();
    EXPECT_EQ(refused.error().kind, LibraryLockError::Kind::Io);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("Could not lock library \"{}\": Is a directory", lock_file));
    EXPECT_EQ(refused.error().debug_string(),
              fmt::format("Io {{ path: \"{}\", source: \"Is a directory\" }}", lock_file));

    // Its directory cannot be created.
    std::ofstream(dir / "file") << "x";
    // A regular file stands where the parent directory should be, so the failure comes before
    // there is a lock file to open.
    auto no_directory = LibraryLock::acquire(dir / "file" / "library.sqlite", "x");
    ASSERT_FALSE(no_directory.has_value());
    EXPECT_EQ(no_directory.error().kind, LibraryLockError::Kind::Io);
    EXPECT_EQ(no_directory.error().path, dir / "file" / "library.sqlite.lock");
}

}  // namespace
}  // namespace quillora::core
