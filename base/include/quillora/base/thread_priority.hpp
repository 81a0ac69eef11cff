#pragma once

// Work that nobody waits on frame by frame (feed imports, index writes, log checkpoints, fetches)
// runs at a lower scheduling priority than the user-interface thread, so that on a busy processor
// the window's turns are not kept waiting behind it.

namespace quillora::base {

// How far above the process's own nice value a background thread runs.
inline constexpr int kBackgroundNiceIncrement = 10;

// Makes the calling thread a background thread: the batch scheduling policy (it does not preempt
// others when it wakes) and a nice value kBackgroundNiceIncrement above the process's, at most 19.
// Threads it starts inherit both. A thread that is one already stays as it is; the change cannot
// be undone without privilege, so it is for threads that stay in the background. Where the system
// refuses, the thread runs on as it was.
void run_in_background();

// Whether the calling thread runs in the background (run_in_background).
bool runs_in_background();

}  // namespace quillora::base
