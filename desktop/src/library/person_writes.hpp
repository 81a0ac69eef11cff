#pragma once

// The person's own changes of the library from the window (mark played, archive, queue, save,
// reorder, remove a download), written on a thread of their own so that the window's thread
// never waits for the library's write lock: a refresh, an import or a sync pass may hold it for
// one transaction of theirs, and the window goes on drawing meanwhile.
//
// A change shows in the lists at once: its `show` step patches them when it is asked for, and
// again after every reload until the write is answered and the lists read after it are in (a
// reload that began before the write was stored would otherwise show the old state). The writes
// are made one after another in the order they were asked for, each on the writer's own
// connection, which counts as a person's at the write lock. Once a write is answered its `done`
// step runs on the window's thread: it reloads the lists, and on a failure says so, so that the
// lists show what is stored. Writes asked for before the window goes are still made.
//
// The writer keeps a connection to the window's library open and, while no write waits, brings
// its copy of the merged sync state up to date whenever the window has read the library again
// (`open_ahead`): so a person's first write does not read the whole state before it is made.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillora/base/result.hpp"
#include "quillora/core/store/store.hpp"

namespace quillora::desktop {

class Desktop;

struct PersonWrite {
    // Made on the writer's thread with its connection to the library.
    std::function<base::Status(core::Store&)> write;
    // The change as the lists show it; run on the window's thread, at once and after each
    // reload until the write is done. It sets values rather than flipping them, so running it
    // again changes nothing.
    std::function<void(Desktop&)> show;
    // On the window's thread once the write is made, with the write's number and its outcome.
    // A failed write's change is shown no more; a stored one's until stop_showing.
    std::function<void(Desktop&, std::uint64_t, const base::Status&)> done;
};

class PersonWrites {
  public:
    PersonWrites() = default;
    // Makes the writes still waiting, then ends the thread.
    ~PersonWrites();
    PersonWrites(const PersonWrites&) = delete;
    PersonWrites& operator=(const PersonWrites&) = delete;

    // Shows the change in `desktop` and queues its write to the library at `database`. Gives
    // the write's number, or an error when the writer's thread could not start.
    base::Result<std::uint64_t> write(Desktop& desktop, std::filesystem::path database,
                                      PersonWrite change);
    // Has the writer open the library at `database`, unless it has it open, and read its merged
    // sync state ahead of the next write, once no write waits; the writer then keeps it open.
    // Gives an error when the writer's thread could not start.
    base::Status open_ahead(std::filesystem::path database);
    // Runs the `done` step of every write answered since the last call, in the order they were
    // asked for; whether there was one.
    bool take_answers(Desktop& desktop);
    // Runs the `show` step of every write whose change is still shown (after a reload put the
    // lists in).
    void show_pending(Desktop& desktop) const;
    // The write `number` no longer needs to be shown over the lists: they were read after it.
    void stop_showing(std::uint64_t number);
    // Whether a write waits to be made or answered, or is still shown over the lists.
    bool pending() const;

  private:
    struct Queued {
        std::uint64_t number = 0;
        std::filesystem::path database;
        std::function<base::Status(core::Store&)> write;
    };
    struct Answer {
        std::uint64_t number = 0;
        base::Status outcome;
    };
    struct Shown {
        std::uint64_t number = 0;
        std::function<void(Desktop&)> show;
        std::function<void(Desktop&, std::uint64_t, const base::Status&)> done;
        bool answered = false;
    };

    base::Status start_thread();
    void run();

    // The window's thread only.
    std::uint64_t next_number_ = 1;
    std::deque<Shown> shown_;

    // Shared with the writer's thread.
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Queued> queued_;
    std::vector<Answer> answers_;
    // The library to open and read ahead, once no write waits.
    std::optional<std::filesystem::path> ahead_;
    bool ending_ = false;
    std::thread thread_;
};

}  // namespace quillora::desktop
